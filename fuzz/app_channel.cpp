// The command channel as the page reaches it: the request's path up to the first newline, its body
// after it, from the application's own page or from elsewhere (the first byte's low bit). Nothing
// may crash or hang, a refused call from elsewhere runs nothing, and every call is answered once.
#include <cstdlib>
#include <optional>

#include "app/src/channel/commands.hpp"
#include "app/src/channel/ipc.hpp"
#include "app/src/state/app_handle.hpp"

using namespace wexa_app_lib;

// The desktop's notifications are no part of the channel; the program has no desktop.
wexa_base::Status AppHandle::notify(const std::string&, const std::string&, bool) {
    return {};
}
// Nor are the desktop's files, dialogs, clipboard and links.
std::filesystem::path AppHandle::cache_dir() const {
    return {};
}
wexa_base::Result<std::optional<std::filesystem::path>, std::string> AppHandle::open_file_dialog() {
    return std::optional<std::filesystem::path>{};
}
wexa_base::Result<std::optional<std::filesystem::path>, std::string> AppHandle::save_file_dialog(
    const std::string&, const std::optional<FileFilter>&) {
    return std::optional<std::filesystem::path>{};
}
wexa_base::Result<std::vector<std::string>, std::string> AppHandle::clipboard_files() {
    return std::vector<std::string>{};
}
wexa_base::Status AppHandle::reveal(const std::filesystem::path&) {
    return {};
}
wexa_base::Status AppHandle::open_url(const std::string&) {
    return {};
}

namespace {

const permissions::Table& table() {
    static const permissions::Table t = permissions::build().value();
    return t;
}

// The built-in commands answer their arguments back, as the shell's do, on the calling thread.
std::map<std::string, ipc::Builtin> builtins(int& ran) {
    std::map<std::string, ipc::Builtin> b;
    for (const char* name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                             "plugin:app|version", "plugin:window|title"})
        b[name] = [&ran](const ipc::Call& c, std::function<void(ipc::Reply)> done) {
            ++ran;
            done(ipc::Answer{c.args});
        };
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool remote = (data[0] & 1) != 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto nl = text.find('\n');
    ipc::Request r;
    r.path = std::string(text.substr(0, nl));
    if (nl != std::string_view::npos) r.body = wexa_base::to_bytes(text.substr(nl + 1));
    r.caller = {remote ? permissions::Context::Remote : permissions::Context::Local, "main", "main"};

    int ran = 0;
    // The application's commands are read by their specification, as the dispatcher does.
    ipc::AsyncHandler app = [&ran](ipc::Call call, std::function<void(ipc::Reply)> respond) {
        ++ran;
        const commands::CommandSpec* spec = commands::find(call.name);
        if (spec == nullptr) return respond(wexa_base::fail("unknown command: " + call.name));
        auto args = commands::decode(*spec, wexa_base::to_string(call.body), call.body);
        if (!args) return respond(wexa_base::fail(std::move(args).error()));
        respond(ipc::Answer{nlohmann::json(args->command())});
    };
    ipc::Channel ch(table(), std::move(app), builtins(ran), [](std::function<void()> fn) { fn(); });
    int answered = 0;
    ch.handle(std::move(r), [&answered](ipc::Response resp) {
        ++answered;
        if (resp.status < 200 || resp.status > 599) std::abort();
    });
    if (answered != 1 || (remote && ran != 0)) std::abort();
    return 0;
}
