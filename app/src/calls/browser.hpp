// The call window's browser: finding an installed Chromium-family browser, the report the calls
// page shows, and starting one on a bridge URL.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wexa-base/src/result.hpp"

namespace wexa_app_lib::call_window {

inline constexpr std::string_view kBrowserVar = "WEXA_CALL_BROWSER";

// What discovery looks at; `from_environment` reads this process's.
struct Discovery {
    std::optional<std::string> override_path;  // WEXA_CALL_BROWSER
    std::optional<std::string> path;           // PATH
    std::filesystem::path snap = "/snap";
    static Discovery from_environment();
};

std::optional<std::filesystem::path> find_browser(const Discovery& d);

// {"available","browser","install"} as the page reads it.
std::string engine_json(const std::optional<std::filesystem::path>& browser);

// The switches after the browser's path. `loopback`: the conferencing server is on this machine, whose
// only interface may be the loopback one, so the call's connections may use it.
std::vector<std::string> browser_args(const std::string& url, const std::filesystem::path& profile,
                                      bool loopback = false);

// The environment without what a bundle or the desktop's media stack put there for this process.
std::vector<std::string> child_environment(const std::vector<std::string>& env);
std::vector<std::string> process_environment();

// Starts the browser with stdio on /dev/null and reaps it on a detached thread, which then runs
// `exited`; "could not start {}: {}" on failure.
wexa_base::Status start_browser(const std::filesystem::path& browser, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, std::function<void()> exited = {});

}  // namespace wexa_app_lib::call_window
