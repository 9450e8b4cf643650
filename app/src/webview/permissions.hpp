// Which of the window shell's built-in commands ("plugin:<module>|<command>") a page may call:
// the permission manifests of the shell's modules, the application's one capability, and the
// allow-list resolved from it, which is what every built-in call is checked against.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/result.hpp"

namespace wexa_app_lib::permissions {

// Scope values are plain JSON (null, boolean, number, string, list, map).
struct Scope {
    std::optional<std::vector<nlohmann::json>> allow;
    std::optional<std::vector<nlohmann::json>> deny;
    bool operator==(const Scope&) const = default;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;  // commands
    std::vector<std::string> deny;
    Scope scope;
};

struct DefaultSet {
    std::string identifier = "default";
    std::string description;
    std::vector<std::string> members;  // permission ids, or "<module>:default" in the "core" module
};

struct Manifest {
    DefaultSet default_set;
    std::map<std::string, Permission> permissions;
};

enum class Context : std::uint8_t { Local, Remote };

struct Grant {
    Context context = Context::Local;
    std::vector<std::string> windows;  // shell-style patterns matching the whole label
    std::vector<std::string> webviews;
    std::optional<std::uint64_t> scope;  // key into Table::command_scopes
    bool operator==(const Grant&) const = default;
};

struct Table {
    std::map<std::string, Manifest> manifests;
    std::map<std::string, std::vector<Grant>> allowed;
    std::map<std::string, std::vector<Grant>> denied;
    std::map<std::uint64_t, Scope> command_scopes;
    std::map<std::string, Scope> global_scopes;
    bool app_manifest = false;  // the application's own commands are not governed by the table
};

// Builds the manifests and resolves the capability; fails only on a malformed label pattern.
wexa_base::Result<Table, std::string> build();

// "plugin:" + module without "core:" + "|" + command.
std::string command_key(std::string_view module, std::string_view command);

// Shell-style wildcard match ("*", "?", "[...]") against the whole label; nothing when the
// pattern itself is malformed.
std::optional<bool> label_matches(std::string_view pattern, std::string_view label);

struct Caller {
    Context context = Context::Local;  // the page shows the application's own assets
    std::string window;                // label of the calling window
    std::string webview;               // label of the calling webview
};

enum class Verdict : std::uint8_t {
    Allowed,      // built-in command with a matching grant
    Refused,      // built-in command without one (or with a matching deny)
    Application,  // not a built-in command: the application's dispatcher answers it
};

Verdict check(const Table& table, std::string_view command, const Caller& caller);

}  // namespace wexa_app_lib::permissions
