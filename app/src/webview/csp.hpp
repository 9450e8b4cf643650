// The content-security policy of the main window's pages and the header built for each page.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wexa_app_lib::csp {

// The command channel's http origin; it must stay reachable under connect-src.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// Placeholders a page may carry where it wants a fresh nonce; none of ours does.
inline constexpr std::string_view kScriptNonceToken = "__WEXA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNonceToken = "__WEXA_STYLE_NONCE__";

// The connect-src sources of the conferencing server at `url` (signalling over WebSocket, requests
// over http): "wss://host[:port] https://host[:port]", or "ws://… http://…" for a loopback host alone,
// so no remote server is reached in the clear. Nothing for any other address.
std::optional<std::string> conferencing_sources(std::string_view url);

// The main window's policy text: twelve directives joined by "; ", reaching the signed-in home's
// conferencing server once its address is known.
std::string policy();
// The same with the conferencing server at `url`; none when empty or not reachable.
std::string policy_for(std::string_view url);
// Keeps the signed-in home's conferencing address (from its last token answer) for `policy`; whether
// the policy changed with it.
bool set_conferencing(std::string_view url);

struct Page {
    std::string text;    // the page with its nonce placeholders filled in
    std::string header;  // the Content-Security-Policy value
};

// Adds 'self', the page's nonces and the hash sources to script-src and style-src. Directives keep
// the policy's order. `random` makes each nonce (a random 64-bit number when empty).
Page build_header(std::string_view policy_text, std::string page, std::span<const std::string> script_hashes,
                  std::span<const std::string> style_hashes = {},
                  const std::function<unsigned long long()>& random = {});

}  // namespace wexa_app_lib::csp
