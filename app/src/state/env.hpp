// What the application reads from its environment: the home overrides ("WEXA_HOME_*"), the API
// base ("WEXA_API"), the data directory and the log filter.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wexa_app_lib {

// The process environment as "NAME=value" entries, in the order the environment lists them.
std::vector<std::string> environment();

// Home name to base URL from every "WEXA_HOME_<SUFFIX>" entry: the suffix lower-cased (ASCII) with
// "_" turned into "."; a later entry naming the same home wins. Entries that are not UTF-8 are
// skipped.
std::map<std::string, std::string> homes_from_env(std::span<const std::string> env);

// The value of "WEXA_API" when it is set and valid UTF-8.
std::optional<std::string> api_from_env(std::span<const std::string> env);

// $XDG_DATA_HOME/<id> (when absolute), else $HOME/.local/share/<id>; nothing when neither is set.
std::optional<std::filesystem::path> app_data_dir(std::span<const std::string> env, std::string_view app_id);

// Where the state files live: the application's data directory, else "WEXA_HOME", else "wexa"
// below the working directory. Never fails.
std::filesystem::path data_dir();

// Logging to standard output with the filter from SPDLOG_LEVEL, "warn" when unset or unusable.
void setup_logging();

}  // namespace wexa_app_lib
