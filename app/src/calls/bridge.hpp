// The call window's loopback bridge: the HTTP server on 127.0.0.1 that serves the call screen, its
// event feed, its commands and its recording chunks, and the opening of a call window on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/calls/bridge_record.hpp"
#include "app/src/calls/browser.hpp"
#include "app/src/calls/request.hpp"
#include "app/src/state/app_handle.hpp"
#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_value.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_app_lib::assets {
struct Table;
}

namespace wexa_app_lib::call_window {

inline constexpr std::size_t kChunkMax = 8 * 1024 * 1024;
inline constexpr std::size_t kInvokeMax = 64 * 1024;

// A command of the call window: its JSON answer or its error text.
struct Bridge;
using Invoker = std::function<wexa_base::Result<std::string, std::string>(Bridge&, std::string_view,
                                                                          const wexa_base::json::Value&)>;
// A raw recording chunk for the recording with that token.
using ChunkSink = std::function<wexa_base::Status(const std::string& token, wexa_base::Bytes chunk)>;

struct Settings {
    Invoker invoke;
    ChunkSink chunk;  // none: "no such recording"
    // Where to look up whose a peer's socket is; empty: ask the kernel for that one socket.
    std::filesystem::path sockets;
    std::chrono::milliseconds poll_wait{20000};
    // A window whose page has held no event poll open this long, once its page polled or its browser
    // exited, is gone: its call is ended. The page polls again at once after each answer; this is the
    // last resort for a page that stopped without leaving.
    std::chrono::milliseconds window_gone{10000};
    // A window whose page left (its poll's connection closed, or its browser exited with no poll open)
    // is gone unless a page of it polls again this soon: room for a reload.
    std::chrono::milliseconds window_left{3000};
    const assets::Table* table = nullptr;  // none: the embedded one
    std::uint32_t uid = 0;                 // the peers' socket owner we serve
    // Room for a long poll per open page, its commands and a crowd of idle connections, which hold a
    // thread until the read time-out; beyond that connections wait their turn.
    std::size_t threads = 128;
    // Ends the call of a window that is gone (`watch`); none: nothing is ended.
    std::function<void(Bridge&, const std::string& call)> hang_up;
};

// One request as the bridge reads it; `read` yields at most `cap` bytes of the body, or nothing on a
// read error (a body cut at the cap is not an error).
struct Request {
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::uint64_t> declared;  // Content-Length
    std::function<std::optional<std::string>(std::size_t cap)> read;
    Endpoint peer;
};

struct Response {
    int status = 500;
    std::string type;
    std::string body;
    std::optional<std::string> location;
    std::optional<std::string> policy;  // the call screen's Content-Security-Policy
    bool drop = false;                  // no answer of ours: the server's empty 500
};

// The call screen's policy: only itself, plus the conferencing server at `url` (the answered one of
// its call) when the pages may reach it.
std::string call_policy(std::string_view url);

// One request, from the host check to the answer. Blocks for the event feed's wait.
Response serve(Bridge& bridge, const Settings& settings, const Request& req);

// Binds 127.0.0.1 on a free port, makes a bridge with a new secret and serves it on the thread
// "wexa-call-bridge" until the process ends. "call bridge: {}" when it cannot bind. The windows it
// serves are watched by `watch` (open.hpp).
wexa_base::Result<std::shared_ptr<Bridge>, std::string> start(std::shared_ptr<const Settings> settings);

// A one-time entry for a window of `call`: its URL names a ticket that the first GET trades for the
// secret, so no command line carries the secret.
std::string entry_url(Bridge& bridge, const std::string& call);

}  // namespace wexa_app_lib::call_window
