// The rules of a team log: every refusal phrase in its order, what an allowed operation changes, the
// icon check and the settings reader.
#include <gtest/gtest.h>

#include <string>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/log_records.hpp"
#include "wexa-client/src/records/team/log_rules.hpp"

namespace wexa_client::team_log {
namespace {

namespace json = wexa_base::json;

// Runs the log's rules against a small sample workspace. Two functions share the work: authorize
// answers whether an actor may make a change, giving a refusal phrase or nothing, and apply
// carries a change out on the state. The tests call apply directly to reach a situation and then
// ask authorize about the next step, so an expectation that authorize is true means refused. The
// icon check and the lenient settings reader, which feed the same operations, are tested at the
// end.
const std::string kC1 = "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1";
// Not registered by sample(), so it serves both as an unknown channel and as a free id for a new
// one.
const std::string kC2 = "c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2";

// Pads the number with zeros to the 32 characters of a channel id, so 7 becomes 31 zeros and a 7.
// Digits alone also pass as lowercase hex.
std::string channel_id(int i) {
    std::string id = std::to_string(i);
    return std::string(32 - id.size(), '0') + id;
}

// own and own2 owners, adm and adm2 admins, gst a guest, ban banned; cha an admin of channel c1; 21
// more registered channels; a group "ops".
LogState sample() {
    LogState s;
    s.name = "Crew";
    // Accounts without an entry are plain members, as mem, mem2, cha and also gst2 are here,
    // whatever the last one's name suggests.
    s.roles = {{"own@x.org", TeamRole::owner},
               {"own2@x.org", TeamRole::owner},
               {"adm@x.org", TeamRole::admin},
               {"adm2@x.org", TeamRole::admin},
               {"gst@x.org", TeamRole::guest}};
    s.bans = {"ban@x.org"};
    ChannelRules c1;
    c1.admins = {"cha@x.org", "gst2@x.org"};
    c1.creator = "cha@x.org";
    s.channels[kC1] = c1;
    // Set on the stored copy and not on c1, because c1 is copied below for the other channels,
    // which should start without taken seats.
    s.channels[kC1].taken = {"mem2@x.org"};
    ChannelRules other = c1;
    other.admins = {"cha@x.org"};
    // One more than the 20 default channels allowed, so a list of 21 is refused for its length
    // while each id in it is known.
    for (int i = 0; i < 21; ++i) s.channels[channel_id(i)] = other;
    s.groups["ops"] = {"mem@x.org"};
    return s;
}

// The first n ids are distinct and the repeats all name channel 0: with_channels(19, 1) gives 20
// entries but 19 different channels.
TeamSettings with_channels(int n, int repeat = 0) {
    TeamSettings t;
    for (int i = 0; i < n; ++i) t.default_channels.push_back(channel_id(i));
    for (int i = 0; i < repeat; ++i) t.default_channels.push_back(channel_id(0));
    return t;
}

// Takes Bytes by value so that a braced list of bytes can be passed directly.
std::string b64_of(wexa_base::Bytes b) {
    return wexa_base::b64(b);
}

// Only the three leading marker bytes are set and the rest stays zero. n must be at least 3, as
// those bytes are written without a check.
wexa_base::Bytes jpeg(std::size_t n) {
    wexa_base::Bytes b(n, 0);
    b[0] = 0xFF;
    b[1] = 0xD8;
    b[2] = 0xFF;
    return b;
}

// A banned account governs nothing, whatever role and seats the log still gives her; she may not
// unban herself either, and once unbanned she acts again.
TEST(LogRules, ABannedAccountGovernsNothing) {
    LogState s = sample();
    apply(s, "own@x.org", Op{Op::Ban{"own2@x.org", true}});
    apply(s, "own@x.org", Op{Op::Ban{"cha@x.org", true}});
    // Six kinds of change, all answered with the same phrase, so the ban outweighs the owner role
    // she still has in the state.
    const Op ops[] = {
        Op{Op::Ban{"mem@x.org", true}},
        Op{Op::Set{.name = "Mine"}},
        Op{Op::Role{"adm@x.org", TeamRole::member}},
        Op{Op::Transfer{"adm@x.org"}},
        Op{Op::Channel{.id = kC2, .created = true}},
        Op{Op::Group{"ops", {}}},
    };
    for (const auto& op : ops) EXPECT_EQ(authorize(s, "own2@x.org", op), "a change by a banned account");
    EXPECT_EQ(authorize(s, "own2@x.org", Op{Op::Ban{"own2@x.org", false}}), "a change by a banned account");
    EXPECT_EQ(authorize(s, "cha@x.org", Op{Op::Channel{.id = kC1, .archived = true}}),
              "a change by a banned account");
    // Lifting the ban is enough: her role was kept all along, so nothing has to be granted again.
    apply(s, "own@x.org", Op{Op::Ban{"own2@x.org", false}});
    EXPECT_FALSE(authorize(s, "own2@x.org", Op{Op::Set{.name = "Mine"}}));
}

// A seat someone took is given back only by one who outranks its holder, also after being made a guest
// by someone; a seat its holder dropped is any channel admin's to give again.
TEST(LogRules, ATakenSeatComesBackOnlyFromAbove) {
    LogState s = sample();
    const std::string chan = kC1;
    // The result is the refusal, if there is one: EXPECT_TRUE on it means the seat may not be
    // given, EXPECT_FALSE that it may.
    const auto give = [&](const char* by, const char* to) {
        return authorize(s, by, Op{Op::ChannelAdmin{chan, to, true}});
    };
    apply(s, "cha@x.org", Op{Op::ChannelAdmin{chan, "mem@x.org", true}});
    // adm takes the seat from mem, which marks it as taken. cha and mem are both plain members, so
    // cha does not outrank mem and is refused below, while adm is not.
    apply(s, "adm@x.org", Op{Op::ChannelAdmin{chan, "mem@x.org", false}});
    EXPECT_TRUE(give("cha@x.org", "mem@x.org"));
    EXPECT_FALSE(give("adm@x.org", "mem@x.org"));
    apply(s, "adm@x.org", Op{Op::ChannelAdmin{chan, "mem@x.org", true}});
    // Giving the seat back from above clears the mark, so the seat's history starts afresh.
    EXPECT_FALSE(s.channels.at(chan).taken.contains("mem@x.org"));
    // mem drops the seat herself. That leaves no mark, so an equal such as cha may give it again.
    apply(s, "mem@x.org", Op{Op::ChannelAdmin{chan, "mem@x.org", false}});
    EXPECT_FALSE(give("cha@x.org", "mem@x.org"));
    apply(s, "cha@x.org", Op{Op::ChannelAdmin{chan, "mem@x.org", true}});
    // Becoming a guest costs mem the seat and marks it taken. The return to member in the next
    // step does not clear the mark, otherwise cha could undo what adm did.
    apply(s, "adm@x.org", Op{Op::Role{"mem@x.org", TeamRole::guest}});
    apply(s, "adm@x.org", Op{Op::Role{"mem@x.org", TeamRole::member}});
    EXPECT_TRUE(give("cha@x.org", "mem@x.org"));
    // The record as stored: the field is written only while someone's seat is taken.
    LogState fresh = sample();
    // sample() already has mem2's seat taken in this channel, so it must be emptied before the
    // field can be missing from the text.
    fresh.channels.at(chan).taken.clear();
    EXPECT_EQ(json::write(fresh).find("taken"), std::string::npos);
    // s still carries taken seats at this point, so the round trip covers the field when it is
    // present too.
    auto back = json::read<LogState>(json::write(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(LogRules, EveryRefusalInItsOrder) {
    struct Case {
        const char* actor;
        Op op;
        // Empty means the operation is allowed.
        std::optional<std::string_view> refusal;
    };
    TeamSettings bad_icon, zero_ttl, long_ttl, max_ttl;
    bad_icon.icon = "not base64!";
    // Zero is not a way to say no timer; an unset value is. The longest timer itself is allowed
    // and one more is not.
    zero_ttl.default_ttl = 0;
    long_ttl.default_ttl = kMaxDefaultTtl + 1;
    max_ttl.default_ttl = kMaxDefaultTtl;
    std::vector<std::string> members2000, members2001;
    for (int i = 0; i < 2001; ++i) members2001.push_back("u" + std::to_string(i) + "@x.org");
    // Drops the last of 2001 names, giving one list exactly at the member limit and one just past
    // it.
    members2000.assign(members2001.begin(), members2001.end() - 1);
    // The right length for a channel id, so the uppercase letters alone make it invalid.
    const std::string upper(32, 'A');
    // 40 + 1 + 39 = 80 characters, a length the table allows for a name of plain letters, so the
    // tab is what gets it refused.
    const std::string tabbed = std::string(40, 'a') + "\t" + std::string(39, 'a');

    const Case cases[] = {
        {"own@x.org", Op{Op::Genesis{"n", "X", ""}}, "a second genesis"},
        {"mem@x.org", Op{Op::Role{"Bob@Example.org", TeamRole::admin}}, "an invalid account"},
        {"adm@x.org", Op{Op::Role{" bob@x.org", TeamRole::guest}}, "an invalid account"},
        {"mem@x.org", Op{Op::Role{"bob@x.org", TeamRole::guest}}, "a role change (admins only)"},
        {"own@x.org", Op{Op::Role{"own@x.org", TeamRole::owner}},
         "an owner dropping their own role (transfer ownership instead)"},
        {"own@x.org", Op{Op::Role{"own@x.org", TeamRole::member}},
         "an owner dropping their own role (transfer ownership instead)"},
        {"adm@x.org", Op{Op::Role{"mem@x.org", TeamRole::owner}}, "making an owner (owners only)"},
        {"adm@x.org", Op{Op::Role{"adm2@x.org", TeamRole::member}},
         "changing the role of someone at or above their own"},
        {"adm@x.org", Op{Op::Role{"mem@x.org", TeamRole::admin}}, "granting a role at or above their own"},
        {"adm@x.org", Op{Op::Role{"mem@x.org", TeamRole::guest}}, std::nullopt},
        {"adm@x.org", Op{Op::Role{"adm@x.org", TeamRole::member}}, std::nullopt},
        {"own@x.org", Op{Op::Role{"own2@x.org", TeamRole::member}}, std::nullopt},
        {"own@x.org", Op{Op::Transfer{"own@x.org"}}, "an invalid ownership transfer"},
        {"own@x.org", Op{Op::Transfer{"Mem@x.org"}}, "an invalid ownership transfer"},
        {"adm@x.org", Op{Op::Transfer{"mem@x.org"}}, "an ownership transfer (owners only)"},
        {"own@x.org", Op{Op::Transfer{"ban@x.org"}}, "transferring ownership to a banned account"},
        {"mem@x.org", Op{Op::Set{}}, "a workspace settings change (admins only)"},
        {"adm@x.org", Op{Op::Set{.name = "   "}}, "an invalid name"},
        {"adm@x.org", Op{Op::Set{.name = tabbed}}, "an invalid name"},
        {"adm@x.org", Op{Op::Set{.name = std::string(80, 'a')}}, std::nullopt},
        {"adm@x.org", Op{Op::Set{.topic = std::string(251, 'a')}}, "an invalid description"},
        {"adm@x.org", Op{Op::Set{.topic = std::string(250, 'a')}}, std::nullopt},
        {"adm@x.org", Op{Op::Set{.topic = ""}}, std::nullopt},
        {"adm@x.org", Op{Op::Set{.settings = with_channels(21)}}, "invalid default channels"},
        {"adm@x.org", Op{Op::Set{.settings = with_channels(19, 1)}}, std::nullopt},
        {"adm@x.org", Op{Op::Set{.settings = with_channels(20)}}, std::nullopt},
        {"adm@x.org", Op{Op::Set{.settings = TeamSettings{.default_channels = {kC2}}}},
         "invalid default channels"},
        {"adm@x.org", Op{Op::Set{.settings = bad_icon}}, "an invalid icon"},
        {"adm@x.org", Op{Op::Set{.settings = zero_ttl}}, "an invalid timer"},
        {"adm@x.org", Op{Op::Set{.settings = long_ttl}}, "an invalid timer"},
        {"adm@x.org", Op{Op::Set{.settings = max_ttl}}, std::nullopt},
        {"adm@x.org", Op{Op::Ban{"adm@x.org", true}}, "an invalid ban"},
        {"adm@x.org", Op{Op::Ban{"Mem@x.org", true}}, "an invalid ban"},
        {"mem@x.org", Op{Op::Ban{"gst@x.org", true}}, "a ban (admins only)"},
        {"adm@x.org", Op{Op::Ban{"own@x.org", true}}, "banning someone at or above their own role"},
        {"adm@x.org", Op{Op::Ban{"own@x.org", false}}, "unbanning someone at or above their own role"},
        {"adm@x.org", Op{Op::Ban{"mem@x.org", false}}, std::nullopt},
        {"adm@x.org", Op{Op::Channel{.id = upper, .created = true}}, "an invalid channel"},
        {"adm@x.org", Op{Op::Channel{.id = kC1, .created = true}}, "registering a channel twice"},
        {"mem@x.org", Op{Op::Channel{.id = kC1, .archived = true}},
         "a channel settings change (channel or workspace admins only)"},
        {"cha@x.org", Op{Op::Channel{.id = kC1}}, std::nullopt},
        {"adm@x.org", Op{Op::Channel{.id = kC2}}, "changing an unknown channel"},
        {"gst@x.org", Op{Op::Channel{.id = kC2, .created = true}}, "creating a channel without permission"},
        {"mem@x.org", Op{Op::Channel{.id = kC2, .created = true}}, std::nullopt},
        {"adm@x.org", Op{Op::ChannelAdmin{kC2, "mem@x.org", true}}, "an invalid channel admin change"},
        {"adm@x.org", Op{Op::ChannelAdmin{kC1, "Mem@x.org", true}}, "an invalid channel admin change"},
        {"mem@x.org", Op{Op::ChannelAdmin{kC1, "mem@x.org", true}},
         "a channel admin change (channel or workspace admins only)"},
        {"cha@x.org", Op{Op::ChannelAdmin{kC1, "gst@x.org", true}}, "making a guest a channel admin"},
        {"cha@x.org", Op{Op::ChannelAdmin{kC1, "gst@x.org", false}}, "making a guest a channel admin"},
        {"cha@x.org", Op{Op::ChannelAdmin{kC1, "mem@x.org", true}}, std::nullopt},
        // Taking a seat needs outranking its holder, but one's own seat is always one's to drop.
        {"cha@x.org", Op{Op::ChannelAdmin{kC1, "mem@x.org", false}},
         "removing a channel admin at or above their own role"},
        {"cha@x.org", Op{Op::ChannelAdmin{kC1, "adm@x.org", false}},
         "removing a channel admin at or above their own role"},
        {"adm@x.org", Op{Op::ChannelAdmin{kC1, "adm2@x.org", false}},
         "removing a channel admin at or above their own role"},
        {"adm@x.org", Op{Op::ChannelAdmin{kC1, "own@x.org", false}},
         "removing a channel admin at or above their own role"},
        {"cha@x.org", Op{Op::ChannelAdmin{kC1, "cha@x.org", false}}, std::nullopt},
        {"cha@x.org", Op{Op::ChannelAdmin{kC1, "mem2@x.org", true}},
         "giving back a taken channel admin seat to someone at or above their own role"},
        {"adm@x.org", Op{Op::ChannelAdmin{kC1, "mem2@x.org", true}}, std::nullopt},
        {"adm@x.org", Op{Op::ChannelAdmin{kC1, "cha@x.org", false}}, std::nullopt},
        {"own@x.org", Op{Op::ChannelAdmin{kC1, "adm@x.org", false}}, std::nullopt},
        {"adm@x.org", Op{Op::Group{"Design", {"mem@x.org"}}}, "an invalid user group"},
        {"adm@x.org", Op{Op::Group{std::string(33, 'a'), {"mem@x.org"}}}, "an invalid user group"},
        {"adm@x.org", Op{Op::Group{std::string(32, 'a'), {"mem@x.org"}}}, std::nullopt},
        {"adm@x.org", Op{Op::Group{"ops", members2001}}, "an invalid user group"},
        {"adm@x.org", Op{Op::Group{"ops", members2000}}, std::nullopt},
        {"adm@x.org", Op{Op::Group{"ops", {"mem@x.org", "Bob@x.org"}}}, "an invalid user group member"},
        {"mem@x.org", Op{Op::Group{"ops", {}}}, "a user group change (admins only)"},
    };
    // One constant state serves all rows: nothing is applied between them, so their order in the
    // table has no effect on the results.
    const LogState s = sample();
    std::set<std::string_view> seen;
    for (const auto& c : cases) {
        auto got = authorize(s, c.actor, c.op);
        // The operation is cut to 200 characters because the rows with 2000 members would flood a
        // failure message.
        EXPECT_EQ(got, c.refusal) << c.actor << " " << json::write(c.op).substr(0, 200);
        if (got) seen.insert(*got);
    }

    LogState full = s;
    // 199 groups and the sample's "ops" make 200, exactly the limit.
    for (int i = 0; i < 199; ++i) full.groups["g" + std::to_string(i)] = {"mem@x.org"};
    ASSERT_EQ(full.groups.size(), kMaxGroups);
    EXPECT_EQ(authorize(full, "adm@x.org", Op{Op::Group{"new", {"mem@x.org"}}}), "too many user groups");
    seen.insert("too many user groups");
    // A full state stops new names only; replacing the members of an existing group does not raise
    // the count.
    EXPECT_EQ(authorize(full, "adm@x.org", Op{Op::Group{"g5", {"adm@x.org"}}}), std::nullopt);
    EXPECT_EQ(authorize(full, "adm@x.org", Op{Op::Group{"g5", {}}}), std::nullopt);
    // An empty member list means removal, so it is allowed even for an unknown name in a full
    // state: no group would be added.
    EXPECT_EQ(authorize(full, "adm@x.org", Op{Op::Group{"new", {}}}), std::nullopt);
    // 33 different phrases from the table and the group limit make 34. The phrase for banned
    // accounts has its own test and is not counted. A new refusal needs a row above and a higher
    // number here.
    EXPECT_EQ(seen.size(), 34u);
}

TEST(LogRules, ApplyingRolesTransfersAndBans) {
    LogState s = sample();
    apply(s, "adm@x.org", Op{Op::Role{"adm@x.org", TeamRole::member}});
    // Member is the default role and is stored as no entry, so becoming one erases the entry
    // instead of writing it.
    EXPECT_FALSE(s.roles.contains("adm@x.org"));
    EXPECT_EQ(s.role("adm@x.org"), TeamRole::member);

    // A demoted channel admin leaves every channel's admins.
    apply(s, "own@x.org", Op{Op::Role{"cha@x.org", TeamRole::guest}});
    for (const auto& [id, rules] : s.channels)
        EXPECT_FALSE(std::count(rules.admins.begin(), rules.admins.end(), "cha@x.org")) << id;
    // Only the demoted account goes; the other admin of the channel keeps the seat.
    EXPECT_EQ(s.channels[kC1].admins, std::vector<std::string>{"gst2@x.org"});

    // The ban is put straight into the state. authorize would refuse this transfer, but apply does
    // not ask it: it carries the transfer out and lifts the ban, so no new owner is left banned.
    s.bans.insert("mem@x.org");
    apply(s, "own@x.org", Op{Op::Transfer{"mem@x.org"}});
    EXPECT_EQ(s.role("mem@x.org"), TeamRole::owner);
    // The former owner steps down to admin, not to plain member.
    EXPECT_EQ(s.role("own@x.org"), TeamRole::admin);
    EXPECT_FALSE(s.bans.contains("mem@x.org"));

    apply(s, "adm2@x.org", Op{Op::Ban{"x@x.org", true}});
    EXPECT_TRUE(s.bans.contains("x@x.org"));
    apply(s, "adm2@x.org", Op{Op::Ban{"x@x.org", false}});
    EXPECT_FALSE(s.bans.contains("x@x.org"));
}

TEST(LogRules, ApplyingChannelsAndGroups) {
    LogState s = sample();
    // Creation starts from fixed defaults: archived is ignored even though it is set here, and the
    // unset public field gives a public channel. The actor becomes creator and first admin.
    apply(s, "mem@x.org", Op{Op::Channel{.id = kC2, .created = true, .archived = true}});
    const ChannelRules& c2 = s.channels.at(kC2);
    EXPECT_TRUE(c2.public_);
    EXPECT_FALSE(c2.archived);
    EXPECT_EQ(c2.posting, Allowed::everyone);
    EXPECT_EQ(c2.admins, std::vector<std::string>{"mem@x.org"});
    EXPECT_EQ(c2.creator, "mem@x.org");
    // Posting for everyone includes guests.
    EXPECT_TRUE(s.can_post(kC2, "gst@x.org"));

    const LogState before = s;
    apply(s, "cha@x.org", Op{Op::Channel{.id = kC1}});
    // With each optional field unset, the operation is allowed but changes nothing, so null means
    // keep and not reset.
    EXPECT_EQ(s, before);
    apply(s, "cha@x.org", Op{Op::Channel{.id = kC1, .public_ = false, .posting = Allowed::admins}});
    EXPECT_FALSE(s.channels[kC1].public_);
    EXPECT_EQ(s.channels[kC1].posting, Allowed::admins);
    // Once posting is for admins, a plain member is shut out. gst2 may post through a seat in this
    // channel, and adm through the workspace role without any seat.
    EXPECT_FALSE(s.can_post(kC1, "mem@x.org"));
    EXPECT_TRUE(s.can_post(kC1, "gst2@x.org"));
    EXPECT_TRUE(s.can_post(kC1, "adm@x.org"));

    // Made again, an admin moves to the end.
    apply(s, "cha@x.org", Op{Op::ChannelAdmin{kC1, "cha@x.org", true}});
    // The list was cha, gst2. Giving cha the seat again removes the old entry and appends a new
    // one, so no name appears twice.
    EXPECT_EQ(s.channels[kC1].admins, (std::vector<std::string>{"gst2@x.org", "cha@x.org"}));
    apply(s, "cha@x.org", Op{Op::ChannelAdmin{kC1, "gst2@x.org", false}});
    EXPECT_EQ(s.channels[kC1].admins, std::vector<std::string>{"cha@x.org"});

    apply(s, "adm@x.org", Op{Op::Group{"design", {"b@x.org", "a@x.org", "b@x.org"}}});
    // Members are stored sorted and without repeats: b, a, b becomes a, b. Equal groups then
    // compare equal whatever order they were sent in.
    EXPECT_EQ(s.groups["design"], (std::vector<std::string>{"a@x.org", "b@x.org"}));
    apply(s, "adm@x.org", Op{Op::Group{"design", {}}});
    // An empty list removes the group itself instead of keeping an empty one.
    EXPECT_FALSE(s.groups.contains("design"));

    TeamSettings t;
    t.icon = "x";
    apply(s, "adm@x.org", Op{Op::Set{.name = "New", .settings = t}});
    // The name is unset here and so stays "New", but settings are replaced as a whole: a default
    // TeamSettings wipes the icon. To change one setting, a caller has to send the others along.
    apply(s, "adm@x.org", Op{Op::Set{.settings = TeamSettings{}}});
    EXPECT_EQ(s.name, "New");
    EXPECT_FALSE(s.settings.icon);
}

TEST(LogRules, Icons) {
    wexa_base::Bytes gif{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0};
    // Shares the RIFF container mark with WebP, so the check has to look at the four letters at
    // offset 8 as well.
    wexa_base::Bytes riff{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
    wexa_base::Bytes webp{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    wexa_base::Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    struct Case {
        std::string text;
        bool ok;
    };
    // The size limit counts decoded bytes, not base64 characters, which are about a third more.
    // Two bytes are too few for the JPEG marker and three are enough, as only the leading bytes
    // are looked at.
    const Case cases[] = {
        {b64_of({0xFF, 0xD8}), false},
        {b64_of(jpeg(3)), true},
        {b64_of(jpeg(kMaxIconBytes)), true},
        {b64_of(jpeg(kMaxIconBytes + 1)), false},
        {b64_of(gif), false},
        {b64_of(riff), false},
        {b64_of(webp), true},
        {b64_of(png), true},
        {"this is not base64", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(icon_ok(c.text), c.ok) << c.text.substr(0, 40);
}

TEST(LogRules, SettingsReadFieldByField) {
    auto s =
        json::read<TeamSettings>(R"({"invite":"owners","create_public":"admins","default_ttl":-1,"x":1})");
    ASSERT_TRUE(s);
    // "owners" is not a value this setting knows, so it falls back to everyone, and the negative
    // timer below becomes unset. The valid field between them is kept and the unknown "x" ignored.
    EXPECT_EQ(s->invite, Allowed::everyone);
    EXPECT_EQ(s->create_public, Allowed::admins);
    EXPECT_FALSE(s->default_ttl);
    auto dup = json::read<TeamSettings>(R"({"invite":"admins","invite":"admins"})");
    // Leniency covers bad values, not a repeated field: this fails even though both values are the
    // same.
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("duplicate field `invite`"), std::string::npos) << dup.error();
    EXPECT_FALSE(json::read<TeamSettings>("5"));
    auto pos = json::read<TeamSettings>(R"(["admins","admins"])");
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->create_public, Allowed::admins);
    // A positional list may stop early; the settings after its last element take their defaults.
    EXPECT_EQ(pos->create_private, Allowed::everyone);
    EXPECT_TRUE(pos->default_channels.empty());
    EXPECT_EQ(
        json::write(TeamSettings{}),
        R"({"invite":"everyone","create_public":"everyone","create_private":"everyone","default_ttl":null,)"
        R"("default_channels":[],"icon":null})");
    // Inside an operation the same reader: a bad field falls back, the operation still reads.
    auto op = json::read<Op>(R"({"op":"set","settings":{"invite":7}})");
    ASSERT_TRUE(op);
    // The settings are present with default values, which differs from leaving them out: applied,
    // this operation would reset the workspace's settings.
    EXPECT_EQ(std::get<Op::Set>(op->value).settings, TeamSettings{});
}

}  // namespace
}  // namespace wexa_client::team_log
