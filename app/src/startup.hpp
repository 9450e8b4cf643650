// The shell-independent steps of start-up: the setup step with its calls into later subsystems,
// the second start's hand-over, file drops and the webview's permission requests.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/src/state/app_handle.hpp"

namespace wexa_app_lib {

struct Position {
    double x = 0;
    double y = 0;
    bool operator==(const Position&) const = default;
};

// The calls start-up makes into other subsystems. Each defaults to that subsystem's entry point;
// until those subsystems exist the entry points do nothing.
struct Hooks {
    std::function<void(const App&)> share_init;
    std::function<void(const App&)> share_clean;
    std::function<void(const App&, std::vector<std::string>, std::string, std::optional<Position>)> take;
    std::function<void(const App&)> push_init;
    std::function<void(const App&)> rec_init;
    std::function<void(const App&)> calls_webview;
    std::function<void(const App&)> start_updates;
    std::function<void(const App&)> install_on_exit;
};

Hooks default_hooks();

// The command line without the program path.
std::vector<std::string> file_args(std::span<const std::string> argv);

// What `wexa --help` and `wexa --version` print (the man page is made from them); nullopt for any
// other command line, which starts the window.
std::optional<std::string> info_text(std::span<const std::string> argv);

// Relative paths made absolute against `cwd` (the second start's own working directory).
std::vector<std::string> resolve_paths(std::vector<std::string> paths, const std::string& cwd);

// The setup step, run once when the event loop is ready.
void setup(const App& app, const Hooks& hooks, std::span<const std::string> argv);

// What the hand-over asks of the main window, in order: leave the minimised state, show, focus.
struct MainWindowOps {
    std::function<void()> unminimize;
    std::function<void()> show;
    std::function<void()> focus;
};

// A second start's hand-over in the running instance. `window` is nothing when no main window
// exists.
void hand_over(const App& app, const Hooks& hooks, const std::optional<MainWindowOps>& window,
               std::span<const std::string> argv, const std::string& cwd);

// Drop position from physical pixels to logical ones, with 1.0 when the scale is unknown.
Position logical_position(Position physical, std::optional<double> scale);

// Files dropped on a window: taken in with the source "drop" at the logical position.
void on_drop(const App& app, const Hooks& hooks, std::vector<std::string> paths, Position physical);

enum class PermissionKind : std::uint8_t { Microphone, Camera, DisplayCapture, Other };
enum class PermissionAnswer : std::uint8_t { Allow, Deny, Default };

// Microphone and camera for the application's own pages only; screen capture during a call.
PermissionAnswer decide_permission(PermissionKind kind, bool own_origin, bool in_call);

}  // namespace wexa_app_lib
