// The command channel between the page and the native side: requests of the "ipc" scheme carry
// a command name in the path and JSON arguments in the body. Built-in shell commands
// ("plugin:...") are checked against the permission table and answered on the main thread;
// every other command goes to the application's dispatcher on the job pool.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <variant>

#include "app/src/channel/commands.hpp"
#include "app/src/state/app_handle.hpp"
#include "app/src/webview/permissions.hpp"
#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_app_lib::ipc {

inline constexpr std::string_view kScheme = "ipc";

// JSON text sent as it is, so exact number texts and key orders of the body survive.
struct JsonText {
    std::string text;
};

// A command's answer: JSON, raw bytes for the chunked readers, or ready JSON text.
using Answer = std::variant<nlohmann::json, wexa_base::Bytes, JsonText>;
using Reply = wexa_base::Result<Answer, std::string>;

struct Call {
    std::string name;
    nlohmann::json args;                         // the body as JSON ({} when empty, null when it is no JSON)
    wexa_base::Bytes body;                       // the raw body, for commands that take bytes
    std::map<std::string, std::string> headers;  // request headers, lower-case names
};

// The application's dispatcher: called off the main thread with the command; returns the answer
// or the error's display text.
using Handler = std::function<Reply(const Call&)>;

// A dispatcher that chooses its own thread: called on the main thread; `respond` may be called
// from any thread, exactly once, and the answer is carried back to the main thread.
using AsyncHandler = std::function<void(Call, std::function<void(Reply)> respond)>;

// Runs `handler` on the job pool: the form for dispatchers whose every command may block.
AsyncHandler on_job_pool(Handler handler);

// The application's command table as the channel's dispatcher: sync commands run where the handler
// is called (the main thread), task commands on the dispatcher's pool. Arguments are decoded from the
// body's own text. A name the table lacks goes to `fallback` on the job pool when given, else it is
// an unknown command. `dispatcher` must outlive the handler.
AsyncHandler from_dispatcher(const commands::Dispatcher& dispatcher, Handler fallback = nullptr);

// A built-in command, run on the main thread; it answers through `done`, at once or later.
using Builtin = std::function<void(const Call&, std::function<void(Reply)> done)>;

struct Response {
    int status = 200;
    std::string content_type;
    wexa_base::Bytes body;
};

// One raw request as the scheme handler sees it.
struct Request {
    std::string path;  // URL path, "/<percent-encoded command>"
    wexa_base::Bytes body;
    std::map<std::string, std::string> headers;
    permissions::Caller caller;
};

// The response of a finished command.
Response respond(const Reply& reply);

class Channel {
  public:
    // `post_to_main` runs a function on the main thread (g_main_context_invoke in the shell).
    Channel(const permissions::Table& table, AsyncHandler app, std::map<std::string, Builtin> builtins,
            std::function<void(std::function<void()>)> post_to_main);
    Channel(const permissions::Table& table, Handler app, std::map<std::string, Builtin> builtins,
            std::function<void(std::function<void()>)> post_to_main)
        : Channel(table, on_job_pool(std::move(app)), std::move(builtins), std::move(post_to_main)) {}

    // Called on the main thread; `done` runs on the main thread with the response.
    void handle(Request request, std::function<void(Response)> done);

  private:
    const permissions::Table& table_;
    AsyncHandler app_;
    std::map<std::string, Builtin> builtins_;
    std::function<void(std::function<void()>)> post_;
};

// A stand-in dispatcher until the real one is registered: "ping" answers {"pong": true,
// "echo": <args>} and, when the arguments name an "event", first sends it to the page with their
// "payload"; anything else is an unknown command.
Handler stub_dispatcher(App app = nullptr);

}  // namespace wexa_app_lib::ipc
