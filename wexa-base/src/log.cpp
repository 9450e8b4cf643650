/*
 * Hands out one spdlog logger per target name, all writing to a single stdout sink. Every public
 * call takes the mutex and runs the setup if the sink does not exist yet, so callers need no
 * order.
 */
#include "wexa-base/src/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace wexa_base::log {
namespace {

std::mutex g_mu;
spdlog::sink_ptr g_sink;

void init_locked() {
    if (g_sink) return;
    g_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();

    auto root = std::make_shared<spdlog::logger>("wexa", g_sink);
    spdlog::set_default_logger(root);
    // The registry hands this formatter to every logger created later.
    spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v",
                                                                      spdlog::pattern_time_type::utc));
    spdlog::set_level(spdlog::level::warn);
    // Env levels apply to loggers registered later too.
    spdlog::cfg::load_env_levels();
}

}  // namespace

void init() {
    std::lock_guard lock(g_mu);
    init_locked();
}

void set_filter(const std::string& spec) {
    std::lock_guard lock(g_mu);
    init_locked();
    // Back to "warn" first; otherwise a logger named by the previous filter but not by this one
    // would keep its old level.
    spdlog::set_level(spdlog::level::warn);
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(spdlog::level::warn); });
    spdlog::cfg::helpers::load_levels(spec);
}

std::shared_ptr<spdlog::logger> target(std::string_view name) {
    std::lock_guard lock(g_mu);
    init_locked();
    std::string key(name);
    // Looked up first, because spdlog throws when a name is registered twice.
    if (auto existing = spdlog::get(key)) return existing;
    auto lg = std::make_shared<spdlog::logger>(key, g_sink);
    // Gives the logger the registry's format and level and registers it for the next lookup.
    spdlog::initialize_logger(lg);
    return lg;
}

}  // namespace wexa_base::log
