#include "app/src/updates/restart.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/src/updates/updates.hpp"
#include "wexa-base/src/log.hpp"

namespace wexa_app_lib::updates {
namespace {
std::atomic<bool> g_restart{false};
std::mutex g_quit_mu;
std::function<void()> g_quit;
}  // namespace

void request_restart() {
    g_restart.store(true);
    std::function<void()> quit;
    {
        std::lock_guard l(g_quit_mu);
        quit = g_quit;
    }
    if (quit) quit();
}

bool restart_requested() {
    return g_restart.load();
}

void set_quit(std::function<void()> quit) {
    std::lock_guard l(g_quit_mu);
    g_quit = std::move(quit);
}

void restart_if_requested(const std::vector<std::string>& args) {
    if (!restart_requested()) return;
    auto u = managed();
    const char* appimage = std::getenv("APPIMAGE");
    if (!u || appimage == nullptr || *appimage == '\0') return;
    // The new instance must find the single-instance name free: closing the bus connection gives
    // it up now rather than when the process image goes. The data directory's lock file is
    // close-on-exec and goes with the exec.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    std::vector<char*> argv;
    std::string path(appimage);
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(path.c_str(), argv.data());
    wexa_base::log::warn(kLog, "updates: restart failed error={}", std::strerror(errno));
}

}  // namespace wexa_app_lib::updates
