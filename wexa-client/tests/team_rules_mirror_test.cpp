// The page's copy of the workspace rules (which controls it offers) is checked against one table of
// cases; this test holds the same table against the rules themselves, so the two cannot drift.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/log_records.hpp"
#include "wexa-client/src/records/team/log_rules.hpp"

namespace wexa_client::team_log {
namespace {

namespace json = wexa_base::json;

// Each case states only what it needs: a field left out of its "team" keeps the initialiser here,
// so a case without "role" is checked as a plain "member". Whether "enforced" was given stays
// visible, and the test reads its absence as true.
struct TeamPart {
    std::optional<bool> enforced;
    std::string role = "member";
    std::map<std::string, TeamRole> roles;
    TeamSettings settings;
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using T = TeamPart;
        return std::tuple{j::optional("enforced", &T::enforced), j::defaulted("role", &T::role),
                          j::defaulted("roles", &T::roles), j::defaulted("settings", &T::settings)};
    }
};

struct ChannelPart {
    Allowed posting = Allowed::everyone;
    bool admin = false;
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("posting", &ChannelPart::posting),
                          j::required("admin", &ChannelPart::admin)};
    }
};

// "expect" stays raw JSON because its shape depends on the action: a boolean for most, a list of
// role names for "roles".
struct Case {
    std::string name;
    bool page_only = false;
    TeamPart team;
    std::string action;
    std::string target;
    std::optional<ChannelPart> channel;
    json::Value expect;
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using C = Case;
        return std::tuple{j::required("name", &C::name),      j::defaulted("page_only", &C::page_only),
                          j::required("team", &C::team),      j::required("action", &C::action),
                          j::defaulted("target", &C::target), j::optional("channel", &C::channel),
                          j::required("expect", &C::expect)};
    }
};

struct Table {
    std::string me;
    std::vector<Case> cases;
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("me", &Table::me), j::required("cases", &Table::cases)};
    }
};

const std::string kChannel = "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1";
// The order matters: verdict() lists roles in this order and the test compares written text, so a
// case's "expect" must run owner, admin, member, guest.
const TeamRole kRoles[] = {TeamRole::owner, TeamRole::admin, TeamRole::member, TeamRole::guest};

// ASSERT macros need a void function, so a parse failure is only recorded here and an empty table
// returned. The size check at the start of the test then stops the run.
Table load() {
    std::ifstream in(std::string(WEXA_TEST_DATA) + "/team_rules.json");
    std::stringstream text;
    text << in.rdbuf();
    auto t = json::read<Table>(text.str(), 16);
    EXPECT_TRUE(t) << (t ? "" : t.error());
    return t ? std::move(t).value() : Table{};
}

// What the rules say of the case's action, in the form of its "expect".
json::Value verdict(const LogState& s, const std::string& me, const Case& k) {
    if (k.action == "invite") return json::to_value(s.can_invite(me));
    if (k.action == "create_public") return json::to_value(s.can_create(me, true));
    if (k.action == "create_private") return json::to_value(s.can_create(me, false));
    // Removal is an MLS change, judged by policing with these two predicates.
    if (k.action == "remove")
        return json::to_value(k.target != me && s.is_admin(me) && s.outranks(me, k.target));
    // authorize() yields something that tests true when it refuses the operation, hence the
    // negation to get "allowed".
    if (k.action == "ban") return json::to_value(!authorize(s, me, Op{Op::Ban{k.target, true}}));
    if (k.action == "post") return json::to_value(s.can_post(kChannel, me));
    if (k.action == "roles") {
        std::vector<std::string> given;
        for (TeamRole r : kRoles) {
            // Tries each role as if `me` were giving it to the target, and one's own role is never
            // on offer. The JSON form carries quotes, which substr drops: "admin" is 7 characters
            // written, so 5 are kept from index 1.
            if (k.target != me && !authorize(s, me, Op{Op::Role{k.target, r}}))
                given.emplace_back(json::write(r).substr(1, json::write(r).size() - 2));
        }
        return json::to_value(given);
    }
    ADD_FAILURE() << k.name << ": unknown action " << k.action;
    return {};
}

TEST(TeamRulesMirror, EveryEnforcedCaseAgreesWithTheRules) {
    Table t = load();
    ASSERT_GE(t.cases.size(), 20U);
    int checked = 0;
    for (const Case& k : t.cases) {
        // Cases marked page_only or with "enforced" false describe the page alone, so the rules
        // are not asked about them.
        if (k.page_only || !k.team.enforced.value_or(true)) continue;
        // The state is filled in directly rather than by replaying log operations, so it holds
        // just what the case gives plus fixed names.
        LogState s;
        s.name = "Design";
        s.roles = k.team.roles;
        s.settings = k.team.settings;
        if (k.channel) {
            ChannelRules c;
            c.posting = k.channel->posting;
            if (k.channel->admin) c.admins = {t.me};
            c.creator = "bob@wexa.test";
            s.channels[kChannel] = c;
            // The directory's "admin" flag is the rules' channel admin.
            EXPECT_EQ(s.channel_admin(kChannel, t.me), k.channel->admin) << k.name;
        }
        // The case's own role must be the one its roles give.
        EXPECT_EQ(json::write(s.role(t.me)), "\"" + k.team.role + "\"") << k.name;
        // Both sides are compared as written JSON, so one check serves booleans and lists alike.
        EXPECT_EQ(json::write(verdict(s, t.me, k)), json::write(k.expect)) << k.name;
        ++checked;
    }
    // Counts after the skips: 25 cases with 6 skipped would pass the size check above but fail
    // here with 19.
    EXPECT_GE(checked, 20);
}

}  // namespace
}  // namespace wexa_client::team_log
