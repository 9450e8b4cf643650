/*
 * Fixes the JSON form of message payloads: which texts read_payload accepts, how strict it is
 * field by field, and the exact text write_payload produces. A payload carries a type t, a version
 * v and the fields of its variant. The helpers read, read_as and write move between text and
 * Payload, and the tests go from the envelope to the fields of single variants and end with a
 * round trip through the whole set. receive_payload is checked apart, because it tells a payload
 * it can't use from data that is no payload.
 */
#include "wexa-client/src/records/payload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wexa-base/src/json.hpp"

using wexa_client::Payload;
namespace json = wexa_base::json;
namespace p = wexa_client::payload;

namespace {

wexa_base::Result<Payload> read(std::string_view text) {
    return wexa_client::read_payload(wexa_base::as_bytes(text));
}

std::string write(const Payload& pl) {
    return wexa_base::to_string(wexa_client::write_payload(pl));
}

// Reads text that must hold the variant T. A failed read or another variant is recorded as a test
// failure and gives T{}, so the checks that follow still run on a default value instead of
// stopping at a bad access.
template <class T>
T read_as(std::string_view text) {
    auto r = read(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
    if (!r) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(r->value)) << text;
    return std::holds_alternative<T>(r->value) ? std::get<T>(r->value) : T{};
}

// nest(2) gives [[]]. The object around it adds one level, so a field holding nest(126) makes a
// text 127 levels deep.
std::string nest(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace

TEST(Payload, EnvelopeReadingRules) {
    struct Case {
        // Names the row in a failure message, since some texts hold control characters or invalid
        // bytes.
        std::string name;
        std::string text;
        bool ok;
    };
    // v must be a plain integer from 0 to 255, so 1.0 and "1" fail. t is compared after
    // unescaping, exactly and with case. A known key may appear once, while an unknown one may
    // repeat. Unknown values are still parsed, so 1e400 or too deep a nesting fails there too: 126
    // levels inside the object pass and 127 don't. An array gives the same fields by position,
    // with t first and v second, and must not hold extra elements. Nothing but white space may
    // stand around the value.
    const Case cases[] = {
        {"leave", R"({"t":"leave","v":1})", true},
        {"reordered with white space", " {\n\"v\" : 1 ,\t\"t\" : \"leave\" }\r\n ", true},
        {"second object", R"({"t":"leave","v":1}{"t":"leave","v":1})", false},
        {"bom", "\xEF\xBB\xBF{\"t\":\"leave\",\"v\":1}", false},
        {"v missing", R"({"t":"leave"})", false},
        {"v null", R"({"t":"leave","v":null})", false},
        {"v -1", R"({"t":"leave","v":-1})", false},
        {"v 256", R"({"t":"leave","v":256})", false},
        {"v 1.0", R"({"t":"leave","v":1.0})", false},
        {"v string", R"({"t":"leave","v":"1"})", false},
        {"v twice", R"({"t":"leave","v":1,"v":1})", false},
        {"t missing", R"({"v":1})", false},
        {"t capital", R"({"t":"Leave","v":1})", false},
        {"t trailing blank", R"({"t":"leave ","v":1})", false},
        {"t number", R"({"t":7,"v":1})", false},
        {"t null", R"({"t":null,"v":1})", false},
        {"t array", R"({"t":["leave"],"v":1})", false},
        {"t twice", R"({"t":"leave","v":1,"t":"leave"})", false},
        {"t escaped", R"({"t":"le\u0061ve","v":1})", true},
        {"t last", R"({"v":1,"zz":{"a":[1]},"t":"leave"})", true},
        {"unknown key twice", R"({"t":"leave","v":1,"ts":1,"ts":{"a":null}})", true},
        {"1e400 in an unknown key", R"({"t":"leave","v":1,"zz":1e400})", false},
        {"1e400 in a value", R"({"t":"own_sync","v":1,"what":"w","data":[1e400],"ts":1})", false},
        {"big number in a value", R"({"t":"own_sync","v":1,"what":"w","data":18446744073709552000,"ts":1})",
         true},
        {"u64 max", R"({"t":"msg_delete","v":1,"id":"a","ts":18446744073709551615})", true},
        {"u64 above max", R"({"t":"msg_delete","v":1,"id":"a","ts":18446744073709551616})", false},
        {"data 126 levels", R"({"t":"own_sync","v":1,"what":"w","ts":1,"data":)" + nest(126) + "}", true},
        {"data 127 levels", R"({"t":"own_sync","v":1,"what":"w","ts":1,"data":)" + nest(127) + "}", false},
        {"unknown key 127 levels", R"({"t":"leave","v":1,"zz":)" + nest(127) + "}", false},
        {"positional", R"(["leave",1])", true},
        {"positional text", R"(["text",1,"id",5,"body"])", true},
        {"positional too long", R"(["leave",1,2])", false},
        {"positional without v", R"(["leave"])", false},
        {"string", R"("leave")", false},
        {"number", "1", false},
        {"true", "true", false},
        {"null", "null", false},
        {"empty", "", false},
        {"blank", " \n", false},
        {"invalid utf-8", "{\"t\":\"text\",\"v\":1,\"id\":\"a\",\"ts\":1,\"body\":\"\xFF\"}", false},
        {"lone surrogate", R"({"t":"text","v":1,"id":"a","ts":1,"body":"\udfff"})", false},
    };
    for (const auto& c : cases) {
        auto r = read(c.text);
        // error() is only asked for when the read failed, since an ok result holds none.
        EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
    }
    // Reading keeps v as it came, at both ends of its range; versions other than 1 are not refused
    // here.
    EXPECT_EQ(read_as<p::Leave>(R"({"t":"leave","v":0})").v, 0);
    EXPECT_EQ(read_as<p::Leave>(R"({"t":"leave","v":255})").v, 255);
    // A double can't hold this number and would round it up to 18446744073709551616, so equality
    // shows that ts is read as an integer.
    EXPECT_EQ(read_as<p::MsgDelete>(R"({"t":"msg_delete","v":1,"id":"a","ts":18446744073709551615})").ts,
              18446744073709551615u);
    // The exact source text of a number above 2^64 survives into the value and back out.
    auto sync =
        read_as<p::OwnSync>(R"({"t":"own_sync","v":1,"what":"w","data":{"m":18446744073709552000},"ts":1})");
    EXPECT_EQ(sync.data.find("m")->as_number().text, "18446744073709552000");
    EXPECT_EQ(json::write(sync.data), R"({"m":18446744073709552000})");
}

TEST(Payload, LeaveIsWrittenExactlyAndReadsBackEqual) {
    // A default Leave carries version 1, as the written text shows.
    const Payload leave{p::Leave{}};
    EXPECT_EQ(write(leave), R"({"t":"leave","v":1})");
    // Key order and white space leave no trace in the value, so it compares equal to one built in
    // code.
    auto back = read(R"( { "v" : 1 , "t" : "leave" } )");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, leave);
}

TEST(Payload, ReceiverDropsUnreadablePayloadsAndReportsNonPayloads) {
    // The result has two layers: the outer one says whether the data was a payload at all, the
    // inner optional whether it could be read.
    auto receive = [](std::string_view text) {
        return wexa_client::receive_payload(wexa_base::as_bytes(text));
    };
    auto ok = receive(R"({"t":"leave","v":1})");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->has_value());
    // Both are objects with a string t. One names an unknown type and the other lacks the id, so
    // they end as ok but empty.
    for (const char* dropped : {R"({"t":"nope","v":1})", R"({"t":"text","v":1,"ts":1,"body":""})"}) {
        auto r = receive(dropped);
        ASSERT_TRUE(r) << dropped;
        EXPECT_FALSE(r->has_value()) << dropped;
    }
    // None of these gives an object with a string t: there is no JSON, an array, a number as t, no
    // text at all, or a byte order mark before the brace. They share one error text.
    for (const char* bad : {"not json", "[1]", R"({"t":5})", "", "\xEF\xBB\xBF{\"t\":\"x\"}"}) {
        auto r = receive(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().to_string(), "protocol: unknown message format") << bad;
    }
}

TEST(Payload, MessageContentWritingAndReading) {
    EXPECT_EQ(write({p::Text{.id = "m", .ts = 2, .body = "b"}}),
              R"({"t":"text","v":1,"id":"m","ts":2,"body":"b"})");
    // An explicit false and an empty list are written like fields that were never set, so they
    // leave no key behind.
    EXPECT_EQ(write({p::Text{.id = "m", .ts = 2, .body = "b", .fwd = false, .mentions = {}}}),
              R"({"t":"text","v":1,"id":"m","ts":2,"body":"b"})");
    EXPECT_EQ(
        write({p::Text{.id = "m", .ts = 2, .body = "\x01\x1f\b\t\n\f\r\"\\/é", .fwd = true}}),
        "{\"t\":\"text\",\"v\":1,\"id\":\"m\",\"ts\":2,\"body\":\"\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\/é\","
        "\"fwd\":true}");

    // Left without its closing brace, so that a case can add one more field and then close the
    // object.
    const std::string text = R"({"t":"text","v":1,"id":"m","ts":2,"body":"b")";
    for (const char* bad : {R"("ttl":-5)", R"("ttl":1.5)", R"("ttl":"5")", R"("reply":"x")", R"("fwd":"x")",
                            R"("att":{"id":"i"})", R"("body":"c")"}) {
        // ttl, reply, fwd and att are strict: a wrong type or an incomplete object fails the whole
        // payload. The last case fails because body would appear twice.
        EXPECT_FALSE(read(text + "," + bad + "}")) << bad;
    }
    EXPECT_FALSE(read(R"({"t":"text","v":1,"ts":2,"body":"b"})"));
    // thread and request are lenient: a wrong type counts as absent. For the strict fields null
    // counts as absent.
    auto t = read_as<p::Text>(text + R"(,"thread":42,"request":"x","reply":null,"ttl":null,"fwd":null})");
    EXPECT_FALSE(t.thread);
    EXPECT_FALSE(t.request);
    EXPECT_FALSE(t.reply);
    EXPECT_FALSE(t.ttl);
    EXPECT_FALSE(t.fwd);
    // One entry that is no string empties the whole list, so "a" is lost as well.
    EXPECT_TRUE(read_as<p::Text>(text + R"(,"mentions":["a",1]})").mentions.empty());
    EXPECT_TRUE(read_as<p::Text>(text + R"(,"mentions":"a"})").mentions.empty());
    EXPECT_EQ(read_as<p::Text>(text + R"(,"thread":"root","mentions":["a"]})").thread, "root");

    // emoji is written as null when unset, unlike the optional fields of Text, which are left out.
    // On reading, a missing emoji means the same as null.
    EXPECT_EQ(write({p::Reaction{.id = "m", .ts = 1}}),
              R"({"t":"reaction","v":1,"id":"m","emoji":null,"ts":1})");
    EXPECT_FALSE(read_as<p::Reaction>(R"({"t":"reaction","v":1,"id":"m","ts":1})").emoji);
    EXPECT_FALSE(read(R"({"t":"reaction","v":1,"id":"m","emoji":5,"ts":1})"));
    // ids is written even when empty, because reading requires the key.
    EXPECT_EQ(write({p::Receipt{.kind = "d", .ts = 1}}),
              R"({"t":"receipt","v":1,"kind":"d","ids":[],"ts":1})");
    EXPECT_TRUE(read_as<p::Receipt>(R"({"t":"receipt","v":1,"kind":"d","ids":[],"ts":1})").ids.empty());
    EXPECT_FALSE(read(R"({"t":"receipt","v":1,"kind":"d","ts":1})"));
    // One bad entry fails the payload here, whereas mentions in Text would only be emptied.
    EXPECT_FALSE(read(R"({"t":"receipt","v":1,"kind":"d","ids":["a",1],"ts":1})"));
    // An unset ttl is written as null in Settings, though Text leaves it out.
    EXPECT_EQ(write({p::Settings{.ts = 1}}), R"({"t":"settings","v":1,"ttl":null,"ts":1})");
    EXPECT_FALSE(read_as<p::Settings>(R"({"t":"settings","v":1,"ts":1})").ttl);
    EXPECT_EQ(write({p::Profile{.ts = 1}}), R"({"t":"profile","v":1,"avatar":null,"ts":1})");
    // on takes a real boolean only: 1, null and a missing key all fail.
    for (const char* bad :
         {R"({"t":"pin","v":1,"id":"m","on":1,"ts":1})", R"({"t":"pin","v":1,"id":"m","on":null,"ts":1})",
          R"({"t":"pin","v":1,"id":"m","ts":1})"}) {
        EXPECT_FALSE(read(bad)) << bad;
    }
}

TEST(Payload, ConversationCallDeviceAndTaskPayloads) {
    auto meta = read_as<p::Meta>(R"({"t":"meta","v":1,"title":"T"})");
    EXPECT_EQ(meta, (p::Meta{.title = "T"}));
    // title is the one field Meta requires besides t and v, as the read above it shows.
    EXPECT_FALSE(read(R"({"t":"meta","v":1})"));
    EXPECT_TRUE(read_as<p::Meta>(R"({"t":"meta","v":1,"title":"T","set":["title",7]})").set.empty());
    // Four optional fields have a value of the wrong kind and are dropped one by one: kind, ts,
    // archived and topic. The well-formed team, public and set around them are kept.
    auto odd = read_as<p::Meta>(
        R"({"t":"meta","v":1,"title":"T","kind":"x","ts":-5,"archived":"true","topic":3,"team":"tm","public":true,)"
        R"("set":["title"]})");
    EXPECT_EQ(odd, (p::Meta{.title = "T", .set = {"title"}, .team = "tm", .public_ = true}));
    // A fraction makes ts absent here, whereas in variants that require ts it would fail the
    // payload.
    EXPECT_FALSE(read_as<p::Meta>(R"({"t":"meta","v":1,"title":"T","ts":1.5})").ts);
    EXPECT_EQ(write({p::Meta{.title = "T"}}), R"({"t":"meta","v":1,"title":"T"})");

    // data must be present but may be null, so a null value and a missing key are different
    // things.
    EXPECT_TRUE(
        read_as<p::OwnSync>(R"({"t":"own_sync","v":1,"what":"read","data":null,"ts":1})").data.is_null());
    EXPECT_FALSE(read(R"({"t":"own_sync","v":1,"what":"read","ts":1})"));
    // what is free text, so an unknown word is kept and not refused.
    EXPECT_EQ(read_as<p::OwnSync>(R"({"t":"own_sync","v":1,"what":"??","data":{},"ts":1})").what, "??");

    EXPECT_EQ(write({p::TaskReply{.id = "m", .key = "ok", .ts = 1}}),
              R"({"t":"task_reply","v":1,"id":"m","key":"ok","note":null,"ts":1})");
    // An optional note may be missing or null, but a wrong type still fails the payload.
    EXPECT_FALSE(read(R"({"t":"task_reply","v":1,"id":"m","key":"ok","note":5,"ts":1})"));
    EXPECT_FALSE(read_as<p::TaskReply>(R"({"t":"task_reply","v":1,"id":"m","key":"ok","ts":1})").note);

    // host and tasks are lenient: a wrong type gives an empty string or an empty list.
    auto tree = read_as<p::TaskTree>(R"({"t":"task_tree","v":1,"ts":1,"host":42,"tasks":{}})");
    EXPECT_EQ(tree.host, "");
    EXPECT_TRUE(tree.tasks.empty());
    EXPECT_TRUE(
        read_as<p::TaskTree>(R"({"t":"task_tree","v":1,"ts":1,"host":null,"tasks":null})").tasks.empty());
    // This one fails for its missing ts; the fields host and tasks are in order.
    EXPECT_FALSE(read(R"({"t":"task_tree","v":1,"host":"h","tasks":[]})"));
    std::string many = R"({"t":"task_tree","v":1,"ts":1,"tasks":[1,)";
    // Adds 1500 tasks after the leading 1, which makes 1501 elements.
    for (int i = 0; i < 1500; ++i) many += R"({"id":"t)" + std::to_string(i) + R"(","title":"x"},)";
    // Each task ends in a comma, so the last comma is turned into the closing bracket.
    many.back() = ']';
    many += "}";
    auto big = read_as<p::TaskTree>(many);
    ASSERT_EQ(big.tasks.size(), 999u);  // the first of the 1000 elements read is no task
    EXPECT_EQ(big.tasks.front().id, "t0");
    // Reading stops after 1000 elements without an error, so t999 to t1499 are left out. Elements
    // that are no task use up the count too, which is why 999 tasks remain and not 1000.
    EXPECT_EQ(big.tasks.back().id, "t998");

    EXPECT_FALSE(read(R"({"t":"bookmarks","v":1,"items":{}})"));
    EXPECT_FALSE(read(R"({"t":"bookmarks","v":1})"));
    EXPECT_TRUE(read_as<p::Bookmarks>(R"({"t":"bookmarks","v":1,"items":[]})").items.empty());
    // items must be an array, but its entries are free JSON values and are kept in order as they
    // came.
    auto items = read_as<p::Bookmarks>(R"({"t":"bookmarks","v":1,"items":[1,"a",null]})").items;
    EXPECT_EQ(json::write(items), R"([1,"a",null])");

    EXPECT_FALSE(read(R"({"t":"recovery","v":1,"pk":null})"));
    EXPECT_FALSE(read(R"({"t":"call_rec","v":1,"call":"c","on":"true","ts":1})"));
    EXPECT_FALSE(read(R"({"t":"call_rec","v":1,"call":"c","on":true,"ts":1.0})"));
    // An unknown signal kind fails the payload, whereas an unknown presence state further down
    // falls back to offline.
    EXPECT_FALSE(read(R"({"t":"call","v":1,"s":{"kind":"dial","call":"c","ts":1}})"));
    auto call = read_as<p::Call>(R"({"t":"call","v":1,"s":{"kind":"ring","call":"c","ts":1,"room":null}})");
    EXPECT_EQ(call.s.kind, wexa_client::calls::SignalKind::ring);
    EXPECT_FALSE(call.s.room);
}

TEST(Payload, TeamPayloads) {
    // channels is written even when empty, because reading requires it; added and removed are left
    // out.
    EXPECT_EQ(write({p::TeamDir{.ts = 1}}), R"({"t":"team_dir","v":1,"ts":1,"channels":[]})");
    // The number in added empties that list alone: removed is judged by itself, and channels takes
    // values of any type.
    auto dir = read_as<p::TeamDir>(
        R"({"t":"team_dir","v":1,"ts":1,"channels":[5,"x",null],"added":["a",1],"removed":["b"]})");
    EXPECT_TRUE(dir.added.empty());
    EXPECT_EQ(dir.removed, std::vector<std::string>{"b"});
    EXPECT_EQ(json::write(dir.channels), R"([5,"x",null])");
    EXPECT_FALSE(read(R"({"t":"team_dir","v":1,"ts":1,"channels":null})"));
    EXPECT_FALSE(read(R"({"t":"team_dir","v":1,"ts":1,"channels":{}})"));

    // A missing want reads as false, but a null or a number in its place fails the payload.
    EXPECT_FALSE(read_as<p::TeamLog>(R"({"t":"team_log","v":1,"recs":[],"ts":5})").want);
    EXPECT_TRUE(read_as<p::TeamLog>(R"({"t":"team_log","v":1,"recs":[],"want":true})").want);
    EXPECT_FALSE(read(R"({"t":"team_log","v":1,"recs":[],"want":null})"));
    EXPECT_FALSE(read(R"({"t":"team_log","v":1,"recs":[],"want":1})"));

    using wexa_client::team_people::Presence;
    // An unknown word, another case, null, a number or an object that doesn't fit all read as
    // offline, and the rest of the payload stays usable.
    for (const char* state : {R"("busy")", R"("ACTIVE")", "null", "5", R"({"away":1})"}) {
        auto pr = read_as<p::Presence>(std::string(R"({"t":"presence","v":1,"ts":3,"state":)") + state + "}");
        EXPECT_EQ(pr.state, Presence::offline) << state;
        EXPECT_EQ(pr.ts, 3u);
    }
    EXPECT_EQ(read_as<p::Presence>(R"({"t":"presence","v":1,"ts":3})").state, Presence::offline);
    EXPECT_EQ(read_as<p::Presence>(R"({"t":"presence","v":1,"ts":3,"state":"dnd"})").state, Presence::dnd);
    // A state may also come as an object with its name as the key and null as the value. With 1
    // instead of null, as in the loop above, it reads as offline.
    EXPECT_EQ(read_as<p::Presence>(R"({"t":"presence","v":1,"ts":3,"state":{"away":null}})").state,
              Presence::away);
    // The leniency covers state only; a missing ts still fails.
    EXPECT_FALSE(read(R"({"t":"presence","v":1,"state":"active"})"));

    EXPECT_TRUE(
        read_as<p::TeamProfile>(R"({"t":"team_profile","v":1,"profile":null,"ts":1})").profile.is_null());
    EXPECT_FALSE(read(R"({"t":"team_profile","v":1,"ts":1})"));
    // A missing note reads as empty text here, while a null note in team_ask_fwd fails.
    EXPECT_EQ(read_as<p::TeamAsk>(R"({"t":"team_ask","v":1,"team":"x","ts":1})").note, "");
    EXPECT_FALSE(read(R"({"t":"team_ask_fwd","v":1,"account":"a","note":null,"ts":1})"));
    EXPECT_FALSE(read(R"({"t":"team_ask_reply","v":1,"team":"x","ts":1})"));
    EXPECT_FALSE(read(R"({"t":"team_join","v":1,"channel":5,"ts":1})"));
    // The rule against repeated known keys also covers the fields of a variant, even when both
    // values are equal.
    EXPECT_FALSE(read(R"({"t":"team_join","v":1,"channel":"c","ts":1,"ts":1})"));
}

TEST(Payload, EveryVariantRoundTrips) {
    using namespace wexa_client;
    const attachments::Attachment att{.id = "i",
                                      .key = "k",
                                      .digest = "d",
                                      .name = "n",
                                      .mime = "m",
                                      .size = 1,
                                      .ct = 2,
                                      .w = 3,
                                      .note = "gif",
                                      .expires = 4};
    // One sample for each variant, in the order of the variant's alternatives. Several fields hold
    // a set but empty value, such as ttl 0, thread "", archived false or v 0 and 255, so that a
    // writer which took them for unset would break the comparison below.
    const std::vector<Payload> all{
        {p::Text{.v = 0,
                 .id = "m",
                 .ts = 1,
                 .body = "b",
                 .ttl = 0,
                 .reply = rich::ReplyRef{"a", "b", "c"},
                 .att = att,
                 .fwd = true,
                 .thread = "",
                 .mentions = {"*"},
                 .request = workspace::TaskRequest{.task = "t", .title = "x", .expires = 9}}},
        {p::Meta{.title = "T",
                 .kind = workspace::ConvKind::team,
                 .topic = "",
                 .archived = false,
                 .ts = 0,
                 .set = {"title", "kind"},
                 .team = "tm",
                 .public_ = false}},
        {p::Leave{.v = 255}},
        {p::Recovery{.pk = "pk"}},
        {p::Call{.s = {calls::SignalKind::hangup, "c", 5, true, "room", "pid", true}}},
        {p::CallRec{.call = "c", .on = true, .ts = 1}},
        {p::Reaction{.id = "m", .emoji = "🙂", .ts = 2}},
        {p::Receipt{.kind = "r", .ids = {"a", "b"}, .ts = 3}},
        {p::Settings{.ttl = 300, .ts = 4}},
        {p::Profile{.avatar = "AAAA", .ts = 5}},
        {p::OwnSync{.what = "w", .data = *json::parse(R"({"b":[1,-2,0.5],"a":null})"), .ts = 6}},
        {p::Pin{.id = "m", .on = false, .ts = 7}},
        {p::TaskReply{.id = "m", .key = "text", .note = "n", .ts = 8}},
        {p::TeamDir{
            .ts = 9, .channels = {json::Value(1), json::Value("x")}, .added = {"a"}, .removed = {"b"}}},
        {p::TeamJoin{.channel = "c", .ts = 10}},
        {p::TaskTree{.ts = 11,
                     .host = "h",
                     .tasks = {{.id = "a",
                                .parent = "b",
                                .title = "t",
                                .status = "done",
                                .kind = "k",
                                .created = 1,
                                .slug = "s"}}}},
        {p::TeamLog{.recs = {*json::parse(R"({"body":"b","sig":"s"})")}, .want = true}},
        {p::MsgEdit{.id = "m", .body = "new", .ts = 12}},
        {p::MsgDelete{.id = "m", .ts = 13}},
        {p::TeamProfile{.profile = *json::parse(R"({"display_name":"D"})"), .ts = 14}},
        {p::Presence{.state = team_people::Presence::away, .ts = 15}},
        {p::TeamAsk{.team = "t", .note = "n", .ts = 16}},
        {p::TeamAskFwd{.account = "a", .note = "", .ts = 17}},
        {p::TeamAskDone{.account = "a", .approved = true, .ts = 18}},
        {p::TeamAskReply{.team = "t", .name = "N", .approved = false, .ts = 19}},
        {p::Bookmarks{.items = {json::Value(), json::Value(true)}}},
    };
    // A new alternative needs its own sample at the matching position and a higher count here.
    ASSERT_EQ(all.size(), 26u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The position in the list must equal the variant index, so a sample that is missing,
        // doubled or out of order shows up at once.
        EXPECT_EQ(all[i].value.index(), i);
        const std::string text = write(all[i]);
        auto back = read(text);
        // Stops the test before back is dereferenced. The streamed error() is evaluated only when
        // the check fails.
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, all[i]) << text;
        // Output is compact. The search covers the whole text, so sample values must not contain a
        // blank themselves.
        EXPECT_EQ(text.find(' '), std::string::npos) << text;
    }
}
