#include "wexa-client/src/state/journal.hpp"
#include "wexa-client/src/state/journal_sections.hpp"
#include "wexa-client/src/state/saved.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/provider.hpp"

namespace {

namespace json = wexa_base::json;
using namespace wexa_client;
using namespace wexa_client::testing;
using wexa_base::Bytes;

std::uint32_t length_field(wexa_base::ByteView p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string json_of(const Inner& inner) {
    auto plain = encode_state(inner);
    EXPECT_TRUE(plain);
    return std::string(wexa_base::as_text(plain->view().subspan(4, length_field(*plain))));
}

Bytes snapshot_of(const Inner& in) {
    return in.device.export_state().value();
}

Bytes frame(std::string_view text, wexa_base::ByteView snapshot) {
    Bytes plain;
    wexa_base::put_u32be(plain, static_cast<std::uint32_t>(text.size()));
    wexa_base::append(plain, text);
    wexa_base::append(plain, snapshot);
    return plain;
}

Result<Restored> open_plain(wexa_base::ByteView plain, const fs::path& dir) {
    WEXA_TRY(Decoded d, decode_state(plain));
    return restore_state(std::move(d.saved), d.snapshot, vault::Vault(dir, kVaultKey));
}

std::string open_error(std::string_view text, const Bytes& snapshot, const fs::path& dir) {
    auto r = open_plain(frame(text, snapshot), dir);
    return r ? std::string("(opened)") : r.error().to_string();
}

// The JSON with one top-level member replaced, added (value given) or removed (no value).
std::string with_key(const std::string& text, const std::string& key, std::optional<std::string> value) {
    json::Value v = json::parse(text).value();
    auto& members = v.as_object();
    std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
    if (value) members.push_back({key, json::parse(*value).value()});
    std::string out = "{";
    for (const auto& m : members) {
        if (out.size() > 1) out += ",";
        json::append_string(out, m.key);
        json::Writer w;
        w.value(m.value);
        out += ":" + w.text();
    }
    return out + "}";
}

Message text_message(std::string id, std::uint64_t ts) {
    Message m;
    m.id = std::move(id);
    m.from = "bob@example.org";
    m.body = "hello";
    m.ts = ts;
    return m;
}

// One of everything, so a round trip shows each member coming back.
void fill(Inner& in) {
    in.attestation = {"{\"v\":1}", "k1", "c2ln"};
    in.home_keys["example.org"] = {"example.org", {{"k1", "a2V5"}}};
    in.contacts["bob@example.org"] = {"bob@example.org", {{"bob@example.org/p", {"bWxz", 5, "bmV3"}}}, true};
    ConversationInfo c;
    c.id = "c1";
    c.title = "Bob";
    c.members = {"alice@example.org", "bob@example.org"};
    c.last_ts = 9;
    in.conversations["c1"] = c;
    in.messages["c1"] = {text_message("m1", 1), text_message("m2", 2)};
    in.endpoints = net::Endpoints::assemble(
        "https://api.example.org", {{"z.example", "https://z.example"}, {"a.example", "https://a.example"}});
    in.kt.monitor_next = 4;
    in.kt.known = {"k2", "k1"};
    in.kt.head = wexa_kt::TreeHead{3, "cm9vdA=="};
    in.sealed.current["c1"] = {2, "aGFzaA=="};
    in.sealed.registered = "cmVn";
    in.link.jobs.push_back({"alice@example.org/new", "cHVi", "l1", {"c1"}, 1, false});
    in.link.offer = link::Offer{"l1", "c2Vj", "cHVi", 600, link::Pending{"d", "123456", "cHVi", "YXV0aA=="}};
    in.backup.phrase = backup::RecoveryPhrase{{"one", "two"}};
    in.backup.announced = {"c1"};
    in.backup.rejoins.push_back({"c1", in.attestation, "c2ln", 2});
    in.rich.saved["m1"] = {"c1", "Bob", 3, text_message("m1", 1)};
    in.rich.gaps["c1"] = 2;
    in.rich.blob_expiries = {{"b1", 10}};
    in.rich.receipts.pending_read["c1"] = {"m1"};
    in.rich.profile.from_home = "aW1n";
    outbox::OutboxItem item;
    item.id = "0123456789abcdef";
    item.conversation = "c1";
    item.created = 1;
    item.text = "queued";
    item.rich = outbox::OutRich{"root", {"bob@example.org"}, std::nullopt};
    in.rich.outbox.push_back(item);
    outbox::OutboxItem upload = item;
    upload.text.reset();
    upload.rich.reset();
    upload.upload = outbox::PendingUpload{.tmp = "t",
                                          .key = "k",
                                          .digest = "d",
                                          .ct = 1,
                                          .name = "n",
                                          .mime = "image/png",
                                          .size = 2,
                                          .w = 3,
                                          .blob = std::pair{"b", 4}};
    in.rich.outbox.push_back(upload);
    in.ws.prefs.enabled = true;
    in.ws.prefs.default_channel = workspace::NotifyLevel::none;
    in.ws.prefs.dnd = workspace::Dnd{60, 120, {"bob@example.org"}};
    in.ws.prefs.systems["bot@example.org"] = {1, "Bot", false};
    in.ws.trees["c1"] = {5, "host", "bot@example.org/x", {}};
    in.teams.pending["ch"] = {"t1", 8};
    in.teams.jobs.push_back({"t1", "ch", "bob@example.org", 9, 1});
    in.teams.people.my_presence = team_people::Presence::away;
    in.teams.people.share_presence = false;
    in.teams.people.presence["t1"]["bob@example.org"] = {team_people::Presence::dnd, 7};
    in.teams.log.strikes["t1"] = 2;
    in.teams.later.reminders["r"] =
        later::Reminder{.id = "r", .conversation = "c1", .message = "m", .at = 1, .updated = 2};
}

TEST(SavedState, LayoutKeyOrderAndSortedHomes) {
    TempDir dir;
    Inner in = make_inner(dir.path);
    fill(in);
    auto plain = encode_state(in);
    ASSERT_TRUE(plain);
    const std::uint32_t n = length_field(*plain);
    const std::string text(wexa_base::as_text(plain->view().subspan(4, n)));
    EXPECT_EQ(text.substr(0, 7), R"({"v":1,)");
    EXPECT_EQ(Bytes(plain->begin() + 4 + n, plain->end()), snapshot_of(in));

    json::Value v = json::parse(text).value();
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "device_id", "auth_secret", "mls_key", "attestation",
                                              "home_keys", "contacts", "conversations", "messages",
                                              "endpoints_api", "endpoints_homes", "kt", "sealed", "link",
                                              "backup", "rich", "ws", "teams"}));
    EXPECT_NE(
        text.find(R"("endpoints_homes":{"a.example":"https://a.example","z.example":"https://z.example"})"),
        std::string::npos);
    EXPECT_EQ(v.find("auth_secret")->as_string(), wexa_proto::b64(in.api.key().secret()));
    EXPECT_EQ(v.find("mls_key")->as_string(), wexa_proto::b64(in.device.signature_key()));
}

TEST(SavedState, SaveAndOpenGiveTheSameState) {
    TempDir dir;
    Inner in = make_inner(dir.path);
    fill(in);
    ASSERT_TRUE(in.save());
    auto loaded = vault::Vault(dir.path, kVaultKey).load();
    ASSERT_TRUE(loaded && *loaded);
    auto r = open_plain(**loaded, dir.path);
    ASSERT_TRUE(r) << r.error().to_string();
    const Inner& back = r->inner;
    EXPECT_EQ(back.api.device_id(), kDeviceId);
    EXPECT_EQ(back.api.key().public_key(), in.api.key().public_key());
    EXPECT_EQ(back.device.signature_key(), in.device.signature_key());
    EXPECT_EQ(back.device.identity(), kDeviceId);
    EXPECT_EQ(snapshot_of(back), snapshot_of(in));
    EXPECT_EQ(r->api_base, "https://api.example.org");
    EXPECT_EQ(back.endpoints, in.endpoints);
    EXPECT_EQ(back.attestation, in.attestation);
    EXPECT_EQ(back.home_keys, in.home_keys);
    EXPECT_EQ(back.contacts, in.contacts);
    EXPECT_EQ(back.conversations, in.conversations);
    EXPECT_EQ(back.messages, in.messages);
    EXPECT_EQ(back.kt, in.kt);
    EXPECT_EQ(back.sealed, in.sealed);
    EXPECT_EQ(back.link, in.link);
    EXPECT_EQ(back.backup, in.backup);
    EXPECT_EQ(back.rich, in.rich);
    EXPECT_EQ(back.ws, in.ws);
    EXPECT_EQ(back.teams, in.teams);
    EXPECT_EQ(json_of(back), json_of(in));
}

TEST(SavedState, FramingFaults) {
    TempDir dir;
    const Inner in = make_inner(dir.path);
    const std::string text = json_of(in);
    const Bytes snap = snapshot_of(in);
    struct Row {
        const char* name;
        Bytes plain;
        std::string error;
    } rows[] = {{"three bytes", {0, 0, 0}, "storage: corrupt state"},
                {"good", frame(text, snap), "(opened)"},
                {"length one past the end", frame(text, {}), "storage: corrupt state"},
                {"empty snapshot", frame(text, {}), "crypto: encoding: corrupt MLS state"}};
    // n one more than the bytes after it (small texts: the low byte does not wrap).
    rows[2].plain[3] = static_cast<std::uint8_t>(rows[2].plain[3] + 1);
    for (const auto& row : rows) {
        auto r = open_plain(row.plain, dir.path);
        EXPECT_EQ(r ? std::string("(opened)") : r.error().to_string(), row.error) << row.name;
    }
}

TEST(SavedState, StrictTopLevelReading) {
    TempDir dir;
    const Inner in = make_inner(dir.path);
    const std::string text = json_of(in);
    const Bytes snap = snapshot_of(in);
    std::string twice = text;
    twice.insert(7, R"("device_id":"x@y.z/d",)");
    std::string bad_pin = with_key(
        text, "contacts",
        R"({"b@example.org":{"account":"b@example.org","devices":{"b@example.org/d":{"mls_key":"k"}}}})");
    struct Row {
        const char* name;
        std::string text;
        std::string error;  // exact, or a prefix when it ends in "…"
    } rows[] = {
        {"version 2", with_key(text, "v", "2"), "storage: state version 2 not supported"},
        {"version 1.0", with_key(text, "v", "1.0"), "storage: state: …"},
        {"version -1", with_key(text, "v", "-1"), "storage: state: …"},
        {"version 2^32", with_key(text, "v", "4294967297"), "storage: state: …"},
        {"device id twice", twice, "storage: state: duplicate field `device_id`"},
        {"no messages", with_key(text, "messages", std::nullopt), "storage: state: missing field `messages`"},
        {"kt a number", with_key(text, "kt", "5"), "storage: state: …"},
        {"kt null", with_key(text, "kt", "null"), "storage: state: …"},
        {"backup wrong inside", with_key(text, "backup", R"({"last":"1"})"), "storage: state: …"},
        {"endpoints_api null", with_key(text, "endpoints_api", "null"), "storage: state: …"},
        {"pin without first_seen", bad_pin, "storage: state: …"},
        {"rich syntax error", text.substr(0, text.size() - 1) + R"(,"rich":{"gaps":[1,}})",
         "storage: state: …"},
        {"not an object", "[1]", "storage: state: …"},
        {"bad mls_key", with_key(text, "mls_key", R"("***")"), "security: …"},
    };
    for (const auto& row : rows) {
        const std::string got = open_error(row.text, snap, dir.path);
        if (row.error.ends_with("…"))
            EXPECT_TRUE(got.starts_with(row.error.substr(0, row.error.size() - 3)))
                << row.name << ": " << got;
        else
            EXPECT_EQ(got, row.error) << row.name;
    }
    EXPECT_NE(open_error(with_key(text, "messages", std::nullopt), snap, dir.path).find("messages"),
              std::string::npos);
}

TEST(SavedState, OptionalKeysDefaultAndUnknownKeysDrop) {
    TempDir dir;
    Inner full = make_inner(dir.path);
    fill(full);
    const std::string text = json_of(full);
    const Bytes snap = snapshot_of(full);
    for (const char* key :
         {"endpoints_homes", "kt", "sealed", "link", "backup", "rich", "ws", "teams", "endpoints_api"}) {
        auto r = open_plain(frame(with_key(text, key, std::nullopt), snap), dir.path);
        ASSERT_TRUE(r) << key << ": " << r.error().to_string();
        const Inner& in = r->inner;
        const std::string k = key;
        if (k == "kt") {
            EXPECT_EQ(in.kt, kt::KtState{});
        }
        if (k == "sealed") {
            EXPECT_EQ(in.sealed, sealed::SealedState{});
        }
        if (k == "link") {
            EXPECT_EQ(in.link, link::LinkState{});
        }
        if (k == "backup") {
            EXPECT_EQ(in.backup, backup::BackupState{});
        }
        if (k == "rich") {
            EXPECT_EQ(in.rich, rich::RichState{});
        }
        if (k == "ws") {
            EXPECT_EQ(in.ws, workspace::WsState{});
        }
        if (k == "teams") {
            EXPECT_EQ(in.teams, team::TeamState{});
        }
        if (k == "endpoints_homes") {
            EXPECT_TRUE(in.endpoints.homes.empty());
        }
        if (k == "endpoints_api") {
            EXPECT_EQ(r->api_base, net::builtin_tables().api);
        }
    }
    auto empty_api = open_plain(frame(with_key(text, "endpoints_api", R"("")"), snap), dir.path);
    ASSERT_TRUE(empty_api);
    EXPECT_EQ(empty_api->api_base, net::builtin_tables().api);

    auto extra = open_plain(frame(with_key(text, "zzz_future", R"({"x":[1,2]})"), snap), dir.path);
    ASSERT_TRUE(extra);
    EXPECT_EQ(json_of(extra->inner), text);
}

TEST(SavedState, FeatureStatesFallBackWhereTheyAreBad) {
    TempDir dir;
    Inner full = make_inner(dir.path);
    fill(full);
    const std::string text = json_of(full);
    const Bytes snap = snapshot_of(full);

    auto teams = open_plain(frame(with_key(text, "teams", "5"), snap), dir.path);
    ASSERT_TRUE(teams);
    EXPECT_EQ(teams->inner.teams, team::TeamState{});
    EXPECT_EQ(teams->inner.teams.people.my_presence, team_people::Presence::offline);
    EXPECT_TRUE(teams->inner.teams.people.share_presence);

    json::Value rich = json::to_value(full.rich);
    rich.as_object().erase(std::find_if(rich.as_object().begin(), rich.as_object().end(),
                                        [](const json::Member& m) { return m.key == "gaps"; }));
    rich.set("gaps", "x");
    json::Writer w;
    w.value(rich);
    auto gaps = open_plain(frame(with_key(text, "rich", w.text()), snap), dir.path);
    ASSERT_TRUE(gaps);
    rich::RichState expected = full.rich;
    expected.gaps.clear();
    EXPECT_EQ(gaps->inner.rich, expected);

    for (const char* value : {"5", "null", R"("x")", "[]"}) {
        auto r = open_plain(frame(with_key(text, "rich", value), snap), dir.path);
        ASSERT_TRUE(r) << value;
        EXPECT_EQ(r->inner.rich, rich::RichState{}) << value;
        EXPECT_TRUE(r->inner.rich.receipts.settings.delivered);
        EXPECT_FALSE(r->inner.rich.receipts.settings.read);
    }
    auto ws = open_plain(frame(with_key(text, "ws", R"({"prefs":"x","meta_announced":{"c":"d"}})"), snap),
                         dir.path);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->inner.ws.prefs, workspace::WorkspacePrefs{});
    EXPECT_EQ(ws->inner.ws.prefs.default_channel, workspace::NotifyLevel::mentions);
    EXPECT_EQ(ws->inner.ws.meta_announced.at("c"), "d");
}

// The lenient members of a stored message, read from the state's JSON text.
TEST(SavedState, LenientMessageFields) {
    TempDir dir;
    const Inner in = make_inner(dir.path);
    const std::string text = json_of(in);
    const Bytes snap = snapshot_of(in);
    auto read_one = [&](const std::string& extra) {
        std::string m = R"({"c":[{"id":"m","from":"b@e.org","body":"x","ts":1,"mine":false,)" + extra + "}]}";
        auto r = open_plain(frame(with_key(text, "messages", m), snap), dir.path);
        EXPECT_TRUE(r) << extra;
        return r ? r->inner.messages.at("c").at(0) : Message{};
    };
    for (const char* replies : {"4294967296", "-1", "3.0", R"("3")"})
        EXPECT_EQ(read_one(std::string(R"("replies":)") + replies).replies, 0u) << replies;
    EXPECT_EQ(read_one(R"("replies":4294967295)").replies, 4294967295u);
    EXPECT_TRUE(read_one(R"("mentions":["a",1])").mentions.empty());
    EXPECT_EQ(read_one(R"("mentions":["a","b"])").mentions, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(read_one(R"("system":7)").system);
    EXPECT_FALSE(read_one(R"("system":null)").system);
    EXPECT_FALSE(read_one(R"("deleted":"true")").deleted);
    EXPECT_TRUE(read_one(R"("deleted":true)").deleted);
    EXPECT_TRUE(read_one(R"("reactions":{"a":{"emoji":"x","ts":1},"b":{"emoji":"y"}})").reactions.empty());
}

struct FailingRename : vault::FileOps {
    int rename(const char*, const char*) override { return errno = EXDEV, -1; }
};

TEST(SavedState, FailedSavesLeaveTheFile) {
    TempDir dir;
    Inner in = make_inner(dir.path);
    ASSERT_TRUE(in.save());
    const auto before = vault::Vault(dir.path, kVaultKey).load().value().value();
    in.messages["c1"] = {text_message("m1", 1)};
    const std::uint64_t size = json_of(in).size();

    auto too_large = save_state(in, size);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().to_string(), "storage: state too large");
    EXPECT_TRUE(save_state(in, size + 1));
    const auto after = vault::Vault(dir.path, kVaultKey).load().value().value();
    EXPECT_NE(before, after);

    FailingRename ops;
    in.vault = vault::Vault(dir.path, kVaultKey, &ops);
    in.messages.clear();
    EXPECT_FALSE(in.compact());
    EXPECT_EQ(vault::Vault(dir.path, kVaultKey).load().value().value(), after);
}

Message jmsg(std::string id, std::string body = "") {
    Message m;
    m.id = std::move(id);
    m.body = std::move(body);
    return m;
}

// A team log record and its id.
team_log::SignedRecord log_rec(std::size_t i) {
    return {fmt::format("{{\"n\":{}}}", i), fmt::format("sig{}", i)};
}
std::string log_id(std::size_t i) {
    return fmt::format("{:064x}", i);
}

// A record made after a few changes, replayed onto the state as last written whole, gives the state as
// it is now, byte for byte once encoded.
TEST(SavedState, JournalRecordReplaysOntoTheWholeState) {
    TempDir dir;
    Inner in = make_inner(dir.path);
    in.messages["c"] = {jmsg("m1", "one"), jmsg("m2", "two")};
    in.conversations["c"].id = "c";
    in.teams.later.reminders["r1"] =
        later::Reminder{.id = "r1", .conversation = "c", .message = "m1", .updated = 1};
    in.teams.later.scheduled["s1"] =
        later::Scheduled{.id = "s1", .conversation = "c", .text = "x", .updated = 1};
    auto whole = encode_state(in).value();
    auto decoded = decode_state(whole.view()).value();
    Saved saved = std::move(decoded.saved);
    wexa_crypto::SecretBuffer snapshot(decoded.snapshot);
    journal::MessageChanges changes;
    changes.saved(in.messages);
    journal::LaterChanges disk;
    disk.saved(in.teams.later);
    // The copy of the sections a journal of its own would keep.
    in.saving.generation = Bytes(journal::kGenerationSize, 0x11);
    journal::sections_for(in.saving.generation).saved(in);

    auto& list = in.messages["c"];
    list[0].read = true;
    changes.replaced("c", 0, list[0]);
    list.push_back(jmsg("m3", "three"));
    changes.appended("c", list.back());
    in.messages["d"].push_back(jmsg("d1"));
    changes.appended("d", in.messages["d"].back());
    in.conversations["c"].title = "renamed";
    in.conversations["d"].id = "d";
    in.teams.later.reminders["r1"].done = true;
    in.teams.later.reminders["r2"] =
        later::Reminder{.id = "r2", .conversation = "c", .message = "m2", .updated = 2};
    in.teams.later.scheduled.clear();
    // A key package's private keys are new in the MLS storage.
    ASSERT_TRUE(in.device.key_package());
    std::set<Bytes> mls;
    for (auto& key : in.device.provider().storage().take_changed()) mls.insert(key);
    ASSERT_FALSE(mls.empty());
    auto record = journal::encode_record(in, changes, disk.find(in.teams.later), mls);
    ASSERT_TRUE(record) << record.error().to_string();
    auto storage = wexa_core::decode_state(snapshot).value();
    ASSERT_TRUE(journal::replay(record->view(), saved, storage));
    const Bytes replayed_mls = wexa_core::encode_state(storage).value();
    auto restored = restore_state(std::move(saved), replayed_mls, vault::Vault(dir.path, kVaultKey));
    ASSERT_TRUE(restored) << restored.error().to_string();
    const auto now = encode_state(in).value();
    const auto replayed = encode_state(restored->inner).value();
    EXPECT_EQ(wexa_base::as_text(replayed.view()), wexa_base::as_text(now.view()));

    Saved other;
    auto bad = journal::replay(wexa_base::as_bytes(std::string("\0\0\0\2{}", 6)), other, storage);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "storage: journal: missing field `v`");
}

// Durability is not what these tests look at; a thousand syncs would only slow them.
struct NoSync : vault::FileOps {
    int fsync(int) override { return 0; }
};

// The state as the next open finds it (state file and journal), encoded whole.
std::string reopened(const fs::path& dir) {
    auto loaded = read_state(vault::Vault(dir, kVaultKey));
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "no state" : loaded.error().to_string());
    if (!loaded || !*loaded) return {};
    auto restored =
        restore_state(std::move((*loaded)->saved), (*loaded)->snapshot.view(), vault::Vault(dir, kVaultKey));
    EXPECT_TRUE(restored);
    return std::string(wexa_base::as_text(encode_state(restored->inner).value().view()));
}

// A state with conversation "c" whose saves skip the device sync.
Inner journaling(const fs::path& dir, NoSync& ops) {
    Inner in = make_inner(dir);
    in.vault = vault::Vault(dir, kVaultKey, &ops);
    in.conversations["c"].id = "c";
    return in;
}

// A thousand saves to the journal (appends, changes in place, removals, lists changed unnoted or
// dropped, and entries of the other sections added, changed and removed, also through a kept
// reference and a loop over a whole map) open to the state as it is, field by
// field and messages in order; after compaction the journal is empty and the state file alone gives the same
// state.
TEST(SavedState, JournalOfAThousandSavesOpensToTheSameState) {
    TempDir dir;
    NoSync ops;
    Inner in = journaling(dir.path, ops);
    ASSERT_TRUE(in.save());
    ASSERT_TRUE(in.saving.live());
    const auto snapshot = vault::Vault(dir.path, kVaultKey).load().value();
    const Bytes generation(snapshot->nonce().begin(), snapshot->nonce().end());
    // No compaction on the way.
    in.saving.snapshot = std::numeric_limits<std::uint64_t>::max();
    std::vector<Bytes> groups;
    // Changed through a reference kept across saves, as well as through the map.
    Contact& kept = in.contacts["kept"];
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        in.add_message("c", jmsg("m" + n, "body " + n));
        auto& list = in.messages["c"];
        if (i % 7 == 3) {
            list[list.size() / 2].read = true;
            in.message_changed("c", list.size() / 2);
        }
        if (i % 50 == 49) in.erase_message("c", 1);
        if (i % 100 == 10) in.messages["u"].push_back(jmsg("u" + n));
        if (i % 200 == 0) in.add_message("d", jmsg("d" + n));
        if (i == 500) in.drop_messages("d");
        // MLS storage written and erased.
        if (i % 250 == 0) groups.push_back(in.device.create_conversation().value().id());
        if (i % 300 == 0) {
            ASSERT_TRUE(in.device.key_package());
        }
        if (i == 600) {
            ASSERT_TRUE(in.device.delete_conversation(in.device.conversation(groups[0]).value()));
        }
        in.conversations["c"].last_ts = static_cast<std::uint64_t>(i);
        // The other sections, changed in place, added to and taken from.
        const auto u = static_cast<std::size_t>(i);
        if (i % 3 == 0) in.contacts[fmt::format("k{}", i % 40)] = {"k", {}, i % 2 == 0};
        if (i % 11 == 5) in.contacts.erase(fmt::format("k{}", (i / 11) % 40));
        if (i % 5 == 1) in.conversations[fmt::format("v{}", i % 30)].title = n;
        if (i % 97 == 7) in.conversations.erase(fmt::format("v{}", (i / 97) % 30));
        auto& log = in.teams.log.logs[fmt::format("t{}", i % 3)];
        if (i % 4 == 2) {
            log.recs[log_id(u)] = log_rec(u);
            log.chain.push_back(log_id(u));
        }
        if (i % 120 == 60) log.chain.resize(log.chain.size() / 2);
        if (i % 150 == 75 && !log.recs.empty()) log.recs.erase(log.recs.begin());
        if (i % 9 == 4) log.state.topic = n;
        if (i == 800) in.teams.log.logs.erase("t1");
        if (i % 13 == 0) in.rich.saved[fmt::format("s{}", i % 20)] = {"c", n, u, jmsg("m" + n)};
        if (i % 17 == 0) in.rich.saved.erase(fmt::format("s{}", i % 20));
        if (i % 19 == 0) in.rich.receipts.pending_read[fmt::format("c{}", i % 4)].insert(n);
        if (i % 23 == 0) in.rich.receipts.pending_read.erase(fmt::format("c{}", i % 4));
        if (i % 29 == 0) in.rich.blob_deletes.push_back(n);
        if (i % 31 == 0) in.ws.meta_announced[fmt::format("c{}", i % 5)] = n;
        if (i % 100 == 50) in.ws.prefs.enabled = !in.ws.prefs.enabled;
        if (i % 7 == 0)
            in.teams.people.presence["t0"][fmt::format("a{}", i % 7)] = {team_people::Presence::away, u};
        if (i % 6 == 0) in.teams.log.audit["t0"].push_back({u, "a", "role", n, "c"});
        if (i % 80 == 0) in.teams.jobs.push_back({"t0", "ch", n, u, 0});
        if (i % 9 == 0) in.kt.monitor_next = u;
        if (i % 8 == 5) kept.verified = !kept.verified;
        if (i % 37 == 11)
            for (auto& [team, l] : in.teams.log.logs.edit()) l.state.name = n;
        ASSERT_TRUE(in.save()) << i;
    }
    EXPECT_EQ(in.saving.seq, 1001u);
    EXPECT_EQ(in.saving.generation, generation);
    const std::string now(wexa_base::as_text(encode_state(in).value().view()));
    EXPECT_EQ(reopened(dir.path), now);

    ASSERT_TRUE(in.compact());
    EXPECT_EQ(fs::file_size(dir.path / "state.journal"), journal::kHeaderSize + 4 + journal::kRecordOverhead);
    EXPECT_EQ(reopened(dir.path), now);
    fs::remove(dir.path / "state.journal");
    EXPECT_EQ(reopened(dir.path), now);
}

// Writes that give out part-way, as on a full disk or in a crash: once armed, `keep` more bytes go
// through, then the disk is full.
struct GivesOut : NoSync {
    std::optional<std::size_t> keep;
    ssize_t write(int fd, const void* data, std::size_t size) override {
        if (!keep) return FileOps::write(fd, data, size);
        if (*keep == 0) {
            keep.reset();
            return errno = ENOSPC, -1;
        }
        ssize_t n = FileOps::write(fd, data, std::min(size, *keep));
        if (n > 0) *keep -= static_cast<std::size_t>(n);
        return n;
    }
};

// Saves `in` whole, then message "m1" as a journal record (no compaction comes); the state saved.
std::string one_kept(Inner& in) {
    EXPECT_TRUE(in.save());
    in.saving.snapshot = std::numeric_limits<std::uint64_t>::max();
    in.add_message("c", jmsg("m1", "kept"));
    EXPECT_TRUE(in.save());
    return std::string(wexa_base::as_text(encode_state(in).value().view()));
}

// A long append that fails part-way, then a shorter one cut short by a crash: what the first left is
// gone before the second is written, so the second reads as the torn last record and the state opens
// with every save that returned.
TEST(SavedState, JournalOpensAfterAFailedAppendThenATornOne) {
    TempDir dir;
    GivesOut ops;
    Inner in = journaling(dir.path, ops);
    const std::string acknowledged = one_kept(in);

    in.conversations["c"].title = std::string(40'000, 't');
    ops.keep = 30'000;
    ASSERT_FALSE(in.save());
    in.conversations["c"].title = "short";
    in.add_message("c", jmsg("m2"));
    ops.keep = 40;
    ASSERT_FALSE(in.save());
    EXPECT_LT(fs::file_size(dir.path / "state.journal"), 30'000u);
    EXPECT_EQ(reopened(dir.path), acknowledged);
}

// What a crash leaves of the last, unsynced record (as the cache trim writes one): cut short, zero-filled
// to its length, or with a block of zeros inside. The state opens with every save before it, the tail
// is cut, and no save counts as lost.
TEST(SavedState, ACrashTailAfterAnUnsyncedRecordIsTornNotLost) {
    for (const std::string tail : {"cut", "zero-filled", "zero block"}) {
        SCOPED_TRACE(tail);
        TempDir dir;
        NoSync ops;
        Inner in = journaling(dir.path, ops);
        const std::string acknowledged = one_kept(in);
        const fs::path journal = dir.path / "state.journal";
        const std::size_t whole = fs::file_size(journal);
        in.add_message("c", jmsg("m2", std::string(12'000, 'x')));
        ASSERT_TRUE(in.save_unsynced());
        std::string raw;
        {
            std::ifstream f(journal, std::ios::binary);
            raw.assign(std::istreambuf_iterator<char>(f), {});
        }
        ASSERT_GT(raw.size(), whole + 8192);
        if (tail == "cut") raw.resize(whole + 5000);
        if (tail == "zero-filled")
            std::fill(raw.begin() + static_cast<std::ptrdiff_t>(whole), raw.end(), '\0');
        if (tail == "zero block") {
            const std::size_t block = (whole / 4096 + 1) * 4096;
            std::fill_n(raw.begin() + static_cast<std::ptrdiff_t>(block), 4096, '\0');
        }
        std::ofstream(journal, std::ios::binary | std::ios::trunc) << raw;

        auto loaded = read_state(vault::Vault(dir.path, kVaultKey));
        ASSERT_TRUE(loaded && *loaded);
        ASSERT_TRUE((*loaded)->journal);
        EXPECT_TRUE((*loaded)->journal->torn);
        EXPECT_EQ((*loaded)->journal->lost, 0u);
        auto restored = restore_state(std::move((*loaded)->saved), (*loaded)->snapshot.view(),
                                      vault::Vault(dir.path, kVaultKey));
        ASSERT_TRUE(restored);
        ASSERT_TRUE(resume_journal(restored->inner, **loaded));
        EXPECT_EQ(wexa_base::as_text(encode_state(restored->inner).value().view()), acknowledged);
        EXPECT_TRUE(restored->inner.pending_events.empty());
        EXPECT_EQ(fs::file_size(journal), whole);
    }
}

// Holds a compaction in the background before it writes its state file, until released; then fails
// the step named by `fail` (none when empty).
struct HeldCompaction : NoSync {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false, released = false;
    std::string fail;
    bool armed() {
        std::lock_guard lock(mu);
        return released && !fail.empty();
    }
    int open(const char* path, int flags, mode_t mode) override {
        const std::string_view p(path);
        if (p.ends_with(".next")) {
            std::unique_lock lock(mu);
            reached = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
        if (p.ends_with("state.journal.tmp") && armed() && fail == "carry") return errno = ENOSPC, -1;
        return FileOps::open(path, flags, mode);
    }
    int rename(const char* from, const char* to) override {
        const std::string_view f(from);
        if (armed() && ((fail == "state" && f.ends_with(".next")) ||
                        (fail == "journal" && f.ends_with("state.journal.tmp"))))
            return errno = EIO, -1;
        return FileOps::rename(from, to);
    }
};

// A compaction in the background, from its files, while saves go on: the records appended meanwhile are
// carried over into the new journal, and a failure at each step of putting it in place leaves a pair of
// files that opens to every save, with the saves after it going on (a fresh whole state once the new
// state file is in place without its journal).
TEST(SavedState, CompactionInTheBackgroundKeepsEverySave) {
    for (const std::string fail : {"", "carry", "state", "journal"}) {
        SCOPED_TRACE("fail: " + fail);
        TempDir dir;
        HeldCompaction ops;
        ops.fail = fail;
        Inner in = journaling(dir.path, ops);
        ASSERT_TRUE(in.save());
        in.saving.snapshot = std::numeric_limits<std::uint64_t>::max();
        for (int i = 0; i < 5; ++i) {
            in.add_message("c", jmsg("a" + std::to_string(i), std::string(200, 'a')));
            ASSERT_TRUE(in.save());
        }
        const Bytes before = in.saving.generation;
        // Due with this save, but not twice due.
        in.saving.snapshot = 3 * in.saving.size;
        in.add_message("c", jmsg("due", "the save that leaves it due"));
        ASSERT_TRUE(in.save());
        {
            std::unique_lock lock(ops.mu);
            ASSERT_TRUE(ops.cv.wait_for(lock, std::chrono::seconds(30), [&] { return ops.reached; }));
        }
        in.saving.snapshot = std::numeric_limits<std::uint64_t>::max();
        for (int i = 0; i < 3; ++i) {
            in.add_message("c", jmsg("b" + std::to_string(i), "meanwhile"));
            in.conversations["c"].title = "meanwhile " + std::to_string(i);
            ASSERT_TRUE(in.save());
        }
        {
            std::lock_guard lock(ops.mu);
            ops.released = true;
        }
        ops.cv.notify_all();
        in.saving.settle();
        const std::string now(wexa_base::as_text(encode_state(in).value().view()));
        EXPECT_EQ(reopened(dir.path), now);
        EXPECT_FALSE(fs::exists(dir.path / "state.next"));
        if (fail.empty()) {
            EXPECT_NE(in.saving.generation, before);
            EXPECT_EQ(in.saving.seq, 4u);
            EXPECT_EQ(in.saving.compacted_in_background(), 1u);
        } else if (fail == "journal") {
            // The new state file waits with its journal in the temporary file.
            EXPECT_FALSE(in.saving.live());
        } else {
            EXPECT_EQ(in.saving.generation, before);
        }
        ops.fail.clear();
        in.add_message("c", jmsg("after"));
        ASSERT_TRUE(in.save());
        EXPECT_EQ(reopened(dir.path), std::string(wexa_base::as_text(encode_state(in).value().view())));
    }
}

// Reminders and scheduled messages go to the journal by entry, however they were changed: a record
// holds the entries that differ from what the disk has (none when only something else changed), and the
// journal opens to the state as it is; a record of the earliest form, the state whole with the section
// in its place, still replays.
TEST(SavedState, JournalCarriesTheLaterEntriesThatChanged) {
    TempDir dir;
    NoSync ops;
    Inner in = journaling(dir.path, ops);
    auto& state = in.teams.later;
    auto fill = [&](std::string_view prefix, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::string id = fmt::format("{}{:04}", prefix, i);
            state.reminders[id] =
                later::Reminder{.id = id, .conversation = "c", .message = "m", .at = i, .updated = i};
            state.scheduled[id] = later::Scheduled{
                .id = id, .conversation = "c", .text = "a text", .at = i, .device = "dev", .updated = i};
        }
    };
    fill("a", 400);
    ASSERT_TRUE(in.save());
    ASSERT_TRUE(in.saving.live());
    in.saving.snapshot = std::numeric_limits<std::uint64_t>::max();
    const auto journal_size = [&] { return fs::file_size(dir.path / "state.journal"); };

    // Each step changes the state one way and saves; the record stays far smaller than the section
    // (some 100 bytes an entry) unless it rewrote most of it.
    const std::vector<std::pair<std::string, std::function<void()>>> steps{
        {"nothing later", [&] { in.conversations["c"].last_ts = 5; }},
        {"one done in place", [&] { state.reminders["a0007"].done = true; }},
        {"one sent, one new",
         [&] {
             state.scheduled["a0009"].sent = true;
             state.reminders["b0000"] =
                 later::Reminder{.id = "b0000", .conversation = "c", .message = "m", .updated = 9};
         }},
        {"two erased",
         [&] {
             state.reminders.erase("a0001");
             state.scheduled.erase("a0399");
         }},
    };
    for (const auto& [what, change] : steps) {
        const auto before = journal_size();
        change();
        ASSERT_TRUE(in.save()) << what;
        EXPECT_LT(journal_size() - before, 4000u) << what;
    }
    // All replaced by as many others, unnoted: every entry goes.
    state.reminders.clear();
    state.scheduled.clear();
    fill("z", 400);
    ASSERT_TRUE(in.save());
    state.reminders.erase(state.reminders.begin(), std::next(state.reminders.begin(), 100));
    ASSERT_TRUE(in.save());
    const std::string now(wexa_base::as_text(encode_state(in).value().view()));
    EXPECT_EQ(reopened(dir.path), now);

    // The earliest form: the state whole, the section in it, no "later".
    auto whole = encode_state(in).value();
    Saved saved = decode_state(whole.view()).value().saved;
    journal::LaterChanges disk;
    disk.saved(in.teams.later);
    in.saving.generation = Bytes(journal::kGenerationSize, 0x12);
    journal::sections_for(in.saving.generation).saved(in);
    state.reminders.begin()->second.done = true;
    state.scheduled.erase(state.scheduled.begin());
    const std::string text =
        with_key(with_key(with_key(json_of(in), "messages", "{}"), "ops", "[]"), "mls_gone", "[]");
    Bytes old;
    wexa_base::put_u32be(old, static_cast<std::uint32_t>(text.size()));
    wexa_base::append(old, text);
    wexa_base::append(old, wexa_core::encode_state({}).value());
    wexa_core::StorageMap storage;
    ASSERT_TRUE(journal::replay(old, saved, storage));
    EXPECT_EQ(saved.teams.later, state);
    auto record = journal::encode_record(in, in.saving.messages, disk.find(state), {}).value();
    const wexa_base::ByteView view = record.view();
    // And the current form to the same.
    Saved current = decode_state(whole.view()).value().saved;
    ASSERT_TRUE(journal::replay(view, current, storage));
    EXPECT_EQ(current.teams.later, state);
}

// The plaintext JSON of the journal's records after record 0, in order.
std::vector<json::Value> journal_records(const fs::path& dir) {
    const auto snapshot = vault::Vault(dir, kVaultKey).load().value();
    auto found = journal::File(dir, kVaultKey).read(snapshot->nonce()).value();
    std::vector<json::Value> out;
    for (const auto& r : found->records) {
        const auto view = r.view();
        out.push_back(json::parse(wexa_base::as_text(view.subspan(4, length_field(view)))).value());
    }
    return out;
}

// The members a record's "sections" holds, as "rich.saved"-like paths down to the level the table
// writes by entry or whole.
std::string paths_of(const json::Value& v, const std::string& at = "") {
    std::string out;
    for (const auto& m : v.as_object()) {
        const std::string path = at.empty() ? m.key : at + "." + m.key;
        const bool composite = (at.empty() && (m.key == "rich" || m.key == "ws" || m.key == "teams")) ||
                               path == "rich.receipts" || path == "rich.profile" || path == "teams.log" ||
                               path == "teams.people" || path == "teams.asks" || path == "teams.find";
        out += (out.empty() ? "" : " ") + (composite ? paths_of(m.value, path) : path);
    }
    return out;
}

// A workspace with many entries in every big section.
void populate(Inner& in) {
    for (int i = 0; i < 200; ++i) {
        const std::string k = fmt::format("k{:03}@example.org", i);
        in.contacts[k] = {k, {{k + "/p", {"bWxz", 1, "bmV3"}}}, i % 2 == 0};
        const std::string c = fmt::format("c{:03}", i);
        in.conversations[c].id = c;
        in.conversations[c].title = "conversation " + c;
        in.rich.saved[fmt::format("s{:03}", i)] = {c, "t", 1, text_message("m", 1)};
        in.ws.meta_announced[c] = "digest";
    }
    for (int t = 0; t < 3; ++t) {
        auto& log = in.teams.log.logs[fmt::format("t{}", t)];
        for (std::size_t i = 0; i < 300; ++i) {
            log.recs[log_id(1000 * t + i)] = log_rec(1000 * t + i);
            log.chain.push_back(log_id(1000 * t + i));
        }
        log.state.name = "team";
    }
}

// Each section goes to the journal when it changed, the big ones by entry, however it was changed:
// after each change a record holds just that (and the conversation's time with the message), far
// smaller than the state, and the journal opens to the state as it is.
TEST(SavedState, JournalCarriesTheSectionsThatChanged) {
    TempDir dir;
    NoSync ops;
    Inner in = journaling(dir.path, ops);
    populate(in);
    ASSERT_TRUE(in.save());
    in.saving.snapshot = std::numeric_limits<std::uint64_t>::max();
    auto& t1 = in.teams.log.logs["t1"];
    struct Step {
        std::string what;
        std::function<void()> change;
        std::string sections;
        // The record's bytes at most.
        std::uintmax_t most = 16'000;
    };
    auto& queue = in.rich.receipts.pending_delivered;
    auto queue_ids = [&](int from, int to) {
        for (int i = from; i < to; ++i) queue["c"].insert(fmt::format("{:016x}", i));
    };
    const std::vector<Step> steps{
        {"a message alone", [&] { in.add_message("c", jmsg("m1", "hello")); }, ""},
        {"a message and its conversation's time",
         [&] {
             in.add_message("c", jmsg("m2", "hello"));
             in.conversations["c"].last_ts = 2;
         },
         "conversations"},
        {"a contact added, another removed",
         [&] {
             in.contacts["new@example.org"] = {"new@example.org", {}, false};
             in.contacts.erase("k007@example.org");
         },
         "contacts"},
        {"a log record appended",
         [&] {
             t1.recs[log_id(5000)] = log_rec(5000);
             t1.chain.push_back(log_id(5000));
         },
         "teams.log.logs"},
        {"a fork decided the other way",
         [&] {
             t1.recs[log_id(5001)] = log_rec(5001);
             t1.chain.resize(150);
             t1.chain.push_back(log_id(5001));
             t1.state.topic = "other";
         },
         "teams.log.logs"},
        {"a log record dropped, a log gone",
         [&] {
             t1.recs.erase(log_id(1003));
             in.teams.log.logs.erase("t2");
         },
         "teams.log.logs"},
        {"a team's first, empty log", [&] { in.teams.log.logs["t9"]; }, "teams.log.logs"},
        {"rich, ws and people entries",
         [&] {
             in.rich.saved.erase("s001");
             in.rich.saved["s002"].title = "retitled";
             in.rich.receipts.pending_read["c"].insert("m1");
             in.rich.receipts.last_flush = 99;
             in.ws.meta_announced["c004"] = "other";
             in.teams.people.presence["t0"]["bob"] = {team_people::Presence::away, 3};
         },
         "rich.saved rich.receipts.pending_read ws.meta_announced teams.people.presence"},
        {"small sections whole",
         [&] {
             in.kt.monitor_next = 7;
             in.teams.jobs.push_back({"t0", "ch", "bob", 1, 0});
             in.attestation.kid = "k2";
         },
         "attestation kt teams.jobs"},
        // A queue of 300 ids is 6 KB whole; its changes are written alone.
        {"a long receipt queue", [&] { queue_ids(0, 300); }, "rich.receipts.pending_delivered"},
        {"one id more in it", [&] { queue_ids(300, 301); }, "rich.receipts.pending_delivered", 1'000},
        {"one id sent, two queued, another queue begun",
         [&] {
             queue["c"].erase(fmt::format("{:016x}", 7));
             queue_ids(301, 303);
             queue["d"] = {"x"};
         },
         "rich.receipts.pending_delivered", 1'000},
        {"most of it sent", [&] { queue["c"].erase(queue["c"].begin(), std::next(queue["c"].begin(), 290)); },
         "rich.receipts.pending_delivered", 1'000},
        {"the queues sent", [&] { queue.clear(); }, "rich.receipts.pending_delivered", 1'000},
        {"nothing", [] {}, ""},
    };
    for (const auto& step : steps) {
        const auto before = fs::file_size(dir.path / "state.journal");
        step.change();
        ASSERT_TRUE(in.save()) << step.what;
        // The state holds 900 log records; the fork rewrites one chain's 151 ids.
        EXPECT_LT(fs::file_size(dir.path / "state.journal") - before, step.most) << step.what;
        const auto records = journal_records(dir.path);
        EXPECT_EQ(paths_of(*records.back().find("sections")), step.sections) << step.what;
        EXPECT_EQ(reopened(dir.path), std::string(wexa_base::as_text(encode_state(in).value().view())))
            << step.what;
    }
    // Everything replaced by as much else, unnoted: every entry goes, and the old ones leave.
    in.contacts.clear();
    in.conversations.clear();
    in.teams.log.logs.clear();
    in.rich.saved.clear();
    populate(in);
    in.conversations.erase("c000");
    ASSERT_TRUE(in.save());
    EXPECT_EQ(reopened(dir.path), std::string(wexa_base::as_text(encode_state(in).value().view())));
}

// A save compares only the entries of the big maps marked changed. Changes the marks could miss are
// still saved: through references kept across saves and across one compaction, through loops over a
// whole map, by a state moved to another object; and entries only read are not written. The journal
// opens to the state as it is at every point.
TEST(SavedState, JournalKeepsChangesMadeThroughKeptReferences) {
    TempDir dir;
    NoSync ops;
    std::optional<Inner> moved;
    Inner in = journaling(dir.path, ops);
    auto now = [&]() -> Inner& { return moved ? *moved : in; };
    // No compaction but those asked for.
    auto no_compaction = [&] { now().saving.snapshot = std::numeric_limits<std::uint64_t>::max(); };
    populate(in);
    ASSERT_TRUE(in.save());
    no_compaction();
    // Taken again after the state moved, so each is kept across one compaction.
    ConversationInfo* conversation = nullptr;
    Contact* contact = nullptr;
    team_log::TeamLog* log = nullptr;
    std::vector<team_log::AuditEntry>* rows = nullptr;
    auto take = [&] {
        conversation = &now().conversations["c001"];
        contact = &now().contacts["k001@example.org"];
        log = &now().teams.log.logs["t1"];
        rows = &now().teams.log.audit["t0"];
    };
    take();
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        const auto u = static_cast<std::size_t>(i);
        now().add_message("c", jmsg("m" + n, "body " + n));
        if (i % 3 == 0) conversation->title = n;
        if (i % 4 == 1) contact->verified = !contact->verified;
        if (i % 5 == 2) {
            log->recs[log_id(9000 + u)] = log_rec(9000 + u);
            log->chain.push_back(log_id(9000 + u));
        }
        if (i % 7 == 3) rows->push_back({u, "a", "role", n, "c"});
        if (i % 11 == 4)
            for (auto& [id, c] : now().conversations.edit()) c.last_ts = u;
        if (i % 13 == 5)
            for (auto& [team, l] : now().teams.log.logs.edit()) l.state.topic = n;
        // Receipt queues written by their changes: ids queued and sent, a queue emptied, all flushed.
        auto& queues = now().rich.receipts.pending_delivered;
        if (i % 2 == 0) queues[fmt::format("c{:03}", i % 3)].insert("r" + n);
        if (i % 9 == 6 && !queues.empty()) {
            auto& first = queues.begin()->second;
            first.erase(first.begin());
            if (i % 4 == 2 || first.empty()) queues.erase(queues.begin());
        }
        if (i % 70 == 69) queues.clear();
        // Read only, from a state that could change them.
        std::size_t seen = 0;
        for (const auto& [id, c] : now().contacts) seen += c.verified;
        EXPECT_LE(seen, now().contacts.size());
        if (i == 100 || i == 200) {
            ASSERT_TRUE(now().compact()) << i;
            no_compaction();
        }
        if (i == 150) {
            moved.emplace(std::move(in));
            take();
        }
        ASSERT_TRUE(now().save()) << i;
        if (i % 10 == 9) {
            ASSERT_EQ(reopened(dir.path), std::string(wexa_base::as_text(encode_state(now()).value().view())))
                << i;
        }
    }
}

// A journal written by the earlier code (its records the whole state but the messages and the
// reminders, then message, reminder and MLS changes) opens to the same state as that state written
// whole, and takes records of the current form after its own.
TEST(SavedState, JournalOfTheEarlierFormOpens) {
    TempDir journal_dir, whole_dir;
    const fs::path data = fs::path(WEXA_TEST_DATA) / "journal-v1";
    for (const char* name : {"state.wexa", "state.journal"})
        fs::copy_file(data / "journal" / name, journal_dir.path / name);
    fs::copy_file(data / "whole" / "state.wexa", whole_dir.path / "state.wexa");
    ASSERT_EQ(journal_records(journal_dir.path).size(), 3u);
    const std::string whole = reopened(whole_dir.path);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(reopened(journal_dir.path), whole);

    auto loaded = read_state(vault::Vault(journal_dir.path, kVaultKey)).value();
    auto restored = restore_state(std::move(loaded->saved), loaded->snapshot.view(),
                                  vault::Vault(journal_dir.path, kVaultKey))
                        .value();
    Inner& in = restored.inner;
    ASSERT_TRUE(resume_journal(in, *loaded));
    in.saving.snapshot = std::numeric_limits<std::uint64_t>::max();
    in.add_message("c1", text_message("m9", 9));
    in.contacts.erase("carol@example.org");
    in.teams.log.logs["t1"].chain.push_back(fmt::format("{:064x}", 3));
    ASSERT_TRUE(in.save());
    ASSERT_EQ(journal_records(journal_dir.path).size(), 4u);
    EXPECT_EQ(reopened(journal_dir.path), std::string(wexa_base::as_text(encode_state(in).value().view())));
}

}  // namespace
