// The restart into an installed update: asked for by the engine, carried out by the shell once its
// event loop has ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace wexa_app_lib::updates {

// Marks the restart and asks the shell to end its event loop. Callable from any thread.
void request_restart();
bool restart_requested();
// How the shell ends its event loop; set once the shell exists.
void set_quit(std::function<void()> quit);

// After the event loop: when a restart was asked for, releases the single-instance name and runs
// the AppImage in place of this process. Returns only when there is nothing to restart or the
// start failed.
void restart_if_requested(const std::vector<std::string>& args);

}  // namespace wexa_app_lib::updates
