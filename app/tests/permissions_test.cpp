/*
 * Pins down the permission table that build() produces and the verdicts check() draws from it. A
 * command key such as "plugin:window|title" is looked up together with a Caller, which carries a
 * context and labels, and the answer is Allowed, Refused or Application. The manifests in the
 * table list the permissions that exist, while the allowed map holds the grants in force. The
 * exact counts mean that a change to the permission set has to be matched here.
 */
#include "app/src/webview/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace wexa_app_lib::permissions {
namespace {

// Built on first use and shared by the tests, which only read it. The lambda lets the result of
// build() be checked before its value is moved out.
const Table& table() {
    static const Table t = [] {
        auto r = build();
        EXPECT_TRUE(r.ok());
        return std::move(r).value();
    }();
    return t;
}

Caller main_window() {
    return {Context::Local, "main", "main"};
}

// The counts fit together: plugin:dialog|message has 3 grants, which leaves 40 for the other 40
// keys, 43 in all. The three are equal because allow-ask, allow-confirm and allow-message each
// allow the same command.
TEST(Permissions, AllowListHoldsExactlyTheFortyOneKeysWithUniformGrants) {
    const auto& t = table();
    std::set<std::string> keys;
    std::size_t grants = 0;
    for (const auto& [key, list] : t.allowed) {
        keys.insert(key);
        grants += list.size();
        for (const auto& g : list) {
            EXPECT_EQ(g.context, Context::Local) << key;
            EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
            EXPECT_TRUE(g.webviews.empty()) << key;
            EXPECT_FALSE(g.scope.has_value()) << key;
        }
    }
    EXPECT_EQ(keys.size(), 41u);
    EXPECT_EQ(grants, 43u);
    const auto& dialog = t.allowed.at("plugin:dialog|message");
    ASSERT_EQ(dialog.size(), 3u);
    EXPECT_EQ(dialog[0], dialog[1]);
    EXPECT_EQ(dialog[1], dialog[2]);
    for (const char* k :
         {"plugin:app|version", "plugin:app|name", "plugin:app|shell_version", "plugin:event|listen",
          "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
          "plugin:window|internal_toggle_maximize", "plugin:window|scene_identifier"})
        EXPECT_TRUE(keys.contains(k)) << k;
    std::size_t window_keys = 0;
    // Adds a bool, so the sum is the number of keys with this prefix.
    for (const auto& k : keys) window_keys += k.starts_with("plugin:window|");
    EXPECT_EQ(window_keys, 28u);
    EXPECT_TRUE(t.denied.empty());
    EXPECT_TRUE(t.command_scopes.empty());
    EXPECT_TRUE(t.global_scopes.empty());
    EXPECT_FALSE(t.app_manifest);
}

TEST(Permissions, WindowPatternMatchesTheWholeLabelOnly) {
    const auto& t = table();
    EXPECT_EQ(check(t, "plugin:window|title", main_window()), Verdict::Allowed);
    // The labels rule out a match by prefix ("main2"), by partial text ("mai") or without regard
    // to case ("Main"), and an empty label matches nothing.
    for (const char* label : {"main2", "Main", "mai", ""})
        EXPECT_EQ(check(t, "plugin:window|title", Caller{Context::Local, label, label}), Verdict::Refused)
            << label;
    // A remote page in the main window gets nothing either.
    EXPECT_EQ(check(t, "plugin:window|title", Caller{Context::Remote, "main", "main"}), Verdict::Refused);
}

TEST(Permissions, CommandsOutsideTheCapabilityAreRefused) {
    const auto& t = table();
    EXPECT_EQ(check(t, "plugin:dialog|message", main_window()), Verdict::Allowed);
    // Having one command of a plugin allowed does not open the rest: dialog|message passes while
    // dialog|open is refused. A plugin nobody has heard of is refused in the same way.
    for (const char* cmd :
         {"plugin:dialog|open", "plugin:dialog|save", "plugin:app|exit", "plugin:app|app_hide",
          "plugin:window|close", "plugin:window|set_title", "plugin:webview|get_all_webviews",
          "plugin:path|resolve_directory", "plugin:notification|notify", "plugin:opener|open_url",
          "plugin:updater|check", "plugin:nosuch|thing"})
        EXPECT_EQ(check(t, cmd, main_window()), Verdict::Refused) << cmd;
}

TEST(Permissions, ApplicationCommandsAreDispatchedWhateverTheTableHolds) {
    // A name without the "plugin:" form gets the Application verdict even from a remote caller
    // with an empty table, so that verdict says nothing about who is calling.
    Table empty;
    for (const Table* t : std::vector<const Table*>{&table(), &empty}) {
        EXPECT_EQ(check(*t, "status", main_window()), Verdict::Application);
        EXPECT_EQ(check(*t, "send_message", Caller{Context::Remote, "other", ""}), Verdict::Application);
    }
}

TEST(Permissions, ManifestsFollowTheNamingRule) {
    const auto& t = table();
    EXPECT_EQ(t.manifests.size(), 14u);
    std::size_t count = 0;
    for (const auto& [module, m] : t.manifests) {
        count += m.permissions.size();
        EXPECT_EQ(m.default_set.identifier, "default");
        for (const auto& member : m.default_set.members) {
            if (module == "core")
                EXPECT_TRUE(t.manifests.contains(member.substr(0, member.rfind(':')))) << member;
            else
                EXPECT_TRUE(m.permissions.contains(member)) << module << " " << member;
        }
    }
    EXPECT_EQ(count, 389u);
    const auto& window = t.manifests.at("core:window").permissions;
    // Identifiers are written with hyphens and commands with underscores, so allow-get-all-windows
    // covers get_all_windows.
    EXPECT_EQ(window.at("allow-get-all-windows").allow, std::vector<std::string>{"get_all_windows"});
    EXPECT_EQ(window.at("deny-get-all-windows").deny, std::vector<std::string>{"get_all_windows"});
    EXPECT_EQ(t.manifests.at("core:window").default_set.members.size(), 28u);
    const auto& dialog = t.manifests.at("dialog").permissions;
    for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
        EXPECT_EQ(dialog.at(id).allow, std::vector<std::string>{"message"}) << id;
    for (const char* id : {"deny-ask", "deny-confirm"})
        EXPECT_EQ(dialog.at(id).deny, std::vector<std::string>{"message"}) << id;
}

TEST(Permissions, OpenerDefaultUrlsCarryAScopeButGrantNothing) {
    const auto& t = table();
    const auto& p = t.manifests.at("opener").permissions.at("allow-default-urls");
    // This permission holds URL patterns but no command, so having it does not make open_url
    // callable.
    EXPECT_TRUE(p.allow.empty());
    ASSERT_TRUE(p.scope.allow.has_value());
    EXPECT_FALSE(p.scope.deny.has_value());
    std::vector<nlohmann::json> want;
    for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) want.push_back({{"url", u}});
    EXPECT_EQ(*p.scope.allow, want);
    EXPECT_EQ(check(t, "plugin:opener|open_url", main_window()), Verdict::Refused);
}

TEST(Permissions, LabelPatterns) {
    EXPECT_EQ(label_matches("main", "main"), true);
    EXPECT_EQ(label_matches("main*", "main2"), true);
    EXPECT_EQ(label_matches("m?in", "main"), true);
    EXPECT_EQ(label_matches("[mn]ain", "nain"), true);
    EXPECT_EQ(label_matches("[!m]ain", "main"), false);
    EXPECT_EQ(label_matches("main", "main2"), false);
    // An unclosed bracket is not a valid pattern, and the answer is nullopt, distinct from a plain
    // mismatch.
    EXPECT_EQ(label_matches("[main", "main"), std::nullopt);
}

TEST(Permissions, CommandKeys) {
    // The leading "core:" is dropped from the key, while a plugin such as dialog keeps its name
    // whole.
    EXPECT_EQ(command_key("core:window", "title"), "plugin:window|title");
    EXPECT_EQ(command_key("dialog", "message"), "plugin:dialog|message");
}

}  // namespace
}  // namespace wexa_app_lib::permissions
