/*
 * Reads the process environment and derives the application's paths, overrides and log filter from
 * it. environment() copies the entries into strings, and the readers work on a span of such
 * entries, so a caller can pass its own list instead of the real one. data_dir() combines these
 * steps, while setup_logging() asks the process directly.
 */
#include "app/src/state/env.hpp"

#include <spdlog/cfg/helpers.h>

#include <cstdlib>

#include "app/src/state/context.hpp"
#include "app/src/webview/utf8.hpp"
#include "wexa-base/src/log.hpp"

extern char** environ;

namespace wexa_app_lib {
namespace {

// Scans on after a match, so the last entry of a name wins. The view points into `env` and must
// not outlive it.
std::optional<std::string_view> lookup(std::span<const std::string> env, std::string_view name) {
    std::optional<std::string_view> found;
    for (const auto& e : env) {
        auto eq = e.find('=');
        if (eq != std::string::npos && std::string_view(e).substr(0, eq) == name)
            found = std::string_view(e).substr(eq + 1);
    }
    return found;
}

}  // namespace

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

std::map<std::string, std::string> homes_from_env(std::span<const std::string> env) {
    constexpr std::string_view prefix = "WEXA_HOME_";
    std::map<std::string, std::string> homes;
    for (const auto& e : env) {
        auto eq = e.find('=');
        if (eq == std::string::npos) continue;
        std::string_view name = std::string_view(e).substr(0, eq);
        std::string_view value = std::string_view(e).substr(eq + 1);
        if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        if (!utf8::valid(name) || !utf8::valid(value)) continue;
        std::string home(name.substr(prefix.size()));
        for (char& c : home) {
            // "WEXA_HOME_A_B=x" becomes homes["a.b"] = "x".
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c == '_') c = '.';
        }
        homes[home] = std::string(value);
    }
    return homes;
}

std::optional<std::string> api_from_env(std::span<const std::string> env) {
    auto v = lookup(env, "WEXA_API");
    if (!v || !utf8::valid(*v)) return std::nullopt;
    return std::string(*v);
}

std::optional<std::filesystem::path> app_data_dir(std::span<const std::string> env, std::string_view app_id) {
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules demand, and HOME is
    // tried next.
    if (auto xdg = lookup(env, "XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return std::filesystem::path(*xdg) / app_id;
    if (auto home = lookup(env, "HOME"); home && !home->empty())
        return std::filesystem::path(*home) / ".local" / "share" / app_id;
    return std::nullopt;
}

std::filesystem::path data_dir() {
    auto env = environment();
    if (auto dir = app_data_dir(env, kAppId)) return *dir;
    // Reached only when neither XDG_DATA_HOME nor HOME is usable. homes_from_env() skips this
    // name, as it lacks the prefix's final "_".
    if (auto home = lookup(env, "WEXA_HOME"); home && !home->empty()) return std::filesystem::path(*home);
    return std::filesystem::path("wexa");
}

void setup_logging() {
    wexa_base::log::init();
    const char* spec = std::getenv("SPDLOG_LEVEL");
    // An empty variable counts as unset.
    wexa_base::log::set_filter(spec != nullptr && *spec != '\0' ? spec : "warn");
}

}  // namespace wexa_app_lib
