/*
 * Decides whether a page may call a built-in shell command. build turns the static module
 * definitions into manifests of allow and deny permissions, expands the capability's grants
 * through them, and files a Grant under the key of each command reached. check then needs only
 * that table: it looks up the command's key, tries the denying grants before the allowing ones,
 * and refuses whatever no grant admits. The label patterns use a small recursive matcher that
 * relies on valid_glob having accepted the pattern first.
 */
#include "app/src/webview/permissions.hpp"

#include <algorithm>
#include <initializer_list>

namespace wexa_app_lib::permissions {
namespace {

// A module of the shell: its commands (key order) and its default set, by command name or, where
// `ids` is set, by permission id.
struct ModuleDef {
    // Keeps its "core:" prefix here, since grants are written with it; command_key strips it.
    std::string_view name;
    // Each command yields an allow and a deny permission in manifest_of.
    std::vector<std::string_view> commands;
    // Unless ids is set, a name listed here must also be in commands; otherwise expand finds no
    // permission for it and silently drops it.
    std::vector<std::string_view> defaults;
    // Needed where a default is not a command of the module: "core" lists other modules' default
    // sets, and "opener" lists "allow-default-urls".
    bool ids = false;
};

// "set_title" becomes "allow-set-title". The module is not part of the id, so an id is unique only
// within its manifest.
std::string allow_id(std::string_view command) {
    std::string id = "allow-" + std::string(command);
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

std::string deny_id(std::string_view command) {
    std::string id = "deny-" + std::string(command);
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

// Built once, on the first call. The views in it refer to string literals, so they stay valid for
// the whole run.
const std::vector<ModuleDef>& modules() {
    static const std::vector<ModuleDef> defs{
        {"core",
         {},
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"},
         true},
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
          "fetch_data_store_identifiers", "identifier", "name", "register_listener", "remove_data_store",
          "remove_listener", "set_app_theme", "set_dock_visibility", "shell_version",
          "supports_multiple_windows", "version"},
         {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
          "remove_listener", "supports_multiple_windows"}},
        {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
        {"core:image",
         {"from_bytes", "from_path", "new", "rgba", "size"},
         {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"core:menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"},
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"},
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
          "is_absolute"}},
        {"core:resources", {"close"}, {"close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"},
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
          "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
          "set_show_menu_on_left_click"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
          "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
          "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
          "webview_size"},
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"core:window",
         {"activity_name",
          "available_monitors",
          "center",
          "close",
          "create",
          "current_monitor",
          "cursor_position",
          "destroy",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "request_user_attention",
          "scale_factor",
          "scene_identifier",
          "set_always_on_bottom",
          "set_always_on_top",
          "set_background_color",
          "set_badge_count",
          "set_badge_label",
          "set_closable",
          "set_content_protected",
          "set_cursor_grab",
          "set_cursor_icon",
          "set_cursor_position",
          "set_cursor_visible",
          "set_decorations",
          "set_effects",
          "set_enabled",
          "set_focus",
          "set_focusable",
          "set_fullscreen",
          "set_fullscreen_on_monitor",
          "set_icon",
          "set_ignore_cursor_events",
          "set_max_size",
          "set_maximizable",
          "set_min_size",
          "set_minimizable",
          "set_overlay_icon",
          "set_position",
          "set_progress_bar",
          "set_resizable",
          "set_shadow",
          "set_simple_fullscreen",
          "set_size",
          "set_size_constraints",
          "set_skip_taskbar",
          "set_theme",
          "set_title",
          "set_title_bar_style",
          "set_visible_on_all_workspaces",
          "show",
          "start_dragging",
          "start_resize_dragging",
          "theme",
          "title",
          "toggle_maximize",
          "unmaximize",
          "unminimize"},
         {"get_all_windows",    "scale_factor",
          "inner_position",     "outer_position",
          "inner_size",         "outer_size",
          "is_fullscreen",      "is_minimized",
          "is_maximized",       "is_focused",
          "is_decorated",       "is_resizable",
          "is_maximizable",     "is_minimizable",
          "is_closable",        "is_visible",
          "is_enabled",         "title",
          "current_monitor",    "primary_monitor",
          "monitor_from_point", "available_monitors",
          "cursor_position",    "theme",
          "is_always_on_top",   "activity_name",
          "scene_identifier",   "internal_toggle_maximize"}},
        {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "remove_listener",
          "request_permission", "show"},
         {"is_permission_granted", "request_permission", "notify", "register_action_types",
          "register_listener", "remove_listener", "cancel", "get_pending", "remove_active", "get_active",
          "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
          "permission_state"}},
        {"opener",
         {"open_path", "open_url", "reveal_item_in_dir"},
         {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"},
         true},
        {"updater",
         {"check", "download", "download_and_install", "install"},
         {"check", "download", "install", "download_and_install"}},
    };
    return defs;
}

// Produces the default set in the listed order plus the permissions by identifier. A command
// "open" gives "allow-open", which allows it, and "deny-open", which denies it; the special cases
// for two modules follow.
Manifest manifest_of(const ModuleDef& def) {
    Manifest m;
    for (auto member : def.defaults)
        m.default_set.members.push_back(def.ids ? std::string(member) : allow_id(member));
    // emplace leaves an existing entry alone, so the first permission added under an identifier
    // stays.
    auto add = [&](Permission p) { m.permissions.emplace(p.identifier, std::move(p)); };
    for (auto cmd : def.commands) {
        add({allow_id(cmd), {std::string(cmd)}, {}, {}});
        add({deny_id(cmd), {}, {std::string(cmd)}, {}});
    }
    if (def.name == "dialog") {
        // Ask and confirm are message dialogs with other buttons.
        for (std::string_view kind : {"ask", "confirm"}) {
            // Both kinds lead to the command "message", so granting "dialog:allow-ask" opens the
            // same key as "dialog:allow-message".
            add({"allow-" + std::string(kind), {"message"}, {}, {}});
            add({"deny-" + std::string(kind), {}, {"message"}, {}});
        }
    }
    if (def.name == "opener") {
        std::vector<nlohmann::json> urls;
        for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back({{"url", u}});
        // Names no command, only a scope, so granting it alone would add no key to allowed or
        // denied.
        add({"allow-default-urls", {}, {}, Scope{std::move(urls), std::nullopt}});
    }
    return m;
}

// The application's one capability: the main window, local pages only.
struct Capability {
    // Without wildcards this matches exactly the label "main".
    std::vector<std::string> windows{"main"};
    // Left empty, so admission rests on the window label alone.
    std::vector<std::string> webviews;
    // admits compares this for equality, so a Remote caller gets nothing from this capability.
    Context context = Context::Local;
    // Modules absent from this list, such as "updater", have manifests but no allowed commands, so
    // check refuses them. Of the dialog commands only "message" is reached; "open" and "save" stay
    // refused.
    std::vector<std::string> grants{"core:app:default", "core:event:default",   "core:window:default",
                                    "dialog:allow-ask", "dialog:allow-confirm", "dialog:allow-message"};
};

// Expands a granted entry ("<module>:<permission>" or "<module>:default") into (module, permission).
void expand(const std::map<std::string, Manifest>& manifests, const std::string& entry,
            std::vector<std::pair<std::string, const Permission*>>& out) {
    // The last colon splits, because module names may hold one themselves: "core:window:default"
    // is module "core:window" and id "default".
    auto colon = entry.rfind(':');
    // An entry without a colon, an unknown module or an unknown id adds nothing and reports no
    // error.
    if (colon == std::string::npos) return;
    std::string module = entry.substr(0, colon);
    std::string id = entry.substr(colon + 1);
    auto m = manifests.find(module);
    if (m == manifests.end()) return;
    if (id == m->second.default_set.identifier) {
        for (const auto& member : m->second.default_set.members) {
            // A member with a colon is a full entry for another module, such as
            // "core:path:default"; a bare id belongs to this one. "core:event:default" thus
            // reaches "core:event:allow-listen" and so on. No default set may lead back to itself,
            // or the recursion would not end.
            if (member.find(':') != std::string::npos)
                expand(manifests, member, out);
            else
                expand(manifests, module + ":" + member, out);
        }
        return;
    }
    auto p = m->second.permissions.find(id);
    // The pointer refers into manifests, which must outlive out and keep this entry.
    if (p != m->second.permissions.end()) out.emplace_back(module, &p->second);
}

// Consumes the pattern from the front and recurses on the rest; it succeeds only when both run out
// together. Call it only with a pattern valid_glob accepts, since the set branch takes a closing
// bracket for granted.
bool match_glob(std::string_view p, std::string_view s) {
    if (p.empty()) return s.empty();
    if (p.front() == '*') {
        // Tries each possible length for the star, including zero. For "ma*n" against "main" the
        // rest "n" fails on "in" and then matches "n".
        for (std::size_t i = 0; i <= s.size(); ++i)
            if (match_glob(p.substr(1), s.substr(i))) return true;
        return false;
    }
    // From here on one character is consumed, so s.front() below needs a non-empty text.
    if (s.empty()) return false;
    if (p.front() == '?') return match_glob(p.substr(1), s.substr(1));
    if (p.front() == '[') {
        // Starting at 2 makes a "]" right after "[" a member of the set: "[]a]" closes at 3.
        // valid_glob must search by the same rule.
        auto close = p.find(']', 2);
        std::string_view set = p.substr(1, close - 1);
        bool negate = !set.empty() && set.front() == '!';
        if (negate) set.remove_prefix(1);
        bool hit = false;
        for (std::size_t i = 0; i < set.size(); ++i) {
            // A range needs a character on both sides, so a "-" at either end of the set stands
            // for itself. In "[a-c]" the test is 0 + 2 < 3, which gives a to c.
            if (i + 2 < set.size() && set[i + 1] == '-') {
                hit |= s.front() >= set[i] && s.front() <= set[i + 2];
                i += 2;
            } else {
                hit |= s.front() == set[i];
            }
        }
        // With "[!0-9]" and '5' both hit and negate are true, so the match fails; 'x' passes.
        return hit != negate && match_glob(p.substr(close + 1), s.substr(1));
    }
    // There is no escape character; a literal star is written "[*]".
    return p.front() == s.front() && match_glob(p.substr(1), s.substr(1));
}

// Checks brackets only: "ma[in" lacks its end and a lone "]" lacks its start, so both fail.
bool valid_glob(std::string_view p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '[') {
            auto close = p.find(']', i + 2);
            if (close == std::string_view::npos) return false;
            // Jumps to the end of the set, so a "[" inside it does not open another.
            i = close;
        } else if (p[i] == ']') {
            return false;
        }
    }
    return true;
}

// The context must be equal, and then one matching window or webview pattern is enough. A
// malformed pattern counts as no match, and empty lists admit nobody.
bool admits(const Grant& g, const Caller& c) {
    if (g.context != c.context) return false;
    for (const auto& w : g.windows)
        if (label_matches(w, c.window).value_or(false)) return true;
    for (const auto& w : g.webviews)
        if (label_matches(w, c.webview).value_or(false)) return true;
    return false;
}

}  // namespace

// "core:window" and "title" give "plugin:window|title", while "dialog" keeps its name. build and
// the callers' command strings must agree on this form, because check compares whole keys.
std::string command_key(std::string_view module, std::string_view command) {
    if (module.rfind("core:", 0) == 0) module.remove_prefix(5);
    return "plugin:" + std::string(module) + "|" + std::string(command);
}

// Validates before matching, so an empty result means a bad pattern and false means a good one
// that does not fit.
std::optional<bool> label_matches(std::string_view pattern, std::string_view label) {
    if (!valid_glob(pattern)) return std::nullopt;
    return match_glob(pattern, label);
}

wexa_base::Result<Table, std::string> build() {
    Table t;
    // All manifests must be in place before the grants are expanded, since expand may cross
    // modules and granted keeps pointers into this map.
    for (const auto& def : modules()) t.manifests.emplace(std::string(def.name), manifest_of(def));

    Capability cap;
    for (const auto& w : cap.windows)
        if (!valid_glob(w)) return wexa_base::fail("bad window pattern: " + w);
    Grant grant{cap.context, cap.windows, cap.webviews, std::nullopt};

    std::vector<std::pair<std::string, const Permission*>> granted;
    for (const auto& entry : cap.grants) expand(t.manifests, entry, granted);
    for (const auto& [module, perm] : granted) {
        // Each permission appends its own copy of the grant, so duplicates occur: ask, confirm and
        // message leave three equal ones under "plugin:dialog|message". They do not change the
        // verdict.
        for (const auto& cmd : perm->allow) t.allowed[command_key(module, cmd)].push_back(grant);
        // The present grants reach allow permissions only, so denied stays empty until a deny
        // permission is granted.
        for (const auto& cmd : perm->deny) t.denied[command_key(module, cmd)].push_back(grant);
    }
    return t;
}

// For a local caller in window "main", "plugin:window|title" is allowed through the default set,
// while "plugin:window|set_title" has no key and is refused.
Verdict check(const Table& table, std::string_view command, const Caller& caller) {
    if (command.rfind("plugin:", 0) != 0) return Verdict::Application;
    std::string key(command);
    // Denials come first, so one matching deny outweighs any number of allows. A deny for some
    // other window does not stop the search here.
    if (auto d = table.denied.find(key); d != table.denied.end()) {
        for (const auto& g : d->second)
            if (admits(g, caller)) return Verdict::Refused;
    }
    auto a = table.allowed.find(key);
    // An unknown or misspelled built-in command ends here as refused, never as an application
    // command.
    if (a == table.allowed.end()) return Verdict::Refused;
    for (const auto& g : a->second)
        if (admits(g, caller)) return Verdict::Allowed;
    return Verdict::Refused;
}

}  // namespace wexa_app_lib::permissions
