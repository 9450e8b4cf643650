// The application context: the fixed description the window shell starts with (product, main
// window, security settings, updater settings, package information, default icon, command
// permissions, embedded assets and the global API scripts). Built once, from constants.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/src/webview/assets.hpp"
#include "app/src/webview/permissions.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-base/src/version.hpp"

namespace wexa_app_lib {

inline constexpr std::string_view kAppId = "example.wexa.app";
inline constexpr std::string_view kProductName = "WEXA";
inline constexpr std::string_view kVersion = wexa_base::kVersion;
inline constexpr std::string_view kUpdateHost = "updates.wexa.example";

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "WEXA";
    int width = 1040;
    int height = 720;
    int min_width = 360;
    int min_height = 520;
    bool centered = true;
    Rgba background{0, 0, 0, 255};
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, visible = true, focus = true;
    bool fullscreen = false, maximized = false, transparent = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false, incognito = false;
};

struct SecurityConfig {
    std::string csp;
    bool freeze_prototype = true;
    bool asset_protocol = false;
};

struct Config {
    std::string product_name{kProductName};
    std::string main_binary = "wexa";
    std::string identifier{kAppId};
    std::string frontend_dist = "../ui";
    std::vector<std::string> icons;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool global_api = true;
    nlohmann::json plugins;  // {"updater": {...}}
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct Icon {
    int width = 32;
    int height = 32;
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct Context {
    Config config;
    PackageInfo package;
    Icon default_icon;
    permissions::Table permissions;
    assets::Table assets;
    std::vector<std::string> api_scripts;  // injected into every page, in order
};

// "MAJOR.MINOR.PATCH" with optional pre-release/build parts ignored; nothing else.
wexa_base::Result<SemVer, std::string> parse_version(std::string_view text);

// The updater plugin's settings.
nlohmann::json updater_settings();

// Builds the whole context from constants (on the calling thread).
wexa_base::Result<Context, std::string> build_context(const assets::Table& table);

namespace generated {

enum class Failure : std::uint8_t { Thread, Build };

struct Error {
    Failure kind;
    std::string text;
};

inline constexpr std::size_t kStackBytes = 8 * 1024 * 1024;

using Builder = std::function<wexa_base::Result<Context, std::string>(const assets::Table&)>;

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. `builder` and
// `stack_bytes` are for tests.
wexa_base::Result<Context, Error> inner(const assets::Table& table, const Builder& builder = build_context,
                                        std::size_t stack_bytes = kStackBytes);

// The start-up's handling of `inner`: the context, or the end of the process with exit code 101
// (the construction failed, or its thread could not start).
Context inner_or_exit(const assets::Table& table, const Builder& builder = build_context,
                      std::size_t stack_bytes = kStackBytes);

}  // namespace generated

}  // namespace wexa_app_lib
