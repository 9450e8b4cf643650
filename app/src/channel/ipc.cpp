/*
 * Turns a raw request from the page into a named call, checks who may run it and carries the
 * answer back as a response with a status code. Channel::handle decodes the name, refuses callers
 * outside the local page, parses the body and asks the permission table, whose verdict leads to a
 * built-in on the main thread or to the application's handler. That handler may answer from
 * another thread, so the finished response is posted back to the main one. Arguments and bodies
 * can hold secrets, so they are wiped along the way.
 */
#include "app/src/channel/ipc.hpp"

#include <memory>

#include "app/src/state/wipe.hpp"
#include "app/src/webview/assets.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/json_value.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-base/src/runtime.hpp"

namespace wexa_app_lib::ipc {
namespace {

constexpr std::string_view kLog = "wexa_app_lib::ipc";

// A command name the page gave, quoted and escaped so it stays one line of the log, and cut short.
std::string logged(std::string_view name) {
    std::string out;
    // The cut counts bytes before escaping: a 500-byte name logs its first 200 bytes, and the
    // escaped text may come out longer than that.
    wexa_base::json::append_string(out, name.substr(0, 200));
    return out;
}

Response text(int status, std::string_view t) {
    return {status, "text/plain; charset=utf-8", wexa_base::to_bytes(t)};
}

}  // namespace

Response respond(const Reply& reply) {
    if (!reply.ok()) return text(400, reply.error());
    if (const auto* j = std::get_if<nlohmann::json>(&reply.value())) {
        // The replace handler puts replacement characters where a string is not valid UTF-8; the
        // default handler would throw there and the command would lose its answer.
        return {200, "application/json",
                wexa_base::to_bytes(j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
    }
    if (const auto* t = std::get_if<JsonText>(&reply.value()))
        return {200, "application/json", wexa_base::to_bytes(t->text)};
    // Bytes are the one alternative left at this point; a new alternative of Answer needs its own
    // branch above, or std::get throws.
    return {200, "application/octet-stream", std::get<wexa_base::Bytes>(reply.value())};
}

AsyncHandler from_dispatcher(const commands::Dispatcher& dispatcher, Handler fallback) {
    // A missing fallback must stay an empty AsyncHandler, because the lambda tests `rest` to tell
    // whether there is one.
    AsyncHandler rest = fallback ? on_job_pool(std::move(fallback)) : AsyncHandler{};
    return [&dispatcher, rest](Call call, std::function<void(Reply)> respond) {
        const commands::CommandSpec* spec = commands::find(call.name);
        if (spec == nullptr) {
            if (rest) return rest(std::move(call), std::move(respond));
            return respond(wexa_base::fail("unknown command: " + call.name));
        }
        commands::Request req;
        req.name = call.name;
        if (spec->result == commands::ResultKind::RawBody) {
            req.body = std::move(call.body);
            req.headers.assign(call.headers.begin(), call.headers.end());
        } else {
            // An empty body gives an empty text, which counts as {}. The text is a second copy of
            // the arguments, so the original bytes are wiped at once.
            req.args_json = wexa_base::to_string(call.body);
            wipe(call.body);
        }
        wipe(call.args);
        // The name was found in the table above, so dispatch cannot return false here and
        // `respond` is sure to be called.
        dispatcher.dispatch(std::move(req), [respond = std::move(respond)](commands::Reply r) {
            if (!r.ok) return respond(wexa_base::fail(std::move(r.text)));
            if (r.raw) return respond(Answer{std::move(r.bytes)});
            respond(Answer{JsonText{std::move(r.text)}});
        });
    };
}

AsyncHandler on_job_pool(Handler handler) {
    return [handler = std::move(handler)](Call call, std::function<void(Reply)> respond) {
        // Commands may block on the network or the client lock: never on the main thread.
        wexa_base::rt::jobs().submit(
            [handler, call = std::move(call), respond = std::move(respond)]() mutable {
                // An exception becomes an error reply, so `respond` runs for a handler that throws
                // a std::exception too and the page is not left waiting.
                Reply r = [&]() -> Reply {
                    try {
                        return handler(call);
                    } catch (const std::exception& e) {
                        return wexa_base::fail(std::string(e.what()));
                    }
                }();
                wipe(call.args);
                wipe(call.body);
                respond(std::move(r));
            });
    };
}

Channel::Channel(const permissions::Table& table, AsyncHandler app, std::map<std::string, Builtin> builtins,
                 std::function<void(std::function<void()>)> post_to_main)
    : table_(table), app_(std::move(app)), builtins_(std::move(builtins)), post_(std::move(post_to_main)) {}

void Channel::handle(Request request, std::function<void(Response)> done) {
    std::string_view path = request.path;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    Call call;
    call.name = assets::percent_decode(path);
    call.headers = std::move(request.headers);
    if (call.name.empty()) {
        wipe(request.body);
        return done(text(404, "missing command"));
    }
    // Only the application's own page may call anything, the built-in commands and the
    // application's alike.
    if (request.caller.context != permissions::Context::Local) {
        wexa_base::log::warn(kLog, "ipc: refused: {} from another origin", logged(call.name));
        wipe(request.body);
        return done(text(403, call.name + " not allowed"));
    }
    // What is left of the body here once the call is answered or handed on.
    struct WipeCall {
        // A reference, so the guard wipes whatever the call still holds at each return: the whole
        // call after a built-in, the moved-from remains after a hand-over.
        Call& c;
        ~WipeCall() {
            wipe(c.args);
            wipe(c.body);
        }
    } wipe_call{call};

    if (request.body.empty()) {
        call.args = nlohmann::json::object();
    } else {
        // Parsing without exceptions marks broken text as discarded. It becomes null instead of a
        // refusal, since the bytes of a raw-body command need not be JSON.
        call.args = nlohmann::json::parse(request.body.begin(), request.body.end(), nullptr, false);
        if (call.args.is_discarded()) call.args = nullptr;
    }
    call.body = std::move(request.body);

    // The verdict comes before the check of the arguments' shape: a refused command with broken
    // JSON answers 403, not 400.
    switch (permissions::check(table_, call.name, request.caller)) {
        case permissions::Verdict::Refused:
            wexa_base::log::warn(kLog, "ipc: refused: {} from window {}", logged(call.name),
                                 request.caller.window);
            return done(text(403, call.name + " not allowed"));
        case permissions::Verdict::Allowed: {
            if (!call.args.is_object()) return done(text(400, "invalid arguments: not a JSON object"));
            auto it = builtins_.find(call.name);
            if (it == builtins_.end()) return done(text(501, call.name + " is not available"));
            auto shared_done = std::make_shared<std::function<void(Response)>>(std::move(done));
            // The built-in gets a reference to a local that is wiped and gone when handle returns;
            // one that answers later must first copy what it needs.
            it->second(call, [shared_done](Reply r) { (*shared_done)(respond(r)); });
            return;
        }
        case permissions::Verdict::Application:
            break;
    }

    auto post = post_;
    auto shared_done = std::make_shared<std::function<void(Response)>>(std::move(done));
    app_(std::move(call), [post, shared_done](Reply r) {
        // Built on the answering thread. The shared pointer lets the copyable std::function carry
        // the response without copying its bytes.
        auto response = std::make_shared<Response>(respond(r));
        post([shared_done, response] { (*shared_done)(std::move(*response)); });
    });
}

Handler stub_dispatcher(App app) {
    return [app](const Call& call) -> Reply {
        if (call.name == "ping") {
            if (!call.args.is_object())
                return wexa_base::fail(std::string("invalid arguments: not a JSON object"));
            if (app && call.args.is_object() && call.args.contains("event") && call.args["event"].is_string())
                app->emit(call.args["event"].get<std::string>(),
                          call.args.value("payload", nlohmann::json()));
            return Answer{nlohmann::json{{"pong", true}, {"echo", call.args}}};
        }
        return wexa_base::fail("unknown command: " + call.name);
    };
}

}  // namespace wexa_app_lib::ipc
