#include "wexa-client/src/state/client.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "save_watch.hpp"
#include "state_fixture.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/conversations/messages_json.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/journal.hpp"
#include "wexa-client/tests/kill_rounds.hpp"
#include "wexa-core/src/conversation.hpp"

namespace {

using namespace wexa_client;
using namespace wexa_client::testing;

ConversationInfo conv(std::string id, std::uint64_t last_ts) {
    ConversationInfo c;
    c.id = std::move(id);
    c.last_ts = last_ts;
    return c;
}

TEST(Client, ConversationsNewestFirstTiesByAscendingId) {
    TempDir dir;
    Inner in = make_inner(dir.path);
    auto empty = Client::assemble(make_inner(dir.path), "https://api.example.org");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->conversations().empty());

    for (auto c : {conv("b", 5), conv("a", 5), conv("c", 9), conv("d", 1)}) in.conversations[c.id] = c;
    auto client = Client::assemble(std::move(in), "https://api.example.org");
    ASSERT_TRUE(client);
    std::vector<std::string> order;
    for (const auto& c : client->conversations()) order.push_back(c.id);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST(Client, AssembledHandleSharesOneState) {
    TempDir dir;
    Inner in = make_inner(dir.path);
    const auto public_key = in.api.key().public_key();
    auto made = Client::assemble(std::move(in), "https://other.example.org");
    ASSERT_TRUE(made);
    const Client a = *made;
    const Client b = a;
    EXPECT_EQ(a.device_id(), kDeviceId);
    EXPECT_EQ(a.account(), "alice@example.org");
    EXPECT_EQ(a.api().base(), "https://other.example.org");
    EXPECT_EQ(a.api().device_id(), kDeviceId);
    EXPECT_EQ(a.api().key().public_key(), public_key);
    EXPECT_EQ(a.lock()->api.base(), "https://api.example.org");

    a.lock()->conversations["x"] = conv("x", 1);
    EXPECT_EQ(b.conversations().size(), 1u);
    EXPECT_FALSE(b.outbox_running().exchange(true));
    EXPECT_TRUE(a.outbox_running().exchange(false));

    auto odd = Client::assemble(make_inner(dir.path, "not a device id"), "https://api.example.org");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->account(), "");
    EXPECT_EQ(odd->lock()->my_account(), "");
    EXPECT_EQ(a.lock()->my_account(), "alice@example.org");
}

TEST(Client, OpenRestoresTheSavedClient) {
    TempDir dir;
    auto missing = Client::open(dir.path, kVaultKey);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "not signed in");

    Inner in = make_inner(dir.path);
    const auto public_key = in.api.key().public_key();
    const auto fingerprint = in.device.fingerprint();
    // Disappearing messages whose time passed while the client was closed are gone once it opens.
    auto message = [](std::string id, std::optional<std::uint64_t> expires) {
        Message m;
        m.id = std::move(id);
        m.expires_ms = expires;
        return m;
    };
    in.messages["c"] = {message("gone", 1), message("kept", std::nullopt),
                        message("later", now_ms() + 3'600'000)};
    ASSERT_TRUE(in.save());
    {
        auto opened = Client::open(dir.path, kVaultKey);
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(opened->device_id(), kDeviceId);
        EXPECT_EQ(opened->api().base(), "https://api.example.org");
        EXPECT_EQ(opened->api().key().public_key(), public_key);
        EXPECT_EQ(opened->lock()->device.fingerprint(), fingerprint);
        EXPECT_EQ(opened->lock()->vault.path(), dir.path / "state.wexa");
        std::vector<std::string> ids;
        for (const auto& m : opened->lock()->messages.at("c")) ids.push_back(m.id);
        EXPECT_EQ(ids, (std::vector<std::string>{"kept", "later"}));
    }

    auto wrong = Client::open(dir.path, wexa_base::Bytes(32, 0x11));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "storage: state file does not decrypt with this device's key");
}

// While one client has the directory open, a second open (in another process, or here) is refused and
// writes nothing; once the first is gone the directory opens again.
TEST(Client, OpenDirectoryOnlyOnce) {
    TempDir dir;
    ASSERT_TRUE(make_inner(dir.path).save());
    auto listing = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : fs::directory_iterator(dir.path)) {
            std::ifstream in(e.path(), std::ios::binary);
            out.emplace_back(e.path().filename().string(),
                             std::string(std::istreambuf_iterator<char>(in), {}));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    constexpr std::string_view kInUse = "storage: this data directory is in use by another WEXA process";
    std::optional<Client> first = Client::open(dir.path, kVaultKey).value();
    const auto before = listing();

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto second = Client::open(dir.path, kVaultKey);
        ::_exit(!second && second.error().to_string() == kInUse ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto here = Client::open(dir.path, kVaultKey);
    ASSERT_FALSE(here);
    EXPECT_EQ(here.error().to_string(), kInUse);
    EXPECT_EQ(listing(), before);

    first.reset();
    std::ofstream(dir.path / "state.tmp") << "left by a killed save";
    EXPECT_TRUE(Client::open(dir.path, kVaultKey));
    EXPECT_FALSE(fs::exists(dir.path / "state.tmp"));
}

TEST(Client, LockServesWaitersInArrivalOrder) {
    TempDir dir;
    auto client = Client::assemble(make_inner(dir.path), "https://api.example.org").value();
    std::vector<int> order;
    std::optional<Client::Guard> held(client.lock());
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            auto g = client.lock();
            order.push_back(i);
        });
        // The next waiter asks only once this one is queued; the count wakes nobody, so it is looked at.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (client.queued() < static_cast<std::uint64_t>(i) + 2 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_GE(client.queued(), static_cast<std::uint64_t>(i) + 2) << "waiter " << i << " never queued";
    }
    held.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Inner, FindMessageAndAttachmentDir) {
    TempDir dir;
    Inner in = make_inner(dir.path);
    Message first;
    first.id = "m";
    first.body = "first";
    Message second = first;
    second.body = "second";
    in.messages["c"] = {first, second};
    ASSERT_NE(in.find_message("c", "m"), nullptr);
    EXPECT_EQ(in.find_message("c", "m")->body, "first");
    EXPECT_EQ(in.find_message("c", "M"), nullptr);
    EXPECT_EQ(in.find_message("other", "m"), nullptr);
    EXPECT_EQ(in.att_dir(), dir.path / "attachments");
    in.vault = vault::Vault("", kVaultKey);
    EXPECT_EQ(in.att_dir(), fs::path("./attachments"));
}

// Sets or clears the variables for one row and restores them after.
struct Env {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~Env() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
};

TEST(Helpers, DefaultDir) {
    using V = std::optional<std::string>;
    struct Row {
        V wexa_home, xdg, home;
        std::string dir;
    } rows[] = {
        {"/srv/x", "/d", "/h", "/srv/x"},
        {std::nullopt, "/d", "/h", "/d/wexa"},
        {std::nullopt, std::nullopt, "/h", "/h/.local/share/wexa"},
        {std::nullopt, std::nullopt, std::nullopt, "./wexa"},
        {"", "/d", "/h", "/d/wexa"},
        {std::nullopt, "", "/h", "/h/.local/share/wexa"},
        {std::nullopt, "rel/dir", std::nullopt, "./wexa"},
    };
    for (const auto& row : rows) {
        Env env;
        env.set("WEXA_HOME", row.wexa_home);
        env.set("XDG_DATA_HOME", row.xdg);
        env.set("HOME", row.home);
        EXPECT_EQ(default_dir("wexa"), fs::path(row.dir)) << row.dir;
    }
}

TEST(Helpers, RandHexClockAndAccountTest) {
    EXPECT_EQ(rand_hex(0), "");
    const std::string h = rand_hex(8);
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(rand_hex(8), h);

    wexa_base::rt::ManualClock clock(1'234'567);
    wexa_base::rt::set_clock(&clock);
    EXPECT_EQ(now_ms(), 1'234'567u);
    wexa_base::rt::set_clock(nullptr);

    TempDir dir;
    EXPECT_FALSE(has_account(dir.path));
    std::ofstream(dir.path / "state.wexa") << "not a vault";
    EXPECT_TRUE(has_account(dir.path));
}

// SIGKILL at random moments of a stream of saves, appends and compactions alike (whole ones on the save's
// path and those in the background): every open gives the messages in order, at least every one whose
// save had returned.
TEST(Client, SurvivesKillsDuringSaves) {
    TempDir dir;
    ASSERT_TRUE(make_inner(dir.path).save());
    std::mt19937 rng(7);
    std::uint64_t compactions = 0, background = 0;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        struct Ack {
            std::uint64_t saved = 0, compactions = 0, background = 0;
        };
        const auto acked = wexa_client::testing::run_until_killed<Ack>(
            [&](int ack) {
                auto client = Client::open(dir.path, kVaultKey);
                if (!client) ::_exit(3);
                auto inner = client->lock();
                Ack done{inner->messages["c"].size(), 0, 0};
                for (;;) {
                    Message m;
                    m.id = std::to_string(done.saved);
                    m.body = std::string(100, 'x');
                    inner->add_message("c", std::move(m));
                    if (!inner->save()) ::_exit(5);
                    // Saves outrun a compaction in the background, which then gives way to the whole
                    // one on the save's path; every other round lets it finish now and then.
                    if (round % 2 == 1 && done.saved % 8 == 0) inner->saving.settle();
                    ++done.saved;
                    done.compactions += inner->saving.seq == 1;
                    done.background = inner->saving.compacted_in_background();
                    if (::write(ack, &done, sizeof done) != sizeof done) ::_exit(6);
                }
            },
            std::chrono::microseconds(rng() % 20000),
            // On a slow machine no random kill may come late enough: the last round waits for both kinds.
            round == 99 && (compactions == 0 || background == 0)
                ? std::function<bool(const Ack&)>([&](const Ack& a) {
                      return (compactions > 0 || a.compactions > 0) && (background > 0 || a.background > 0);
                  })
                : std::function<bool(const Ack&)>());
        compactions += acked.compactions;
        background += acked.background;
        auto opened = Client::open(dir.path, kVaultKey);
        ASSERT_TRUE(opened) << opened.error().to_string();
        // What a compaction in the background was writing when killed is gone.
        EXPECT_FALSE(fs::exists(dir.path / "state.next"));
        auto inner = opened->lock();
        const auto& list = inner->messages["c"];
        ASSERT_GE(list.size(), acked.saved);
        for (std::size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i].id, std::to_string(i));
    }
    // Every kind of save ran.
    EXPECT_GT(compactions, 0u);
    EXPECT_GT(background, 0u);
}

// Only the last journal record may go unsynced: an unsynced save after another one syncs both, a
// synced one covers the record before it, a late sync counts only while no record followed it, and
// what was saved either way opens.
TEST(Client, OnlyTheLastJournalRecordGoesUnsynced) {
    struct CountingSyncs : wexa_client::testing::SaveWatch {
        int syncs = 0;
        bool finishing() override {
            ++syncs;
            return true;
        }
    } ops;
    TempDir dir;
    std::size_t saved = 0;
    {
        Inner in = make_inner(dir.path);
        in.vault = vault::Vault(dir.path, kVaultKey, &ops);
        auto add = [&] {
            Message m;
            m.id = std::to_string(saved++);
            m.body = std::string(100, 'x');
            in.add_message("c", std::move(m));
        };
        // A snapshot that the few records below leave far from a compaction.
        for (int i = 0; i < 200; ++i) add();
        ASSERT_TRUE(in.save());
        enum class Do { save, unsynced, late_sync, stale_sync };
        struct Step {
            Do what;
            int syncs;
            bool unsynced_after;
        };
        const std::vector<Step> steps{
            {Do::unsynced, 0, true},   {Do::unsynced, 1, false},  {Do::unsynced, 0, true},
            {Do::save, 1, false},      {Do::save, 1, false},      {Do::unsynced, 0, true},
            {Do::late_sync, 1, false}, {Do::unsynced, 0, true},   {Do::stale_sync, 1, true},
            {Do::late_sync, 1, false}, {Do::late_sync, 0, false}, {Do::unsynced, 0, true},
        };
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            ops.syncs = 0;
            const auto seq = in.saving.seq;
            switch (steps[i].what) {
                case Do::save:
                case Do::unsynced:
                    add();
                    ASSERT_TRUE(steps[i].what == Do::save ? in.save() : in.save_unsynced());
                    EXPECT_EQ(in.saving.seq, seq + 1);
                    break;
                case Do::late_sync: {
                    auto late = in.late_sync();
                    ASSERT_EQ(late.has_value(), in.saving.unsynced);
                    if (!late) break;
                    ASSERT_TRUE(late->file.sync());
                    in.synced(*late);
                    break;
                }
                case Do::stale_sync: {
                    // Two records follow before the sync ends: the first syncs the one it was for, the
                    // second goes unsynced and must stay so.
                    auto late = in.late_sync();
                    ASSERT_TRUE(late);
                    for (int k = 0; k < 2; ++k) {
                        add();
                        ASSERT_TRUE(in.save_unsynced());
                    }
                    in.synced(*late);
                    break;
                }
            }
            EXPECT_EQ(ops.syncs, steps[i].syncs);
            EXPECT_EQ(in.saving.unsynced, steps[i].unsynced_after);
        }
    }
    auto opened = Client::open(dir.path, kVaultKey);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(opened->lock()->messages["c"].size(), saved);
}

// The `messages` answer written from the stored list is the list as list_messages gives it: expired ones
// gone, attachment keys blank, task requests decorated; the stored records keep their keys.
TEST(Client, MessagesAnswerIsTheListAsShown) {
    TempDir dir;
    Inner in = make_inner(dir.path);
    Message plain, attached, asked, gone;
    plain.id = "p";
    attached.id = "a";
    attached.att = attachments::Attachment{.id = "f", .key = "c2VjcmV0"};
    asked.id = "r";
    asked.from = "bot@example.org/d";
    asked.request = workspace::TaskRequest{.task = "t", .title = "Pick"};
    gone.id = "g";
    gone.expires_ms = 1;
    in.messages["c"] = {plain, attached, gone, asked};
    auto client = Client::assemble(std::move(in), "https://api.example.org").value();
    const std::string answer = messages_json(client, "c");
    EXPECT_EQ(answer, wexa_base::json::write(client.lock()->list_messages("c")));
    EXPECT_EQ(answer.find("c2VjcmV0"), std::string::npos);
    EXPECT_NE(answer.find("is not an allowed system"), std::string::npos);
    EXPECT_EQ(client.lock()->messages.at("c")[1].att->key, "c2VjcmV0");
    EXPECT_EQ(messages_json(client, "none"), "[]");
}

// A journal cut in its last record opens to the state before that record, the torn bytes cut away; a
// bit flipped in an earlier record opens to the state before the damage, the saves from it on told as
// lost; a journal from another data directory is a storage error that leaves both files as they were.
TEST(Client, OpenCutsATornJournalAndRefusesADamagedOne) {
    TempDir dir, other;
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto spill = [](const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    };
    for (const fs::path& d : {dir.path, other.path}) {
        Inner in = make_inner(d);
        ASSERT_TRUE(in.save());
        in.saving.snapshot = std::numeric_limits<std::uint64_t>::max();
        for (std::string id : {"one", "two", "three"}) {
            Message m;
            m.id = id;
            in.add_message("c", std::move(m));
            ASSERT_TRUE(in.save());
        }
    }
    const fs::path journal = dir.path / "state.journal";
    const std::string whole = slurp(journal), state = slurp(dir.path / "state.wexa");
    auto ids = [](const Client& c) {
        std::vector<std::string> out;
        for (const auto& m : c.lock()->messages["c"]) out.push_back(m.id);
        return out;
    };

    // Record 1 begins after the header and record 0; a bit in its ciphertext.
    std::string flipped = whole;
    flipped[journal::kHeaderSize + 4 + journal::kRecordOverhead + 40] ^= 0x01;
    {
        const std::string bytes = slurp(other.path / "state.journal");
        spill(journal, bytes);
        auto opened = Client::open(dir.path, kVaultKey);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().to_string().starts_with("storage: journal")) << opened.error().to_string();
        EXPECT_EQ(slurp(journal), bytes);
        EXPECT_EQ(slurp(dir.path / "state.wexa"), state);
    }
    spill(journal, flipped);
    {
        auto opened = Client::open(dir.path, kVaultKey);
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_TRUE(ids(*opened).empty());
        const auto& events = opened->lock()->pending_events;
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(std::get<UiEvent::Alert>(events[0].value)
                        .detail.starts_with("The last 3 saves on this device were damaged and are lost."));
    }
    // Saved as opened: the next open finds no damage.
    EXPECT_TRUE(Client::open(dir.path, kVaultKey).value().lock()->pending_events.empty());
    spill(dir.path / "state.wexa", state);

    spill(journal, whole.substr(0, whole.size() - 5));
    {
        auto opened = Client::open(dir.path, kVaultKey);
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(ids(*opened), (std::vector<std::string>{"one", "two"}));
        EXPECT_LT(fs::file_size(journal), whole.size() - 5);
        // The next save builds on what the open found.
        Message m;
        m.id = "four";
        opened->lock()->add_message("c", std::move(m));
        ASSERT_TRUE(opened->lock()->save());
    }
    EXPECT_EQ(ids(Client::open(dir.path, kVaultKey).value()),
              (std::vector<std::string>{"one", "two", "four"}));
}

}  // namespace
