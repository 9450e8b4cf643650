// The content-security policy of the main window's pages and the header built for each page.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace wexa_app_lib::csp {

// The calls server (signalling over WebSocket, requests over https) and the command channel's
// http origin; both must stay reachable under connect-src.
inline constexpr std::string_view kCallsHost = "calls.wexa.example";
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// Placeholders a page may carry where it wants a fresh nonce; none of ours does.
inline constexpr std::string_view kScriptNonceToken = "__WEXA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNonceToken = "__WEXA_STYLE_NONCE__";

// The policy text: twelve directives joined by "; ".
const std::string& policy();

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
