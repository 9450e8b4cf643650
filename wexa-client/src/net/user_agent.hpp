// The User-Agent text: product, version, OS with its distribution and release, architecture.
// Built once per process from constants and the OS release files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wexa-base/src/version.hpp"

namespace wexa_client::user_agent {

inline constexpr std::string_view kProduct = "WEXA";
inline constexpr std::string_view kVersion = wexa_base::kVersion;
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kArch = "x86_64";

// The files the OS version is read from, first success wins; tests point them elsewhere.
struct OsSources {
    std::string os_release = "/etc/os-release";
    std::string usr_os_release = "/usr/lib/os-release";
    std::string kernel_release = "/proc/sys/kernel/osrelease";
};

// The full agent, built on first use and then fixed for the life of the process.
std::string_view user_agent();
// The cached agent followed by a blank and the cleaned component (nothing when it cleans to empty).
std::string user_agent_with_component(std::string_view component);

std::string format_user_agent(std::string_view product, std::string_view version, std::string_view os,
                              std::string_view os_version, std::optional<std::string_view> arch,
                              std::optional<std::string_view> component);

// Keeps printable ASCII without the agent's own separators, trims, cuts to 64 bytes.
std::string sanitize_field(std::string_view text);

// The cleaned OS version, never empty ("unknown" when no source gives one).
std::string read_os_version(const OsSources& sources = {});
// read_os_version() of the real files, computed once.
const std::string& cached_os_version();

// "{ID}-{VERSION_ID}" of an os-release text, or nothing when either key is missing.
std::optional<std::string> parse_os_release(std::string_view text);

namespace imp {
// The raw OS version from the first source that gives one.
std::optional<std::string> os_version(const OsSources& sources);
}  // namespace imp

}  // namespace wexa_client::user_agent
