// The stored team log: the written form, and reading back with each bad entry dropped alone.
#include <gtest/gtest.h>

#include <string>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/state.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"

namespace wexa_client::team_log {
namespace {

namespace json = wexa_base::json;

// Checks how a LogStore is written as JSON and how damaged JSON is read back. The reading tests
// start from one good text, change a small piece of it by plain text replacement and load the
// result as the "log" field of a TeamState. A compact count string then shows which field lost an
// entry, and direct lookups cover what the counts cannot show. The last tests cover the array
// form, rewriting into a stable text, and a stored chain that stays as it was until rebuild()
// runs.
const std::string kState = R"({"name":"Crew","topic":"","roles":{"a@x.org":"owner"},"settings":{},"bans":[],)"
                           R"("channels":{"c":{"public":true,"creator":"a@x.org"}},"groups":{}})";

// Two entries in every field, so that losing one shows its neighbour kept.
const std::string kGood =
    std::string(R"({"logs":{"t1":{"recs":{"i1":{"body":"b1","sig":"s1"},"i2":{"body":"b2","sig":"s2"}},)") +
    R"("chain":["i1"],"state":)" + kState + R"(},"t2":{"recs":{},"chain":["x"],"state":)" + kState + "}}," +
    R"("recover":{"c1":{"re_add":["a@x.org"],"drop":["a@x.org/pc"],"offender":"b@x.org","due":5,"tries":1},)"
    R"("c2":{"re_add":[],"drop":[],"offender":"b@x.org","due":6}},)"
    R"("left":{"c1":["a@x.org"],"c2":["b@x.org"]},)"
    R"("strikes":{"c1 b@x.org":2,"c2 b@x.org":3},)"
    R"("audit":{"t1":[{"ts":1,"by":"a@x.org","action":"recovered","detail":"d","conversation":"c1"},)"
    R"({"ts":2,"by":"a@x.org","action":"recovered","detail":"e","conversation":"c2"}]},)"
    R"("log_sent_roster":{"t1":"d1","t2":"d2"},)"
    R"("wanted":{"t1":9,"t2":10}})";

// Replaces the first match only. kState occurs twice in kGood, so a pattern found inside it
// changes t1 and leaves t2 whole. A pattern that is not found fails the test, so a case cannot
// pass on text that was never changed.
std::string with(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Places the log beside one pending entry, which must survive whatever happens to the log. An
// empty argument leaves the "log" key out altogether, which is a different case from an empty or
// wrong value.
team::TeamState team_state(const std::string& log) {
    const std::string text =
        R"({"pending":{"c9":{"team":"t1","ts":4}})" + (log.empty() ? "" : ",\"log\":" + log) + "}";
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return json::lenient<team::TeamState>(*v);
}

// One letter per field that holds entries, in table order, with the entry count: "l2r2e2s2a2o2w2".
std::string shape(const LogStore& s) {
    std::string out;
    auto add = [&](char c, std::size_t n) {
        // A field without entries adds nothing, so a store that lost everything gives "" and not a
        // row of zeros.
        if (n) out += c + std::to_string(n);
    };
    add('l', s.logs.size());
    add('r', s.recover.size());
    add('e', s.left.size());
    add('s', s.strikes.size());
    // Audit entries are counted as rows across teams, not as teams: both rows of kGood sit under
    // t1, so losing one gives a1 where a team count would not move.
    std::size_t rows = 0;
    for (const auto& [t, list] : s.audit) rows += list.size();
    add('a', rows);
    add('o', s.log_sent_roster.size());
    add('w', s.wanted.size());
    return out;
}

TEST(LogStore, WrittenForm) {
    LogStore s;
    s.recover["c"] = Recover{{"a@x.org"}, {"a@x.org/pc"}, "b@x.org", 5, 0, {}};
    s.audit["t"] = {AuditEntry{1, "a@x.org", "recovered", "d", ""}};
    s.logs["t"] = TeamLog{};
    // The whole text is compared, so key order matters, and so does writing empty maps and default
    // settings out in full. The empty last member of Recover must leave no key behind.
    EXPECT_EQ(
        json::write(s),
        R"({"logs":{"t":{"recs":{},"chain":[],"state":{"name":"","topic":"","roles":{},"settings":)"
        R"({"invite":"everyone","create_public":"everyone","create_private":"everyone","default_ttl":null,)"
        R"("default_channels":[],"icon":null},"bans":[],"channels":{},"groups":{}}}},)"
        R"("recover":{"c":{"re_add":["a@x.org"],"drop":["a@x.org/pc"],"offender":"b@x.org","due":5,"tries":0}},)"
        R"("left":{},"strikes":{},"audit":{"t":[{"ts":1,"by":"a@x.org","action":"recovered","detail":"d",)"
        R"("conversation":""}]},"log_sent_roster":{},"wanted":{}})");
}

// The devices an undo waits for are written only when there are some, and read back.
TEST(LogStore, RemovedDevicesOfAnUndo) {
    LogStore s;
    s.recover["c"] = Recover{{"a@x.org"}, {}, "b@x.org", 5, 0, {"a@x.org/pc"}};
    const std::string written = json::write(s);
    // The closing brace in the pattern pins "removed" as the last key of the entry.
    EXPECT_NE(written.find(R"("due":5,"tries":0,"removed":["a@x.org/pc"]})"), std::string::npos) << written;
    auto back = json::read<LogStore>(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->recover.at("c"), s.recover.at("c"));
    // An entry stored without the key loads with an empty list and is not dropped.
    EXPECT_TRUE(team_state(kGood).log.recover.at("c1").removed.empty());
}

TEST(LogStore, BadEntriesAreDroppedAlone) {
    struct Case {
        std::string log;
        std::string shape;
    };
    // What a bad value costs depends on its place. A record without "sig" goes alone, but a state
    // without "groups", or a channel with no "public" or an unknown "posting", takes its whole
    // log: l2 becomes l1. A missing "due" drops the recover entry. Numbers out of range, such as
    // 256 tries, a strike count of -1 or one of 4294967296, drop their entry and do not wrap. An
    // empty object or array still loads as a log of defaults, hence l3 with t3 added.
    const Case cases[] = {
        {kGood, "l2r2e2s2a2o2w2"},
        {"", ""},
        {R"("x")", ""},
        {"5", ""},
        {with(kGood, R"("audit":{"t1":[)", R"("audit":null,"x":{"t1":[)"), "l2r2e2s2o2w2"},
        {with(kGood, R"(,"sig":"s1")", ""), "l2r2e2s2a2o2w2"},
        {with(kGood, R"("t2":{"recs":{},"chain":["x"],"state":)" + kState + "}", R"("t2":{})"),
         "l2r2e2s2a2o2w2"},
        {with(kGood,
              R"(,"groups":{}})"
              "},\"t2\"",
              R"(})"
              "},\"t2\""),
         "l1r2e2s2a2o2w2"},
        {with(kGood, R"({"public":true,"creator")", R"({"creator")"), "l1r2e2s2a2o2w2"},
        {with(kGood, R"({"public":true,"creator")", R"({"public":true,"posting":"owners","creator")"),
         "l1r2e2s2a2o2w2"},
        {with(kGood, R"(,"due":5,"tries":1)", R"(,"due":5,"tries":256)"), "l2r1e2s2a2o2w2"},
        {with(kGood, R"(,"due":5,"tries":1)", R"(,"tries":1)"), "l2r1e2s2a2o2w2"},
        {with(kGood, R"(,"detail":"d")", ""), "l2r2e2s2a1o2w2"},
        {with(kGood, R"(:2,"c2 b@x.org")", R"(:-1,"c2 b@x.org")"), "l2r2e2s1a2o2w2"},
        {with(kGood, R"(:2,"c2 b@x.org")", R"(:4294967296,"c2 b@x.org")"), "l2r2e2s1a2o2w2"},
        {with(kGood, R"("c1":["a@x.org"])", R"("c1":[1])"), "l2r2e1s2a2o2w2"},
        {with(kGood, R"("t1":"d1")", R"("t1":1)"), "l2r2e2s2a2o1w2"},
        {with(kGood, R"("t1":9)", R"("t1":-9)"), "l2r2e2s2a2o2w1"},
        {with(kGood, R"("logs":{)", R"("logs":{"t3":[],)"), "l3r2e2s2a2o2w2"},
    };
    for (const auto& c : cases) {
        auto t = team_state(c.log);
        EXPECT_EQ(shape(t.log), c.shape) << c.log;
        EXPECT_EQ(t.pending.size(), 1u) << c.log;
    }

    // The shape counts logs, not their records, so it stays l2 here; only this lookup shows that
    // i1 went and i2 stayed.
    auto dropped_sig = team_state(with(kGood, R"(,"sig":"s1")", "")).log;
    EXPECT_EQ(dropped_sig.logs.at("t1").recs.size(), 1u);
    auto empty_log =
        team_state(with(kGood, R"("t2":{"recs":{},"chain":["x"],"state":)" + kState + "}", R"("t2":{})")).log;
    EXPECT_EQ(empty_log.logs.at("t2"), TeamLog{});
    auto no_tries = team_state(kGood).log;
    EXPECT_EQ(no_tries.recover.at("c2").tries, 0);
    // Unlike "detail", whose absence drops the row, a missing "conversation" leaves the row in
    // place with an empty value.
    auto no_conv = team_state(with(kGood, R"(,"conversation":"c1")", "")).log;
    EXPECT_EQ(no_conv.audit.at("t1")[0].conversation, "");
    // Other ChannelRules defaults.
    auto defaults = team_state(kGood).log.logs.at("t1").state.channels.at("c");
    EXPECT_EQ(defaults.posting, Allowed::everyone);
    EXPECT_FALSE(defaults.archived);
    EXPECT_TRUE(defaults.admins.empty());
}

TEST(LogStore, ArrayFormAndRewriting) {
    const auto object = team_state(kGood).log;
    auto v = json::parse(kGood);
    ASSERT_TRUE(v);
    // The array form has no keys, so position alone says which field a value belongs to. The order
    // below is the one the written form uses.
    json::Value::Array values;
    for (const char* key : {"logs", "recover", "left", "strikes", "audit", "log_sent_roster", "wanted"})
        values.push_back(*v->find(key));
    EXPECT_EQ(team_state(json::write(json::Value(values))).log, object);

    // Unknown keys go, defaults are written out, sets and maps come out sorted.
    std::string messy =
        with(kGood, R"("left":{"c1":["a@x.org"])", R"("left":{"c1":["z@x.org","a@x.org","a@x.org"])");
    messy = with(messy, R"("re_add":["a@x.org"])", R"("re_add":["a@x.org"],"extra":{"deep":1})");
    // One unknown key sits inside an entry and this one at the top level, so both depths are
    // covered.
    messy = with(messy, R"("wanted":{"t1":9,"t2":10})", R"("wanted":{"t2":10,"t1":9},"more":1)");
    const std::string written = json::write(team_state(messy).log);
    EXPECT_EQ(written.find("extra"), std::string::npos);
    EXPECT_EQ(written.find("more"), std::string::npos);
    EXPECT_NE(written.find(R"("left":{"c1":["a@x.org","z@x.org"])"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("wanted":{"t1":9,"t2":10})"), std::string::npos) << written;
    // This is c2, whose input has no "tries".
    EXPECT_NE(written.find(R"("due":6,"tries":0)"), std::string::npos) << written;
    // Written text read and written again must come out identical, so the form is already settled
    // after one pass.
    EXPECT_EQ(json::write(team_state(written).log), written);
}

TEST(LogStore, AStoredChainLoadsAsStoredUntilTheNextRebuild) {
    constexpr std::string_view kStoredTeam = "0123456789abcdef0123456789abcdef";
    auto g = testing::log_record(kStoredTeam, "", "a@x.org/pc", Op{Op::Genesis{"n", "Crew", ""}});
    TeamLog log;
    log.recs.emplace(rec_hash(g.body), g);
    // Neither the chain nor the name agrees with the one record held, so a load that quietly
    // rebuilt them would show.
    log.chain = {"missing"};
    log.state.name = "Stored";
    LogStore s;
    s.logs[std::string(kStoredTeam)] = log;
    auto back = json::read<LogStore>(json::write(s));
    ASSERT_TRUE(back);
    auto& read = back->logs.at(std::string(kStoredTeam));
    EXPECT_EQ(read.chain, std::vector<std::string>{"missing"});
    EXPECT_EQ(read.state.name, "Stored");
    // Now both are derived from the records: the genesis alone gives a chain of one hash and the
    // name "Crew".
    read.rebuild();
    EXPECT_EQ(read.chain, std::vector<std::string>{rec_hash(g.body)});
    EXPECT_EQ(read.state.name, "Crew");
}

}  // namespace
}  // namespace wexa_client::team_log
