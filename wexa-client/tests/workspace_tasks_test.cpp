// Task requests, answers and task trees, and the preference commands, on a client state without a
// server.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "state_fixture.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/records/messaging/notify.hpp"
#include "wexa-client/src/team/task_tree.hpp"

namespace wexa_client::testing {
namespace {

namespace json = wexa_base::json;
using workspace::TaskAnswer;
using workspace::TaskOption;
using workspace::TaskRequest;
using workspace::WorkspacePrefs;

// Milliseconds, and the manual clock's starting point. Expected stamps below are written as
// offsets from it.
constexpr std::uint64_t kNow = 1'750'000'000'000ULL;
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::string_view kConv = "c0ffee";
constexpr std::string_view kCarol = "carol@example.org";
// A device address is the account, a slash and the device name. Grants and membership go by
// account, while messages and trees record the device.
constexpr std::string_view kCarolDevice = "carol@example.org/ci";

// A valid request with two options, no expiry and typed answers allowed. Tests change one thing at
// a time, so a new default here shifts many expectations, the fallback text among them.
TaskRequest deploy_request() {
    return {"deploy",
            "Deploy?",
            {{"approve", "Approve", "primary"}, {"reject", "Reject", "danger"}},
            std::nullopt,
            true};
}

// The std::string fill constructor repeats a single char, which cannot express a two-byte
// character such as é.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// problem() returns the first fault it meets, or nothing for a valid request, so a row with two
// faults fixes the order of the checks.
TEST(TaskRequest, ProblemsInCheckOrder) {
    struct Row {
        std::string name;
        std::function<void(TaskRequest&)> set;
        std::optional<std::string> expect;
    };
    const std::string title = "request title must be 1..120 characters";
    const std::string label = "option labels must be 1..40 characters";
    // Nine options that also have a bad, repeated key. With nine the count is reported; cut to
    // eight, the key is, before its repetition.
    std::vector<TaskOption> nine(9, TaskOption{"Bad Key", "x", ""});
    // Title length is counted in characters, not bytes, and includes leading blanks: 3 + 118 = 121
    // is refused and 3 + 117 = 120 passes. A title of blanks alone is refused too.
    const std::vector<Row> rows = {
        {"valid", [](auto&) {}, std::nullopt},
        {"task with a capital", [](auto& r) { r.task = "Deploy"; }, "task must be [a-z0-9._-]{1,64}"},
        {"task of 65", [](auto& r) { r.task = std::string(65, 'a'); }, "task must be [a-z0-9._-]{1,64}"},
        {"121 characters", [](auto& r) { r.title = std::string(121, 't'); }, title},
        {"blanks only", [](auto& r) { r.title = "   "; }, title},
        {"line feed", [](auto& r) { r.title = "a\nb"; }, title},
        {"tab", [](auto& r) { r.title = "a\tb"; }, title},
        {"120 two-byte characters", [](auto& r) { r.title = repeat("é", 120); }, std::nullopt},
        {"leading spaces count", [](auto& r) { r.title = "   " + std::string(118, 't'); }, title},
        {"leading spaces in 120", [](auto& r) { r.title = "   " + std::string(117, 't'); }, std::nullopt},
        {"nine options", [&](auto& r) { r.options = nine; }, "at most 8 options"},
        {"eight options, bad first key", [&](auto& r) { r.options.assign(nine.begin(), nine.begin() + 8); },
         R"(option key "Bad Key" must be [a-z0-9_-]{1,32})"},
        {"nothing to answer",
         [](auto& r) {
             // Both ways to answer must go to trigger this. A later row clears the options alone
             // and stays valid, because typed answers remain.
             r.options.clear();
             r.free_text = false;
         },
         "a request needs options or a typed answer"},
        {"typed answer alone", [](auto& r) { r.options.clear(); }, std::nullopt},
        {"capital key", [](auto& r) { r.options[0].key = "Approve"; },
         R"(option key "Approve" must be [a-z0-9_-]{1,32})"},
        {"text with free_text", [](auto& r) { r.options[1].key = "text"; },
         R"(option key "text" is the typed answer)"},
        {"text without free_text",
         [](auto& r) {
             // The key "text" is reserved just while typed answers are on, since it then names the
             // typed answer. With them off it is an ordinary option key.
             r.options[1].key = "text";
             r.free_text = false;
         },
         std::nullopt},
        {"repeated key",
         [](auto& r) {
             r.options = {{"ok", "A", ""}, {"ok", "B", ""}};
         },
         R"(option key "ok" repeats)"},
        {"blank label", [](auto& r) { r.options[1].label = " "; }, label},
        {"long label", [](auto& r) { r.options[1].label = std::string(41, 'l'); }, label},
    };
    for (const auto& row : rows) {
        TaskRequest r = deploy_request();
        row.set(r);
        EXPECT_EQ(r.problem(), row.expect) << row.name;
    }
    // The cleaner keeps leading blanks in the title, which matches their being counted in the
    // length.
    TaskRequest spaced = deploy_request();
    spaced.title = "   Deploy?";
    EXPECT_EQ(TaskRequest::sanitized(spaced)->title, "   Deploy?");
}

TEST(TaskRequest, StylesAnswersAndFallback) {
    TaskRequest r = deploy_request();
    // Styles are matched exactly, case included: "Danger", the empty style and "loud" become
    // "default", and "danger" stays. An unknown style never refuses the request here.
    r.options = {{"a", "A", "Danger"}, {"b", "B", ""}, {"c", "C", "loud"}, {"d", "D", "danger"}};
    auto s = TaskRequest::sanitized(r);
    ASSERT_TRUE(s);
    std::vector<std::string> styles;
    for (const auto& o : s->options) styles.push_back(o.style);
    EXPECT_EQ(styles, (std::vector<std::string>{"default", "default", "default", "danger"}));

    // A typed answer needs a note that is not blank and has at most 1000 characters. For a named
    // option the note may be absent, but the same upper limit holds.
    const TaskRequest d = deploy_request();
    EXPECT_FALSE(d.accepts("text", std::nullopt));
    EXPECT_FALSE(d.accepts("text", std::string("   ")));
    EXPECT_FALSE(d.accepts("text", std::string(1001, 'n')));
    EXPECT_TRUE(d.accepts("text", std::string("ok")));
    EXPECT_TRUE(d.accepts("approve", std::nullopt));
    EXPECT_FALSE(d.accepts("approve", std::string(1001, 'n')));
    EXPECT_FALSE(d.accepts("nope", std::nullopt));
    // Without typed answers "text" is just an unknown key, so even a good note does not help.
    TaskRequest closed = d;
    closed.free_text = false;
    EXPECT_FALSE(closed.accepts("text", std::string("ok")));

    // The plain-text form lists each option as label and key, then the typed answer if allowed,
    // for a reader whose client shows only the body.
    const std::string tail =
        "\nOptions: Approve [approve] \u00b7 Reject [reject] \u00b7 a typed answer\n"
        "(answer in WEXA 0.11 or later)";
    EXPECT_EQ(d.fallback_body("Deploy build 41?"), "Deploy build 41?" + tail);
    // A blank body is replaced by the title. In the next check trailing line feeds are removed
    // first, so no empty line precedes the options.
    EXPECT_EQ(d.fallback_body("   "), "Deploy?" + tail);
    EXPECT_EQ(d.fallback_body("Deploy build 41?\n\n"), "Deploy build 41?" + tail);
    TaskRequest typed = d;
    typed.options.clear();
    EXPECT_EQ(typed.fallback_body("x"), "x\nOptions: a typed answer\n(answer in WEXA 0.11 or later)");

    // A request of the wrong type is dropped by itself: the message still reads and its thread
    // survives.
    auto m = read_message(
        R"({"id":"m","from":"carol@example.org/ci","body":"b","ts":1,"mine":false,"request":5,"thread":"t"})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->request);
    EXPECT_EQ(m->thread, "t");
}

// Produces a task that the tree cleaner keeps unchanged, provided the id is valid and the parent
// exists. Its times stay at their defaults.
tree::TreeTask task(std::string id, std::optional<std::string> parent = std::nullopt,
                    std::string title = "t") {
    tree::TreeTask t;
    t.id = std::move(id);
    t.parent = std::move(parent);
    t.title = std::move(title);
    t.status = "running";
    return t;
}

std::vector<std::string> ids(const std::vector<tree::TreeTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.id);
    return out;
}

// Keyed by id, so two trees compare by their links whatever the order of their tasks.
std::map<std::string, std::optional<std::string>> parents(const std::vector<tree::TreeTask>& tasks) {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& t : tasks) out[t.id] = t.parent;
    return out;
}

TEST(TaskTree, CleanOneLine) {
    EXPECT_EQ(tree::clean("  word\tword\n ", 120), "word word");
    // The cut at 120 leaves 115 x and 5 blanks, and the blanks are trimmed afterwards. Had the run
    // been collapsed first, some y would have fitted.
    EXPECT_EQ(tree::clean(std::string(115, 'x') + "     " + std::string(10, 'y'), 120),
              std::string(115, 'x'));
    // Control characters vanish, U+0085 among them, while the no-break space stays. The literal is
    // split because \x takes as many hex digits as follow and would swallow the b.
    EXPECT_EQ(tree::clean("a\x01"
                          "b\u0085c\u00a0d",
                          120),
              "abc\u00a0d");
    // The limit counts characters: 64 é are kept although they take 128 bytes.
    EXPECT_EQ(tree::clean(repeat("é", 70), 64), repeat("é", 64));
}

TEST(TaskTree, RepairKeepsABoundedForest) {
    std::vector<tree::TreeTask> many;
    // Too many tasks shorten the list instead of voiding it: of t0 to t599 the first 500 stay,
    // ending at t499.
    for (int i = 0; i < 600; ++i) many.push_back(task(fmt::format("t{}", i)));
    auto kept = tree::sanitize_tree(many, kNow);
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept.back().id, "t499");

    // The first usable task with an id wins. The first b has a title that cleans to nothing, so it
    // is dropped without claiming the id, and the second b is kept. Ids with a slash, empty ids
    // and ids of 65 characters are dropped.
    auto dup = tree::sanitize_tree({task("a", std::nullopt, "first"), task("a", std::nullopt, "second"),
                                    task("b", std::nullopt, " \x01\t "), task("b", std::nullopt, "kept"),
                                    task("c/d"), task(""), task(std::string(65, 'e')), task("Ok.:_-9")},
                                   kNow);
    EXPECT_EQ(ids(dup), (std::vector<std::string>{"a", "b", "Ok.:_-9"}));
    EXPECT_EQ(dup[0].title, "first");
    EXPECT_EQ(dup[1].title, "kept");

    // A bad field is repaired and the task stays: the long title is cut, the status becomes
    // "unknown", the kind is emptied, and slug and thread are removed. A creation time in the
    // future is pulled back to now, while 0 is left alone.
    auto fields = task("f");
    fields.title = std::string(130, 'x');
    fields.status = "Done";
    fields.kind = "ci2";
    fields.created = kNow + kHour;
    fields.updated = 0;
    fields.slug = "Up";
    fields.thread = "a.b";
    fields.host = "h\nost";
    // The accepted counterparts. The character rules differ by field: a slug may hold a dot, which
    // a thread may not, and a thread may hold capitals, which a slug may not.
    auto other = task("g");
    other.status = "cancelled";
    other.kind = "build-step_x";
    other.slug = "deploy.1";
    other.thread = "T_1-x";
    auto f = tree::sanitize_tree({fields, other}, kNow);
    EXPECT_EQ(f[0].title, std::string(120, 'x'));
    EXPECT_EQ(f[0].status, "unknown");
    EXPECT_EQ(f[0].kind, "");
    EXPECT_EQ(f[0].created, kNow);
    EXPECT_EQ(f[0].updated, 0u);
    EXPECT_FALSE(f[0].slug);
    EXPECT_FALSE(f[0].thread);
    EXPECT_EQ(f[0].host, "h ost");
    EXPECT_EQ(f[1].status, "cancelled");
    EXPECT_EQ(f[1].kind, "build-step_x");
    EXPECT_EQ(f[1].slug, "deploy.1");
    EXPECT_EQ(f[1].thread, "T_1-x");
}

TEST(TaskTree, ParentsSettled) {
    // A parent that is the task itself, or that is not in the list, is cleared. The task then
    // becomes a root, and c keeps its link to b.
    auto self = tree::sanitize_tree({task("a", "a"), task("b", "zz"), task("c", "b")}, kNow);
    EXPECT_EQ(parents(self), (std::map<std::string, std::optional<std::string>>{
                                 {"a", std::nullopt}, {"b", std::nullopt}, {"c", "b"}}));
    // Breaking a loop costs one link: C loses its parent and becomes the root, with B under it and
    // A under B.
    auto cycle = tree::sanitize_tree({task("A", "B"), task("B", "C"), task("C", "A")}, kNow);
    EXPECT_EQ(parents(cycle), (std::map<std::string, std::optional<std::string>>{
                                  {"A", "B"}, {"B", "C"}, {"C", std::nullopt}}));

    // A chain of ten exceeds the depth limit of 8. Task t9 would be on level 9, so it becomes a
    // root, and t10 stays under it on level 2.
    std::vector<tree::TreeTask> chain;
    for (int i = 1; i <= 10; ++i)
        chain.push_back(
            task(fmt::format("t{}", i), i == 1 ? std::nullopt : std::optional(fmt::format("t{}", i - 1))));
    // The same links must be cut when children come before their parents, so depth cannot be
    // worked out from list position.
    for (bool reversed : {false, true}) {
        auto list = chain;
        if (reversed) std::reverse(list.begin(), list.end());
        auto p = parents(tree::sanitize_tree(list, kNow));
        EXPECT_EQ(p.at("t9"), std::nullopt) << reversed;
        EXPECT_EQ(p.at("t10"), "t9") << reversed;
        EXPECT_EQ(p.at("t8"), "t7") << reversed;
        EXPECT_EQ(p.at("t2"), "t1") << reversed;
    }
    EXPECT_EQ(ids(tree::sanitize_tree(chain, kNow)), ids(chain));  // the order stays
}

TEST(TaskTree, ReadingTheIncomingList) {
    // Anything but an array reads as an empty list, even an object that would be a valid task by
    // itself.
    EXPECT_TRUE(tree::lenient_tasks(*json::parse(R"({"id":"a","title":"t"})")).empty());
    EXPECT_TRUE(tree::lenient_tasks(*json::parse(R"("tasks")")).empty());
    std::string big = "[";
    // The comma is written before each entry except the first, and doubled braces give fmt literal
    // ones. Of 1500 entries the reader takes 1000, then the cleaner takes 500.
    for (int i = 0; i < 1500; ++i) big += fmt::format(R"({}{{"id":"t{}","title":"x"}})", i ? "," : "", i);
    auto read = tree::lenient_tasks(*json::parse(big + "]"));
    EXPECT_EQ(read.size(), 1000u);
    EXPECT_EQ(tree::sanitize_tree(read, kNow).size(), 500u);
    // An absent or null title drops the entry, since a title is required. Null in an optional
    // field means that the field is not set.
    auto some = tree::lenient_tasks(*json::parse(
        R"([{"id":"a"},{"id":"b","title":"x","parent":null,"slug":null,"thread":null},{"id":"c","title":null}])"));
    ASSERT_EQ(ids(some), std::vector<std::string>{"b"});
    EXPECT_FALSE(some[0].parent);
    EXPECT_FALSE(some[0].slug);
    EXPECT_FALSE(some[0].thread);
}

// A state with a conversation shared with carol, the system; the process clock is manual.
class Tasks : public ::testing::Test {
  protected:
    // Carol starts as a bare member, neither a contact nor an allowed system. Tests add those
    // through allow_carol, so refusals can be checked first. The inner state is built before this
    // runs, when the manual clock is not yet installed.
    void SetUp() override {
        wexa_base::rt::set_clock(&clock);
        ConversationInfo c;
        c.id = std::string(kConv);
        c.members = {"alice@example.org", std::string(kCarol)};
        c.active = true;
        inner.conversations[c.id] = c;
    }
    // The clock is a member of the fixture, so the process must stop pointing to it before the
    // fixture is destroyed.
    void TearDown() override { wexa_base::rt::set_clock(nullptr); }

    // Sets up both conditions for trusting a system: a contact with unchanged device keys, and an
    // entry in the preferences. Passing false leaves just the verification out. An earlier contact
    // for carol is overwritten.
    void allow_carol(bool verified = true) {
        inner.contacts[std::string(kCarol)] =
            Contact{std::string(kCarol), {{std::string(kCarolDevice), {"k", 1, std::nullopt}}}, verified};
        inner.ws.prefs.systems[std::string(kCarol)] = {1, "CI", true};
    }
    // Stores a request from carol's device directly, as if already received. The default has no
    // expiry.
    Message& requested(std::string id = "req", std::optional<std::uint64_t> expires = std::nullopt) {
        Message m;
        m.id = std::move(id);
        m.from = std::string(kCarolDevice);
        m.body = "Deploy?";
        m.ts = kNow;
        m.request = deploy_request();
        m.request->expires = expires;
        return inner.add_message(kConv, m);
    }
    // The account is derived from the sending device, so the two arguments cannot disagree. The
    // default sender is another device of alice, whose account is a member.
    std::vector<UiEvent> reply(std::string_view id, std::string_view key, std::optional<std::string> note,
                               std::uint64_t ts, std::string_view from = "alice@example.org/desk") {
        return inner.on_task_reply(kConv, from, wexa_proto::account_of(from).value(), id, key, note, ts);
    }
    // Calls the handler for incoming trees directly, with defaults that describe a tiny valid
    // tree. Tests then vary the stamp, tasks, host or device.
    std::vector<UiEvent> tree_in(std::uint64_t ts, std::vector<tree::TreeTask> tasks = {task("a")},
                                 std::string host = "ci-1", std::string_view from = kCarolDevice) {
        return inner.on_task_tree(kConv, from, wexa_proto::account_of(from).value(), ts, host,
                                  std::move(tasks));
    }
    // Success becomes "answered", which differs from each refusal text, so one string comparison
    // covers both outcomes.
    std::string answer_error(std::string_view id, std::string_view key, std::optional<std::string> note) {
        auto r = inner.answer_request(kConv, id, key, std::move(note));
        return r ? std::string("answered") : r.error().to_string();
    }
    // Reads both files, so a change shows up whichever of them it was written to. A file that
    // cannot be opened counts as empty, and the separator keeps bytes from passing unseen from one
    // file to the other.
    std::string state_files() const {
        std::string all;
        for (const char* name : {"state.wexa", "state.journal"}) {
            std::ifstream in(dir.path / name, std::ios::binary);
            all += std::string(std::istreambuf_iterator<char>(in), {}) + "|";
        }
        return all;
    }

    // Declaration order matters: inner is built from dir.path and must come after dir, which also
    // means it is destroyed before the directory object.
    wexa_base::rt::ManualClock clock{kNow};
    TempDir dir;
    Inner inner = make_inner(dir.path);
};

TEST_F(Tasks, ReceivedAnswers) {
    requested("req", kNow + kHour);
    const auto event = [&](TaskAnswer a, bool accepted) {
        return std::vector<UiEvent>{
            UiEvent{UiEvent::Answer{std::string(kConv), "req", std::move(a), accepted}}};
    };
    // Dropped without a trace.
    EXPECT_TRUE(reply("req", "approve", std::nullopt, kNow, "mallory@example.org/x").empty());
    // These four fail on form or target: a request id of 65 characters, a key with a capital, a
    // note of 1001 characters, and an id that matches no message. None yields an event.
    EXPECT_TRUE(reply(std::string(65, 'r'), "approve", std::nullopt, kNow).empty());
    EXPECT_TRUE(reply("req", "Approve", std::nullopt, kNow).empty());
    EXPECT_TRUE(reply("req", "text", std::string(1001, 'n'), kNow).empty());
    EXPECT_TRUE(reply("missing", "approve", std::nullopt, kNow).empty());
    // Not fitting: reported, not stored.
    EXPECT_EQ(reply("req", "nope", std::nullopt, kNow),
              event({"alice@example.org/desk", "nope", {}, kNow}, false));
    // One millisecond past the expiry. The option itself is valid, so lateness is the sole reason
    // here.
    clock.set_ms(kNow + kHour + 1);
    EXPECT_EQ(reply("req", "approve", std::nullopt, kNow + kHour + 1),
              event({"alice@example.org/desk", "approve", {}, kNow + kHour + 1}, false));
    // Set back before the expiry, so that the next answer can be accepted.
    clock.set_ms(kNow);
    EXPECT_FALSE(inner.find_message(kConv, "req")->answer);

    // A future ts counts as now.
    const TaskAnswer first{"alice@example.org/desk", "text", std::string(" ship it "), kNow};
    // Five hours ahead lies beyond the one-hour expiry, yet the answer is accepted and stored with
    // kNow. Its note keeps the outer blanks.
    EXPECT_EQ(reply("req", "text", first.note, kNow + 5 * kHour), event(first, true));
    EXPECT_EQ(inner.find_message(kConv, "req")->answer, first);
    EXPECT_TRUE(reply("req", "text", first.note, kNow + 5 * kHour).empty());  // the same reply again
    // The first accepted answer is final: a different one is reported as not accepted and the
    // stored one stays.
    EXPECT_EQ(reply("req", "reject", std::nullopt, kNow),
              event({"alice@example.org/desk", "reject", {}, kNow}, false));
    EXPECT_EQ(inner.find_message(kConv, "req")->answer, first);
}

// Each step removes the obstacle that the previous refusal named, so the sequence also fixes which
// check speaks first.
TEST_F(Tasks, AnsweringRefusals) {
    requested("req", kNow + 10);
    Message plain;
    plain.id = "plain";
    plain.from = std::string(kCarolDevice);
    inner.add_message(kConv, plain);

    EXPECT_EQ(answer_error("none", "approve", std::nullopt), "not found");
    EXPECT_EQ(answer_error("plain", "approve", std::nullopt), "that message is not a task request");
    EXPECT_EQ(answer_error("req", "approve", std::nullopt),
              "security: carol@example.org is not an allowed system");
    allow_carol(false);
    EXPECT_EQ(answer_error("req", "approve", std::nullopt),
              "security: carol@example.org is not verified on this device: compare safety numbers to answer");
    inner.contacts.at(std::string(kCarol)).verified = true;
    EXPECT_EQ(answer_error("req", "text", std::string("   ")), "a typed answer is 1..1000 characters");
    EXPECT_EQ(answer_error("req", "nope", std::nullopt), R"("nope" is not an answer to this request)");
    // The request expires at kNow + 10, so kNow + 11 is the first moment that is too late.
    clock.set_ms(kNow + 11);
    EXPECT_EQ(answer_error("req", "approve", std::nullopt), "this request has expired");
    clock.set_ms(kNow + 10);
    // At expiry it is taken; the send fails here (no group), and nothing is recorded.
    EXPECT_NE(answer_error("req", "approve", std::nullopt), "this request has expired");
    EXPECT_FALSE(inner.find_message(kConv, "req")->answer);

    // Index 0 is "req", the first message added. The answer is planted directly, because sending
    // one does not succeed in this fixture.
    inner.messages[std::string(kConv)][0].answer = TaskAnswer{"x@example.org/y", "reject", std::nullopt, 1};
    EXPECT_EQ(answer_error("req", "approve", std::nullopt), "this request was already answered (reject)");
    // A request on an own message skips the systems check.
    Message own = inner.messages[std::string(kConv)][0];
    own.id = "own";
    own.mine = true;
    // The copy carries the answer planted above, which has to go for the request to be open again.
    own.answer.reset();
    inner.add_message(kConv, own);
    // With the grants gone, getting as far as the complaint about the key shows that the systems
    // check was passed over.
    inner.ws.prefs.systems.clear();
    EXPECT_EQ(answer_error("own", "nope", std::nullopt), R"("nope" is not an answer to this request)");
}

// The conditions are met one at a time: grant, verification, unchanged keys, membership. Until the
// last holds, a tree yields no event and nothing is stored.
TEST_F(Tasks, TreesFromAllowedMembersOnly) {
    EXPECT_TRUE(tree_in(kNow).empty());  // no system
    allow_carol(false);
    EXPECT_TRUE(tree_in(kNow).empty());  // not verified
    inner.contacts.at(std::string(kCarol)).verified = true;
    // The contact is still marked verified, so a pending key change alone is enough to shut the
    // tree out.
    inner.contacts.at(std::string(kCarol)).devices.begin()->second.changed_to = "k2";
    EXPECT_TRUE(tree_in(kNow).empty());  // keys changed
    inner.contacts.at(std::string(kCarol)).devices.begin()->second.changed_to.reset();
    auto& members = inner.conversations.at(std::string(kConv)).members;
    members = {"alice@example.org"};
    EXPECT_TRUE(tree_in(kNow).empty());  // not a member yet
    EXPECT_TRUE(inner.ws.trees.empty());
    members.push_back(std::string(kCarol));

    // Copies taken before the first accepted tree, to show that a tree adds no message and does
    // not raise the unread count.
    const auto before = inner.messages;
    const auto unread = inner.conversations.at(std::string(kConv)).unread;
    EXPECT_EQ(tree_in(kNow - 100, {task("a")}, std::string(100, 'h')),
              std::vector<UiEvent>{UiEvent{UiEvent::TaskTree{std::string(kConv)}}});
    const auto& stored = inner.ws.trees.at(std::string(kConv));
    EXPECT_EQ(stored.host, std::string(64, 'h'));
    EXPECT_EQ(stored.from, kCarolDevice);
    EXPECT_EQ(inner.conversations.at(std::string(kConv)).tree_ts, kNow - 100);
    EXPECT_EQ(inner.messages, before);
    EXPECT_EQ(inner.conversations.at(std::string(kConv)).unread, unread);

    // A tree must be strictly newer than the stored one. An equal stamp loses, so a repeated
    // delivery changes nothing.
    EXPECT_TRUE(tree_in(kNow - 100, {task("b")}).empty());  // same ts: the first stays
    EXPECT_TRUE(tree_in(kNow - 200, {task("b")}).empty());
    EXPECT_EQ(inner.ws.trees.at(std::string(kConv)).tasks.at(0).id, "a");
    // Another device of the same account may replace the tree, and an empty task list is a valid
    // replacement. Keeping the raw stamp would block later trees for a day.
    EXPECT_EQ(tree_in(kNow + 24 * kHour, {}, "h", "carol@example.org/other").size(), 1u);
    EXPECT_EQ(inner.ws.trees.at(std::string(kConv)).ts, kNow);  // a day ahead is stored as now
    EXPECT_EQ(inner.ws.trees.at(std::string(kConv)).from, "carol@example.org/other");
    EXPECT_TRUE(inner.ws.trees.at(std::string(kConv)).tasks.empty());

    // The stored stamp is now kNow, so the clock has to move on for a newer tree to be possible.
    clock.set_ms(kNow + 5);
    EXPECT_EQ(tree_in(kNow + 5, {task("x", "x")}, "a\nb").size(), 1u);
    auto read = inner.task_tree(kConv);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->host, "a b");
    // The task named itself as parent, and the link is gone. Fields without a value, such as
    // parent and kind, are left out of the JSON.
    EXPECT_EQ(
        json::write(*read),
        R"({"ts":1750000000005,"host":"a b","from":"carol@example.org/ci","tasks":[{"id":"x","title":"t",)"
        R"("status":"running","created":0,"updated":0}]})");
    EXPECT_FALSE(inner.task_tree("unknown"));
}

TEST_F(Tasks, PreferenceSyncFromOwnDevices) {
    // A stamp in the past leaves room for both a tie and a newer record. The grant on the next
    // line shows later whether the old record was replaced or merged.
    inner.ws.prefs.updated = kNow - kHour;
    inner.ws.prefs.systems["mine@example.org"] = {1, "Mine", true};
    auto sync = [&](const json::Value& v) {
        return inner.on_own_sync(kConv, "alice@example.org", "ws_prefs", v, 0);
    };
    WorkspacePrefs p;
    // An equal stamp does not replace the stored record, nor does an older one or a value that is
    // not a record. The keywords would give a wrong replacement away.
    p.updated = kNow - kHour;
    p.keywords = {"equal"};
    EXPECT_TRUE(sync(json::to_value(p)).empty());
    p.updated = 0;
    EXPECT_TRUE(sync(json::to_value(p)).empty());
    EXPECT_TRUE(sync(json::Value("a string")).empty());
    EXPECT_TRUE(inner.ws.prefs.keywords.empty());

    // The stamp, an hour ahead, is stored as kNow. Otherwise this device's own edits would look
    // older than the record for an hour.
    p.updated = kNow + kHour;
    p.keywords.clear();
    for (int i = 0; i < 60; ++i) p.keywords.push_back(fmt::format("k{}", i));
    // A synced record is cleaned leniently: the end at 1500 drops the quiet hours and 60 keywords
    // become 50, where the set command would refuse.
    p.dnd = workspace::Dnd{0, 1500, {}};
    EXPECT_EQ(sync(json::to_value(p)), std::vector<UiEvent>{UiEvent{UiEvent::Workspace{}}});
    EXPECT_EQ(inner.ws.prefs.updated, kNow);
    EXPECT_EQ(inner.ws.prefs.keywords.size(), 50u);
    EXPECT_FALSE(inner.ws.prefs.dnd);
    EXPECT_TRUE(inner.ws.prefs.systems.empty());  // the whole record was replaced
}

TEST_F(Tasks, PreferenceCommands) {
    // Saved first, so that there is a baseline to compare with after the refusals.
    ASSERT_TRUE(inner.save().ok());
    const std::string saved = state_files();
    auto err = [](const Status& s) { return s ? std::string("ok") : s.error().to_string(); };

    WorkspacePrefs edit;
    edit.enabled = true;
    // An edit cannot introduce a system that is not already granted. That needs grant_system,
    // which checks the contact's verification.
    edit.systems["carol@example.org"] = {1, "CI", true};
    EXPECT_EQ(err(inner.set_workspace_prefs(edit)),
              "carol@example.org is not an allowed system; verify it and use grant_system");
    edit.systems.clear();
    edit.keywords = {std::string(65, 'k')};
    EXPECT_EQ(err(inner.set_workspace_prefs(edit)), "keywords are 1..64 characters");

    EXPECT_EQ(err(inner.grant_system(" carol ", "")), "carol is not user@home");
    EXPECT_EQ(err(inner.grant_system(" alice@example.org ", "")), "this is your own account");
    EXPECT_EQ(err(inner.grant_system("carol@example.org", "")),
              "security: compare safety numbers with carol@example.org first (no conversation with it yet)");
    // Marked verified but with a pending key change: the change is reported, so the verified flag
    // alone does not suffice.
    inner.contacts[std::string(kCarol)] =
        Contact{std::string(kCarol), {{std::string(kCarolDevice), {"k", 1, std::string("k2")}}}, true};
    EXPECT_EQ(
        err(inner.grant_system("carol@example.org", "")),
        "carol@example.org's keys changed; compare safety numbers, then accept the change to keep messaging");
    inner.contacts.at(std::string(kCarol)).devices.begin()->second.changed_to.reset();
    inner.contacts.at(std::string(kCarol)).verified = false;
    EXPECT_EQ(err(inner.grant_system("carol@example.org", "")),
              "security: compare safety numbers with carol@example.org and mark it verified first");
    // Filled in memory without a save, so the files still match the baseline. Carol would be
    // number 201.
    for (int i = 0; i < 200; ++i) inner.ws.prefs.systems[fmt::format("s{}@example.org", i)] = {1, "S", true};
    inner.contacts.at(std::string(kCarol)).verified = true;
    EXPECT_EQ(err(inner.grant_system("carol@example.org", "")), "at most 200 systems");
    // Revoking a system that was never granted succeeds without effect: the stamp stays 0.
    EXPECT_EQ(err(inner.revoke_system("nobody@example.org")), "ok");
    EXPECT_EQ(inner.ws.prefs.updated, 0u);
    EXPECT_EQ(state_files(), saved);  // refusals change and save nothing

    // The limit applies to new entries, so a renewal passes at 200. It replaces the label and sets
    // the grant time to now.
    inner.contacts["s7@example.org"] = Contact{"s7@example.org", {}, true};
    EXPECT_EQ(err(inner.grant_system("s7@example.org", "again")), "ok");  // one of the 200 is renewed
    EXPECT_EQ(inner.ws.prefs.systems.at("s7@example.org"), (workspace::SystemGrant{kNow, "again", true}));
    inner.ws.prefs.systems.clear();
    // The account is trimmed and lower-cased before use. The label cleans to nothing, so the
    // account stands in for it.
    EXPECT_EQ(err(inner.grant_system("  Carol@Example.ORG ", " \x01\t ")), "ok");
    EXPECT_EQ(inner.ws.prefs.systems.at("carol@example.org").label, "carol@example.org");
    // The renewal above already took kNow and the clock has not moved. Each change must raise the
    // stamp, so this one takes the stored value plus one.
    EXPECT_EQ(inner.ws.prefs.updated, kNow + 1);
    EXPECT_NE(state_files(), saved);

    // The page's stamp and grant time are not the page's to set; label and notify are.
    clock.set_ms(kNow - 1000);
    edit = inner.ws.prefs;
    edit.keywords = {"Deploy"};
    edit.updated = kNow * 2;
    edit.systems.clear();
    // The key is lower-cased and so finds the existing grant. That entry keeps its grant time kNow
    // instead of 42.
    edit.systems["CAROL@EXAMPLE.ORG"] = {42, "Builds", false};
    EXPECT_EQ(err(inner.set_workspace_prefs(edit)), "ok");
    EXPECT_EQ(inner.ws.prefs.updated, kNow + 2);
    EXPECT_EQ(inner.ws.prefs.keywords, std::vector<std::string>{"deploy"});
    EXPECT_EQ(inner.ws.prefs.systems.at("carol@example.org"),
              (workspace::SystemGrant{kNow, "Builds", false}));

    // Revoking trims and lower-cases the account just as granting does, and it raises the stamp
    // once more.
    EXPECT_EQ(err(inner.revoke_system(" CAROL@example.org")), "ok");
    EXPECT_TRUE(inner.ws.prefs.systems.empty());
    EXPECT_EQ(inner.ws.prefs.updated, kNow + 3);
}

TEST_F(Tasks, GrantState) {
    using K = notify::Grant::Kind;
    // A verified contact without a grant is not_system: verification alone does not make an
    // account a system.
    inner.contacts["dave@example.org"] = Contact{"dave@example.org", {}, true};
    EXPECT_EQ(inner.grant_state("dave@example.org").kind, K::not_system);
    allow_carol();
    EXPECT_EQ(inner.grant_state(kCarol).kind, K::allowed);
    // Both faults are present at once, and the key change is the one reported.
    inner.contacts.at(std::string(kCarol)).verified = false;
    inner.contacts.at(std::string(kCarol)).devices.begin()->second.changed_to = "k2";
    EXPECT_EQ(
        inner.grant_state(kCarol),
        (notify::Grant{
            K::refused,
            "carol@example.org's keys changed: compare safety numbers and verify them again to answer"}));
    // The grant outlives the contact, so the state is refused and not not_system. An absent
    // contact counts as unverified.
    inner.contacts.erase(std::string(kCarol));
    EXPECT_EQ(inner.grant_state(kCarol),
              (notify::Grant{
                  K::refused,
                  "carol@example.org is not verified on this device: compare safety numbers to answer"}));
}

}  // namespace
}  // namespace wexa_client::testing
