// Structured logging to standard output: time stamp, level, target module, message.
// The filter comes from SPDLOG_LEVEL (spdlog's convention, e.g. "info" or "debug,wexa_client::net=trace")
// and defaults to "warn". Messages name their area first ("kt: save: ...").
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace wexa_base::log {

// Sets up the stdout sink and the filter; safe to call more than once.
void init();

// Replaces the filter with a text in SPDLOG_LEVEL's syntax ("info", "warn,wexa_client::kt=debug");
// levels not named fall back to "warn".
void set_filter(const std::string& spec);

// The logger of one target module (created on first use, sharing the stdout sink).
std::shared_ptr<spdlog::logger> target(std::string_view name);

template <class... A>
void warn(std::string_view tgt, spdlog::format_string_t<A...> f, A&&... a) {
    target(tgt)->warn(f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view tgt, spdlog::format_string_t<A...> f, A&&... a) {
    target(tgt)->info(f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view tgt, spdlog::format_string_t<A...> f, A&&... a) {
    target(tgt)->debug(f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view tgt, spdlog::format_string_t<A...> f, A&&... a) {
    target(tgt)->error(f, std::forward<A>(a)...);
}

}  // namespace wexa_base::log
