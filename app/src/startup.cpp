/*
 * Carries out start-up as a fixed sequence of calls through a table of hooks, which keeps the
 * order of the steps apart from the subsystems they reach. The first start runs the whole
 * sequence; a second start only raises the existing window and passes its files on. Files from
 * both starts and from drops meet in the same take-in hook, told apart by the source word "open"
 * or "drop". The other helpers work out texts, paths, positions and permission answers from their
 * arguments alone.
 */
#include "app/src/startup.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "app/src/calls/calls.hpp"
#include "app/src/calls/open.hpp"
#include "app/src/updates/updates.hpp"
#ifndef WEXA_APP_WITHOUT_CLIENT
#include "app/src/messaging/desktop_in.hpp"
#include "app/src/messaging/desktop_share.hpp"
#include "app/src/messaging/rich.hpp"
#include "app/src/messaging/share.hpp"
#include "app/src/recording/rec.hpp"
#include "wexa-base/src/version.hpp"
#endif

namespace wexa_app_lib {

// Each member is set in both builds, with an empty lambda where the client is left out, so callers
// may invoke a hook without testing it; calling an unset std::function would throw.
Hooks default_hooks() {
    Hooks h;
    // Push, recording, calls and updates plug in here as they are built.
#ifndef WEXA_APP_WITHOUT_CLIENT
    h.share_init = [](const App& app) { share::init(app); };
    h.share_clean = [](const App& app) { desktop_share::clean(app); };
    h.take = [](const App& app, std::vector<std::string> paths, std::string source,
                std::optional<Position> at) {
        // Command-line arguments (without the program) still hold options and "file://" URIs.
        if (source == "open") paths = desktop_in::paths_of(paths);
        std::optional<std::pair<double, double>> pos;
        if (at) pos = std::pair{at->x, at->y};
        desktop_in::take(app, rich::stage(), paths, std::move(source), pos);
    };
#else
    h.share_init = [](const App&) {};
    h.share_clean = [](const App&) {};
    h.take = [](const App&, std::vector<std::string>, std::string, std::optional<Position>) {};
#endif
    h.push_init = [](const App&) {};
#ifndef WEXA_APP_WITHOUT_CLIENT
    h.rec_init = [](const App& app) {
        rec::init(app);
        // The call window's recording chunks go to the same store as the main window's.
        call_window::set_chunk_sink(
            [weak = std::weak_ptr<AppHandle>(app)](const std::string& token,
                                                   wexa_base::Bytes chunk) -> wexa_base::Status {
                // The callback holds the handle weakly, so it does not keep the application alive
                // by itself. A chunk that arrives after the handle is gone is refused as an
                // unknown recording.
                const App a = weak.lock();
                if (!a) return wexa_base::fail(std::string("no such recording"));
                return rec::chunk(a, token, chunk);
            });
        // A call window that went while recording leaves its recording to the main window.
        call_window::set_left_recording(
            [weak = std::weak_ptr<AppHandle>(app)](const wexa_client::Client& c, const std::string& call) {
                (void)rec::finish_left(weak.lock(), c, call);
            });
    };
#else
    h.rec_init = [](const App&) {};
#endif
    h.calls_webview = [](const App& app) { calls::linux_webview(app); };
    h.start_updates = [](const App& app) { updates::start_updates(app); };
    h.install_on_exit = [](const App& app) {
        if (auto u = updates::managed()) {
            u->install_on_exit(app);
            u->stop();  // the periodic task would keep the job pool from ending
        }
    };
    return h;
}

std::vector<std::string> file_args(std::span<const std::string> argv) {
    // Without this test an empty command line would form an iterator past the end.
    if (argv.empty()) return {};
    return {argv.begin() + 1, argv.end()};
}

std::optional<std::string> info_text(std::span<const std::string> argv) {
    // Exactly one argument counts: "wexa --help notes.txt" gives nullopt, as does a start without
    // arguments.
    if (argv.size() != 2) return std::nullopt;
    if (argv[1] == "--version") return fmt::format("wexa {}\n", wexa_base::kVersion);
    if (argv[1] != "--help") return std::nullopt;
    return "Usage: wexa [FILE...]\n"
           "End-to-end encrypted messenger for Linux.\n"
           "\n"
           "Opens the WEXA window, or brings it forward when WEXA already runs for this user. Each FILE\n"
           "is offered for sending in a conversation, as a file dropped on the window is.\n"
           "\n"
           "Options:\n"
           "  --help       show this text and exit\n"
           "  --version    show the version and exit\n"
           "\n"
           "Messages, keys and settings live in $XDG_DATA_HOME/example.wexa.app (by default\n"
           "~/.local/share/example.wexa.app); the key that seals them is kept in the desktop's keyring.\n";
}

// With the cwd "/home/u/docs", "../a.txt" becomes "/home/u/a.txt". The normalising works on the
// text alone, so the file need not exist and symbolic links are not followed.
std::vector<std::string> resolve_paths(std::vector<std::string> paths, const std::string& cwd) {
    if (cwd.empty()) return paths;
    for (auto& p : paths) {
        std::filesystem::path path(p);
        // Options and "file://" URIs are no paths to resolve.
        if (p.starts_with('-') || p.starts_with("file://")) continue;
        // An empty path counts as relative too; without the first test it would turn into the
        // working directory itself.
        if (!p.empty() && path.is_relative())
            p = (std::filesystem::path(cwd) / path).lexically_normal().string();
    }
    return paths;
}

void setup(const App& app, const Hooks& hooks, std::span<const std::string> argv) {
    hooks.share_init(app);
    hooks.share_clean(app);
    hooks.take(app, file_args(argv), "open", std::nullopt);
    hooks.push_init(app);
    calls::set_app_once(app);
    hooks.rec_init(app);
    hooks.calls_webview(app);
    hooks.start_updates(app);
}

void hand_over(const App& app, const Hooks& hooks, const std::optional<MainWindowOps>& window,
               std::span<const std::string> argv, const std::string& cwd) {
    // A missing window skips only the raising: the files are still taken in below. Each operation
    // may also be unset on its own.
    if (window) {
        if (window->unminimize) window->unminimize();
        if (window->show) window->show();
        if (window->focus) window->focus();
    }
    hooks.take(app, resolve_paths(file_args(argv), cwd), "open", std::nullopt);
}

Position logical_position(Position physical, std::optional<double> scale) {
    // A missing, zero or negative scale falls back to 1.0, which also rules out a division by
    // zero. At scale 1.5 the physical point (300, 150) becomes (200, 100).
    double f = scale && *scale > 0 ? *scale : 1.0;
    return {physical.x / f, physical.y / f};
}

void on_drop(const App& app, const Hooks& hooks, std::vector<std::string> paths, Position physical) {
    // Asking for the scale ties this to the main thread. A null handle is allowed for here and
    // counts as an unknown scale.
    hooks.take(app, std::move(paths), "drop",
               logical_position(physical, app ? app->main_scale() : std::nullopt));
}

// Deny is given only for display capture outside a call; microphone and camera requests from
// foreign pages get Default instead.
PermissionAnswer decide_permission(PermissionKind kind, bool own_origin, bool in_call) {
    switch (kind) {
        case PermissionKind::Microphone:
        case PermissionKind::Camera:
            return own_origin ? PermissionAnswer::Allow : PermissionAnswer::Default;
        case PermissionKind::DisplayCapture:
            return in_call ? PermissionAnswer::Allow : PermissionAnswer::Deny;
        case PermissionKind::Other:
            break;
    }
    return PermissionAnswer::Default;
}

}  // namespace wexa_app_lib
