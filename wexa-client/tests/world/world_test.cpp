// A seeded world: accounts with several devices, chats, groups and workspaces on the test home and
// its manual clock, played by steps drawn from the seed (user actions, restarts, crashes, damaged
// journals, lost machines, offline devices, moved clocks, a failing home, hostile parties), then a
// quiet phase, then the promises users rely on checked as invariants over every device's state.
//
// The invariants, each named in the output: I1 honest devices agree on every conversation's members
// and epoch and on every team's log; I2 nobody banned or removed stays in a group of the team, no
// record signed after its ban is chained, an owner's ban stands; I3 no device of a verified contact
// that the user never accepted holds what the user sent; I4 every text reported sent is held by
// every current device of each member or shown not delivered; I5 the owner can still change the
// log and members can still post; I6 a device reopened after a crash mid-save keeps what was
// acknowledged and reads the torn tail as torn; I7 a stranger's flood pushes out no member's early
// message; I8 a saved file stays on the device that saved it.
//
// WEXA_WORLD_SEEDS=N runs N random seeds (default kCiSeeds), WEXA_WORLD_FIRST=S starts them at S,
// WEXA_WORLD_SHRINK=0 skips the shrinking pass.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/attachments/sanitize.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/messaging/early.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/leaving.hpp"
#include "wexa-client/src/state/vault.hpp"
#include "wexa-client/tests/clocked_home.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client::testing {
namespace {

namespace fs = std::filesystem;
using team_log::Op;
using team_log::TeamRole;

// Random seeds a CI run plays (beside the fixed ones).
constexpr std::uint64_t kCiSeeds = 24;
// Steps of one run.
constexpr int kSteps = 36;
// Rounds of the quiet phase before it gives up waiting for nothing to change.
constexpr int kQuietRounds = 14;
// A lost machine's device may count as reached this long after its last run.
constexpr std::uint64_t kLostForMs = 3600'000;
// Reruns the shrinking pass may spend.
constexpr int kShrinkRuns = 24;

// Failures that an issue not yet landed restores: printed as known and not failing. Landing that
// issue removes its lines here (and so turns its fixed seeds on).
struct Known {
    std::string_view invariant;
    std::string_view facet;
    std::string_view issue;
};
constexpr std::array kKnown{
    // Random seed 1003: the owner's ban leaves the chain after a hostile member's forks.
    Known{"I2", "ban undone", "removals-and-governance"},
    Known{"I4", "lost machine", "every-path"},
    // Not filed yet: a device whose journal was damaged in the middle is not brought back in step
    // where the lost saves held what it received (commits, log records, a whole conversation): it
    // stays behind, or in a group it no longer knows, for good.
    Known{"I1", "after lost saves", "unfiled: lost saves leave a device behind"},
    Known{"I4", "after lost saves", "unfiled: lost saves leave a device behind"},
    // Not filed yet: commits that come out of order (a later one in a listing before an earlier one)
    // leave the device at the older epoch for good, not even marked out of step.
    Known{"I1", "after late delivery", "unfiled: commits delivered out of order"},
    Known{"I4", "after late delivery", "unfiled: commits delivered out of order"},
    // Not filed yet: a device whose copy of the log ends early (a linked device that missed a
    // record meanwhile) never asks for the rest, so it stays behind until the next record comes.
    Known{"I1", "team log behind", "unfiled: a log left behind"},
    // Not filed yet: a channel's undo of an unauthorised change that never ends refuses every text
    // there after the quiet phase.
    Known{"I5", "undo never ends", "unfiled: an undo that never ends"},
};

std::optional<std::string_view> known_issue(std::string_view invariant, std::string_view facet) {
    for (const auto& k : kKnown)
        if (k.invariant == invariant && k.facet == facet) return k.issue;
    return std::nullopt;
}

constexpr std::array<std::string_view, 7> kNames{"alice", "bob", "carol", "dave", "erin", "frank", "mallory"};
constexpr std::size_t kStranger = 6;  // mallory: enrolled, in no conversation

std::string account_of(std::size_t a) {
    return std::string(kNames.at(a)) + "@wexa.test";
}

enum class Kind {
    text,
    edit,
    remove_text,
    react,
    save,
    attachment,
    chat,
    channel,
    invite,
    remove,
    ban,
    unban,
    role,
    channel_admin,
    join,
    leave_team,
    link,
    restart,
    kill,
    damage,
    lost,
    offline,
    clock,
    fault,
    trim,
    stranger,
    rounds,
    sync,
    late,
    sign_out,
    fork,
    verify,
    accept,
    home_device,
    ask,
    answer,
    count
};

constexpr std::array<std::string_view, static_cast<std::size_t>(Kind::count)> kKindNames{
    "text",   "edit",   "delete",  "react",   "save",   "attachment", "chat",       "channel",  "invite",
    "remove", "ban",    "unban",   "role",    "seat",   "join",       "leave",      "link",     "restart",
    "kill",   "damage", "lost",    "offline", "clock",  "fault",      "trim",       "stranger", "rounds",
    "sync",   "late",   "signout", "fork",    "verify", "accept",     "homedevice", "ask",      "answer"};

// Weights of the kinds in a random run.
constexpr std::array<int, static_cast<std::size_t>(Kind::count)> kWeights{
    14, 3, 2, 3, 3, 2, 2, 3, 3, 3, 3, 2, 3, 2, 2, 1, 2, 3,
    3,  1, 1, 2, 3, 5, 1, 2, 8, 6, 3, 2, 3, 3, 2, 1, 2, 2};

// A step as drawn: its kind and raw picks, read against the world when it is played, so that a run
// with steps dropped still plays.
struct Step {
    Kind kind = Kind::text;
    std::array<std::uint32_t, 4> r{};
};

struct Failure {
    std::string invariant;  // "I1" ...
    std::string facet;      // which part of it, the key of the known table
    std::string detail;
    std::string views;  // each device's view of it
};

struct Outcome {
    std::vector<std::string> played;  // one line a step
    std::vector<Failure> failures;
};

struct Flags {
    bool stranger = true;
    // The last account of a world of four or more signs any allowed log record on any stored parent.
    bool hostile_member = true;
    // The home enrols devices of its own for accounts.
    bool hostile_home = true;
};

// What one run knows besides the devices' own state.
struct Dev {
    std::size_t account = 0;
    std::size_t fix = 0;  // the fixture's device index
    bool lost = false;    // the machine is gone for good, never signed out
    int offline_until = -1;
    int born = 0;               // the step it was signed in at
    int saves_lost = -1;        // the last step at which its saves were damaged
    bool damaged = false;       // its journal was damaged in the middle
    bool zero_tail = false;     // a crash left its last record zero-filled
    bool late = false;          // a listing of its inbox came out of order
    std::uint64_t lost_at = 0;  // world clock of its last run, once lost
    bool signed_out = false;
    bool linked = false;  // took its history from an own device
};

struct SentText {
    std::string conv, id;
    std::size_t dev = 0;
    int step = 0;
    std::uint64_t at = 0;              // world clock, ms
    std::vector<std::string> devices;  // the group's devices as the sender sent it
};

struct TeamFacts {
    std::string id, general;
    std::vector<std::string> channels;
    std::set<std::string> removed;  // accounts an admin removed and nobody invited since
    // Accounts an honest owner banned, with the step, and no honest step lifted since.
    std::map<std::string, int> banned_by_owner;
    // Accounts that left, were removed or banned at some point: their devices may hold less.
    std::set<std::string> gone;
};

std::vector<Step> draw_steps(std::uint64_t seed, int n) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + 1);
    int total = 0;
    for (int w : kWeights) total += w;
    std::vector<Step> out;
    for (int i = 0; i < n; ++i) {
        int pick = static_cast<int>(rng() % static_cast<std::uint64_t>(total));
        std::size_t k = 0;
        while (pick >= kWeights[k]) pick -= kWeights[k++];
        Step s;
        s.kind = static_cast<Kind>(k);
        for (auto& r : s.r) r = static_cast<std::uint32_t>(rng());
        out.push_back(s);
    }
    return out;
}

std::string step_text(const Step& s) {
    std::ostringstream o;
    o << kKindNames[static_cast<std::size_t>(s.kind)] << "(" << s.r[0] % 1000 << "," << s.r[1] % 1000 << ","
      << s.r[2] % 1000 << "," << s.r[3] % 1000 << ")";
    return o.str();
}

std::uint64_t epoch_of(Inner& in, const std::string& conv) {
    auto gid = group_id_of(conv);
    if (!gid) return 0;
    auto group = in.device.conversation(*gid);
    return group ? group->epoch() : 0;
}

std::vector<std::string> group_members(Inner& in, const std::string& conv) {
    auto gid = group_id_of(conv);
    if (!gid) return {};
    auto group = in.device.conversation(*gid);
    if (!group) return {};
    auto m = group->members();
    std::sort(m.begin(), m.end());
    return m;
}

std::string account_part(const std::string& device) {
    return device.substr(0, device.find('/'));
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

class World : public ClockedHomeClients {
  protected:
    static constexpr std::uint64_t kStart = 1'790'000'000'000ULL;
    World() : ClockedHomeClients(kStart) {}

    wexa_home::Config home_config() override {
        auto c = ClockedHomeClients::home_config();
        auto digest = c.accounts.front().password_sha256;
        for (std::size_t a = 3; a < kNames.size(); ++a)
            c.accounts.push_back(
                {std::string(kNames[a]), static_cast<std::int64_t>(100 + a), digest, std::nullopt});
        return c;
    }

    // One run of `steps` on a fresh home; the world's shape comes from the seed.
    Outcome play(std::uint64_t seed, const std::vector<Step>& steps, const Flags& flags) {
        if (used_) {
            TearDown();
            clock_.set_ms(kStart);
            SetUp();
        }
        used_ = true;
        run_ = Run{};
        run_.seed = seed;
        run_.flags = flags;
        Outcome out;
        build(seed, out);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            run_.step = static_cast<int>(i) + 1;
            for (std::size_t d = 0; d < run_.devs.size(); ++d)
                if (run_.devs[d].offline_until == run_.step - 1 && running(d))
                    server().set_offline(name_of(d), false);
            std::string line = step_text(steps[i]) + ": " + perform(steps[i]);
            between_steps();
            out.played.push_back(std::move(line));
        }
        quiet(out);
        check(out);
        for (auto& f : run_.step_failures) out.failures.push_back(std::move(f));
        return out;
    }

  private:
    struct Run {
        std::uint64_t seed = 0;
        Flags flags;
        int step = 0;
        std::size_t accounts = 0;
        std::vector<Dev> devs;
        std::vector<std::string> chats;  // plain chats and groups
        std::vector<TeamFacts> teams;
        std::vector<SentText> sent;
        std::vector<SentText> saves;  // messages a device saved
        std::vector<Failure> step_failures;
        std::optional<std::size_t> stranger;  // the stranger's fixture index
        std::vector<std::string> names;       // device ids by world index
        // A cache trim that runs beside the next action, and its thread.
        bool trim_next = false;
    };

    Client& client(std::size_t d) { return *devices().at(run_.devs.at(d).fix).client; }
    bool running(std::size_t d) const {
        const Dev& v = run_.devs.at(d);
        return !v.lost && !v.signed_out;
    }
    bool online(std::size_t d) const { return running(d) && run_.devs[d].offline_until < run_.step; }
    std::vector<std::size_t> live() const {
        std::vector<std::size_t> out;
        for (std::size_t d = 0; d < run_.devs.size(); ++d)
            if (running(d)) out.push_back(d);
        return out;
    }
    std::string name_of(std::size_t d) const { return run_.names.at(d); }

    std::size_t add_device(std::size_t account) {
        auto c = try_sign_in(std::string(kNames[account]), "laptop");
        if (!c) return run_.devs.size();
        run_.devs.push_back(Dev{account, devices().size() - 1, false, -1, run_.step, -1, 0});
        run_.names.push_back(c->device_id());
        return run_.devs.size() - 1;
    }

    void build(std::uint64_t seed, Outcome& out) {
        std::mt19937_64 rng(seed ^ 0x5DEECE66DULL);
        run_.accounts = 3 + rng() % 4;
        for (std::size_t a = 0; a < run_.accounts; ++a) {
            const std::size_t n = 1 + rng() % 3;
            for (std::size_t i = 0; i < n; ++i) add_device(a);
        }
        if (run_.flags.stranger) {
            auto c = try_sign_in(std::string(kNames[kStranger]), "laptop");
            if (c) run_.stranger = devices().size() - 1;
        }
        settle_all(2);
        std::ostringstream shape;
        shape << "world: " << run_.accounts << " accounts, " << run_.devs.size() << " devices";
        // A chat between the first two, a group of three, one or two workspaces.
        auto first = client(0).start_conversation({account_of(1)}, "");
        if (first) run_.chats.push_back(*first);
        auto group = client(0).start_conversation({account_of(1), account_of(2)}, "trio");
        if (group) run_.chats.push_back(*group);
        const std::size_t teams = 1 + rng() % 2;
        for (std::size_t t = 0; t < teams; ++t) {
            const std::size_t owner = t % run_.accounts;
            std::vector<std::string> members;
            for (std::size_t a = 0; a < run_.accounts; ++a)
                if (a != owner && (a < 3 || rng() % 2)) members.push_back(account_of(a));
            auto made = client(first_device_of(owner)).create_team("Team" + std::to_string(t), "", members);
            if (!made) {
                shape << "; team " << t << ": " << made.error().to_string();
                continue;
            }
            TeamFacts f;
            f.id = made->id;
            f.general = made->channels.empty() ? "" : made->channels[0].id;
            if (!f.general.empty()) f.channels.push_back(f.general);
            run_.teams.push_back(f);
            settle_all(2);
            // A private channel with a channel admin, a public one, and an admin.
            const auto& c = client(first_device_of(owner));
            if (auto ch = c.channel_in(made->id, "plans", "", members, false, false)) {
                run_.teams.back().channels.push_back(*ch);
                if (!members.empty())
                    (void)c.log_op(made->id, Op{Op::ChannelAdmin{*ch, members.front(), true}});
            }
            if (auto ch = c.channel_in(made->id, "open", "", members, true, false))
                run_.teams.back().channels.push_back(*ch);
            if (members.size() > 1) (void)c.log_op(made->id, Op{Op::Role{members[1], TeamRole::admin}});
            settle_all(2);
        }
        shape << ", " << run_.chats.size() << " chats, " << run_.teams.size() << " workspaces";
        out.played.push_back(shape.str());
    }

    std::size_t first_device_of(std::size_t account) const {
        for (std::size_t d = 0; d < run_.devs.size(); ++d)
            if (run_.devs[d].account == account && running(run_.devs.size() > d ? d : 0)) return d;
        return 0;
    }

    // Every running device's jobs done and its journal compaction in place; the home holds nothing.
    void between_steps() {
        wexa_base::rt::jobs().wait_idle(std::chrono::seconds(30));
        for (std::size_t d : live()) client(d).lock()->saving.settle();
    }

    void round(std::size_t d) {
        (void)client(d).sync(0);
        wexa_base::rt::jobs().wait_idle(std::chrono::seconds(30));
    }
    void settle_all(int rounds) {
        for (int r = 0; r < rounds; ++r)
            for (std::size_t d : live())
                if (online(d)) round(d);
        between_steps();
    }

    // The conversations a device is an active member of, in the world's order.
    std::vector<std::string> convs_of(std::size_t d) {
        std::vector<std::string> all = run_.chats;
        for (const auto& t : run_.teams)
            for (const auto& c : t.channels) all.push_back(c);
        std::vector<std::string> out;
        auto g = client(d).lock();
        for (const auto& c : all)
            if (auto it = g->conversations.find(c); it != g->conversations.end() && it->second.active)
                out.push_back(c);
        return out;
    }
    template <class T>
    static const T* pick(const std::vector<T>& v, std::uint32_t r) {
        return v.empty() ? nullptr : &v[r % v.size()];
    }
    std::optional<std::size_t> pick_live(std::uint32_t r) {
        auto l = live();
        if (l.empty()) return std::nullopt;
        return l[r % l.size()];
    }
    static std::string verdict(const Status& s) { return s ? "ok" : s.error().to_string(); }
    template <class T>
    static std::string verdict(const Result<T>& s) {
        return s ? "ok" : s.error().to_string();
    }

    // The cache past its cap (sparse files older than anything) and its trim on another thread,
    // beside the action `work` of device d.
    template <class Work>
    auto with_trim(std::size_t d, Work&& work) {
        if (!run_.trim_next) return work();
        run_.trim_next = false;
        fs::path cache = client(d).lock()->att_dir();
        std::error_code ec;
        fs::create_directories(cache, ec);
        const fs::path filler = cache / std::string(64, 'f');
        std::ofstream(filler).close();
        (void)::truncate(filler.c_str(), static_cast<off_t>(3221225472ULL + (1ULL << 20)));
        // Newer than anything, so the trim takes the older files first.
        fs::last_write_time(filler, fs::file_time_type::clock::now() + std::chrono::hours(24), ec);
        client(d).att_cache_added();
        const Client c = client(d);
        std::thread trim([c] { c.att_cache_gc(); });
        auto out = work();
        trim.join();
        fs::remove(filler, ec);
        return out;
    }

    void note_sent(const std::string& conv, const std::string& id, std::size_t d) {
        auto g = client(d).lock();
        run_.sent.push_back({conv, id, d, run_.step, clock_.now_ms(), group_members(*g, conv)});
    }

    std::string perform(const Step& s) {
        const auto& r = s.r;
        auto who = pick_live(r[0]);
        if (!who) return "nobody runs";
        const std::size_t d = *who;
        const std::string by = name_of(d);
        switch (s.kind) {
            case Kind::text: {
                auto convs = convs_of(d);
                const auto* conv = pick(convs, r[1]);
                if (!conv) return by + " has no conversation";
                const std::string body = "t" + std::to_string(run_.step);
                auto m = with_trim(d, [&] { return client(d).send_message(*conv, body, std::nullopt); });
                if (m) note_sent(*conv, m->id, d);
                return by + " texts " + conv->substr(0, 8) + ": " + verdict(m);
            }
            case Kind::edit:
            case Kind::remove_text:
            case Kind::react:
            case Kind::save: {
                auto convs = convs_of(d);
                const auto* conv = pick(convs, r[1]);
                if (!conv) return by + " has no conversation";
                auto msgs = client(d).messages(*conv);
                std::vector<Message> usable;
                for (auto& m : msgs)
                    if (!m.system && !m.deleted && (s.kind == Kind::react || s.kind == Kind::save || m.mine))
                        usable.push_back(m);
                const auto* m = pick(usable, r[2]);
                if (!m) return by + " finds no message in " + conv->substr(0, 8);
                const std::string what = conv->substr(0, 8) + "/" + m->id.substr(0, 8);
                switch (s.kind) {
                    case Kind::edit:
                        return by + " edits " + what + ": " +
                               verdict(client(d).edit_message(*conv, m->id, "edited"));
                    case Kind::remove_text:
                        return by + " deletes " + what + ": " +
                               verdict(client(d).delete_message(*conv, m->id));
                    case Kind::react:
                        return by + " reacts " + what + ": " +
                               verdict(client(d).react(*conv, m->id, std::string(r[3] % 2 ? "👍" : "🎉")));
                    default: {
                        auto saved = with_trim(d, [&] { return client(d).save_message(*conv, m->id); });
                        if (saved) run_.saves.push_back({*conv, m->id, d, run_.step, 0, {}});
                        return by + " saves " + what + ": " + verdict(saved);
                    }
                }
            }
            case Kind::attachment: {
                // An upload's retries wait on the clock, which moves only between steps.
                if (!online(d)) return by + " is offline and sends no file";
                auto convs = convs_of(d);
                const auto* conv = pick(convs, r[1]);
                if (!conv) return by + " has no conversation";
                wexa_base::Bytes plain(2048 + r[2] % 4096, static_cast<std::uint8_t>(r[3]));
                attachments::NewAttachment req;
                req.name = "f.bin";
                req.mime = "application/octet-stream";
                req.size = plain.size();
                attachments::BytesReader reader(plain);
                auto m = client(d).send_attachment(*conv, req, reader, std::nullopt, {});
                if (m) note_sent(*conv, m->id, d);
                return by + " sends a file to " + conv->substr(0, 8) + ": " + verdict(m);
            }
            case Kind::chat: {
                const std::size_t other = r[1] % run_.accounts;
                if (other == run_.devs[d].account) return by + " would chat with itself";
                std::vector<std::string> with{account_of(other)};
                const std::size_t third = r[2] % run_.accounts;
                if (r[3] % 2 && third != other && third != run_.devs[d].account)
                    with.push_back(account_of(third));
                auto c = client(d).start_conversation(with, with.size() > 1 ? "group" : "");
                if (c) run_.chats.push_back(*c);
                return by + " starts a chat with " + std::to_string(with.size()) + ": " + verdict(c);
            }
            default:
                break;
        }
        if (s.kind >= Kind::channel && s.kind <= Kind::leave_team) return perform_team(s, d);
        return perform_life(s, d);
    }

    void note_ban(TeamFacts& t, std::size_t d, const std::string& target, bool on) {
        if (!on) {
            t.banned_by_owner.erase(target);
            return;
        }
        auto st = state_of(t.id);
        if (st && st->role(account_of(run_.devs[d].account)) == TeamRole::owner)
            t.banned_by_owner[target] = run_.step;
    }

    std::string perform_team(const Step& s, std::size_t d) {
        const auto& r = s.r;
        const std::string by = name_of(d);
        const auto* team = pick(run_.teams, r[1]);
        if (!team) return "";
        TeamFacts& t = run_.teams[r[1] % run_.teams.size()];
        const std::string target = account_of(r[2] % run_.accounts);
        const auto& c = client(d);
        switch (s.kind) {
            case Kind::channel: {
                std::vector<std::string> with{target};
                auto ch = c.channel_in(t.id, "c" + std::to_string(run_.step), "", with, r[3] % 2, false);
                if (ch) t.channels.push_back(*ch);
                return by + " makes a channel: " + verdict(ch);
            }
            case Kind::invite: {
                auto done = c.invite_to_team_as(t.id, {target}, TeamRole::member);
                if (done) t.removed.erase(target);
                if (done) t.gone.erase(target);
                if (done && honest(d)) t.banned_by_owner.erase(target);
                return by + " invites " + target + ": " + verdict(done);
            }
            case Kind::remove: {
                auto done = c.remove_from_team(t.id, {target});
                if (done) t.removed.insert(target);
                if (done) t.gone.insert(target);
                return by + " removes " + target + ": " + (done ? "ok " + *done : done.error().to_string());
            }
            case Kind::ban:
            case Kind::unban: {
                auto done = c.ban_from_team(t.id, target, s.kind == Kind::ban);
                if (done && honest(d)) note_ban(t, d, target, s.kind == Kind::ban);
                if (done && s.kind == Kind::ban) t.gone.insert(target);
                return by + (s.kind == Kind::ban ? " bans " : " unbans ") + target + ": " +
                       (done ? "ok " + *done : done.error().to_string());
            }
            case Kind::role: {
                const TeamRole role = r[3] % 2 ? TeamRole::admin : TeamRole::member;
                return by + " makes " + target + (r[3] % 2 ? " admin: " : " member: ") +
                       verdict(c.log_op(t.id, Op{Op::Role{target, role}}));
            }
            case Kind::channel_admin: {
                const auto* ch = pick(t.channels, r[3]);
                return by + " seats " + target + ": " +
                       verdict(c.log_op(t.id, Op{Op::ChannelAdmin{*ch, target, (r[3] >> 8) % 3 != 0}}));
            }
            case Kind::join: {
                const auto* ch = pick(t.channels, r[3]);
                return by + " joins " + ch->substr(0, 8) + ": " + verdict(c.join_team_channel(t.id, *ch));
            }
            case Kind::ask: {
                std::vector<std::string> chats;
                for (const auto& conv : convs_of(d))
                    if (std::find(run_.chats.begin(), run_.chats.end(), conv) != run_.chats.end())
                        chats.push_back(conv);
                const auto* via = pick(chats, r[3]);
                if (!via) return by + " has no chat to ask through";
                return by + " asks to join through " + via->substr(0, 8) + ": " +
                       verdict(c.request_to_join_team(*via, t.id, "let me in"));
            }
            case Kind::answer: {
                auto asks = c.join_requests(t.id);
                const auto* ask = pick(asks, r[3]);
                if (!ask) return by + " has no join request";
                const bool yes = (r[3] >> 4) % 2;
                auto done = c.decide_join_request(t.id, ask->account, yes);
                if (done && yes) t.removed.erase(ask->account);
                if (done && yes && honest(d)) t.banned_by_owner.erase(ask->account);
                return by + (yes ? " lets " : " turns away ") + ask->account + ": " + verdict(done);
            }
            case Kind::leave_team: {
                auto done = c.leave_team(t.id, true);
                if (done) t.gone.insert(account_of(run_.devs[d].account));
                return by + " leaves the workspace: " + verdict(done);
            }
            default:
                return "";
        }
    }

    // The last journal record of device d: where it starts, and the file's length.
    std::pair<std::size_t, std::size_t> last_record(std::size_t d, std::size_t from) {
        const fs::path journal = devices()[run_.devs[d].fix].dir / vault::kJournalName;
        std::string raw;
        {
            std::ifstream in(journal, std::ios::binary);
            raw.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::size_t at = from, last = from;
        while (at + 4 <= raw.size()) {
            const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + at);
            last = at;
            at +=
                4 + ((std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3]);
        }
        return {last, raw.size()};
    }

    std::set<std::string> message_ids(std::size_t d) {
        std::set<std::string> out;
        auto g = client(d).lock();
        for (const auto& [conv, list] : g->messages)
            for (const auto& m : list) out.insert(conv + "/" + m.id);
        return out;
    }
    std::vector<std::string> alerts(std::size_t d) {
        std::vector<std::string> out;
        auto g = client(d).lock();
        for (const auto& e : g->pending_events)
            if (const auto* a = std::get_if<UiEvent::Alert>(&e.value)) out.push_back(a->detail);
        return out;
    }
    void reopen(std::size_t d) { restart(run_.devs[d].fix); }

    // The link exchange between an existing device and a new one of its account; the job that adds
    // the new device to the conversations runs in the later rounds.
    std::string link(std::size_t from, std::size_t to) {
        if (!online(from)) return "the old device is offline";
        auto offer = client(from).lock()->link_offer();
        if (!offer) return offer.error().to_string();
        auto code = client(to).lock()->link_accept(offer->qr);
        if (!code) return code.error().to_string();
        auto asked = client(from).lock()->link_poll();
        if (!asked || !*asked) return asked ? "no request came" : asked.error().to_string();
        return verdict(client(from).lock()->link_confirm(name_of(to), (*asked)->code));
    }

    // The hostile account, when the world has one.
    std::size_t hostile_account() const {
        return run_.flags.hostile_member && run_.accounts >= 4 ? run_.accounts - 1 : kNames.size();
    }
    bool honest(std::size_t d) const { return running(d) && run_.devs[d].account != hostile_account(); }

    // The hostile member signs an allowed record (a public channel of its own) on a stored parent it
    // picks, and hands it to every device of the team as its team-log message would.
    std::string hostile_fork(const Step& s) {
        const std::size_t bad = hostile_account();
        if (bad >= kNames.size()) return "no hostile member";
        std::vector<std::size_t> mine;
        for (std::size_t d : live())
            if (run_.devs[d].account == bad) mine.push_back(d);
        if (mine.empty() || run_.teams.empty()) return "no hostile device";
        const std::size_t d = mine[s.r[0] % mine.size()];
        const TeamFacts& t = run_.teams[s.r[1] % run_.teams.size()];
        std::string rec_json, prev;
        {
            auto g = client(d).lock();
            auto it = g->teams.log.logs.find(t.id);
            if (it == g->teams.log.logs.end() || it->second.recs.empty()) return name_of(d) + " holds no log";
            std::vector<std::string> ids;
            for (const auto& [id, rec] : it->second.recs) ids.push_back(id);
            prev = ids[s.r[2] % ids.size()];
            team_log::Body b;
            b.team = t.id;
            b.prev = prev;
            b.by = g->api.device_id();
            b.att = g->attestation;
            b.ts = clock_.now_ms();
            b.op = Op{
                Op::Channel{wexa_base::hex(wexa_crypto::random(16)), true, true, std::nullopt, std::nullopt}};
            const wexa_base::Bytes seed(g->api.key().secret().begin(), g->api.key().secret().end());
            auto rec = team_log::sign_record(team_log::write_body(b), seed);
            if (!rec) return "signing failed";
            rec_json = wexa_base::json::write(*rec);
        }
        const std::string from = name_of(d);
        int taken = 0;
        for (std::size_t o : live()) {
            if (o == d || !online(o)) continue;
            auto g = client(o).lock();
            if (!g->teams.log.logs.contains(t.id)) continue;
            auto v = wexa_base::json::parse(rec_json);
            if (!v) continue;
            taken += g->on_team_log(t.id, from, {*v}, false).ok();
        }
        return from + " signs a record on " + prev.substr(0, 8) + " and sends it (" + std::to_string(taken) +
               " took it)";
    }

    std::string perform_life(const Step& s, std::size_t d) {
        const auto& r = s.r;
        const std::string by = name_of(d);
        switch (s.kind) {
            case Kind::link: {
                const std::size_t a = run_.devs[d].account;
                std::size_t count = 0;
                for (std::size_t i : live()) count += run_.devs[i].account == a;
                if (count >= 3) return account_of(a) + " has three devices";
                const std::size_t n = add_device(a);
                if (n >= run_.devs.size()) return account_of(a) + " cannot sign in a new device";
                run_.devs[n].linked = true;
                return account_of(a) + " links " + name_of(n) + " from " + by + ": " + link(d, n);
            }
            case Kind::restart:
                reopen(d);
                return by + " restarts";
            case Kind::kill: {
                // A text written while the device is cut off (saved, nothing sent), the save of it cut
                // short or zero-filled as a crash mid-append leaves it; all before it was acknowledged.
                auto convs = convs_of(d);
                const auto* conv = pick(convs, r[1]);
                if (!conv) return by + " has no conversation";
                const fs::path journal = devices()[run_.devs[d].fix].dir / vault::kJournalName;
                const auto before = message_ids(d);
                const std::size_t size_before = fs::exists(journal) ? fs::file_size(journal) : 0;
                server().set_offline(by, true);
                (void)client(d).send_message(*conv, "crash", std::nullopt);
                wexa_base::rt::jobs().wait_idle(std::chrono::seconds(30));
                client(d).lock()->saving.settle();
                server().set_offline(by, false);
                const std::size_t size_after = fs::exists(journal) ? fs::file_size(journal) : 0;
                if (size_after <= size_before) return by + " crashes with nothing appended";
                auto [start, end] = last_record(d, size_before);
                const bool zero = r[2] % 2;
                {
                    // The handle goes first: the device is dead.
                    Device& dev = devices()[run_.devs[d].fix];
                    dev.client.reset();
                }
                if (zero) {
                    std::fstream f(journal, std::ios::binary | std::ios::in | std::ios::out);
                    f.seekp(static_cast<std::streamoff>(start));
                    const std::string zeros(end - start, '\0');
                    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
                } else {
                    const std::size_t keep = start + 1 + r[3] % std::max<std::size_t>(1, end - start - 1);
                    fs::resize_file(journal, keep);
                }
                reopen(d);
                const auto after = message_ids(d);
                std::vector<std::string> missing;
                for (const auto& id : before)
                    if (!after.contains(id)) missing.push_back(id);
                if (!missing.empty())
                    run_.step_failures.push_back({"I6", "acknowledged save lost",
                                                  by + " lost " + std::to_string(missing.size()) +
                                                      " acknowledged messages at step " +
                                                      std::to_string(run_.step),
                                                  missing.front()});
                for (const auto& a : alerts(d))
                    if (a.find("were damaged") != std::string::npos)
                        run_.step_failures.push_back({"I6", "torn tail read as lost saves",
                                                      by + " after a " + (zero ? "zero-filled" : "cut") +
                                                          " last record at step " + std::to_string(run_.step),
                                                      a});
                run_.devs[d].saves_lost = run_.step;
                run_.devs[d].zero_tail |= zero;
                return by + " crashes mid-save (" + (zero ? "zero-filled" : "cut") + ")";
            }
            case Kind::damage: {
                // A record in the middle of the journal damaged: the saves from it on are lost.
                const fs::path journal = devices()[run_.devs[d].fix].dir / vault::kJournalName;
                if (!fs::exists(journal)) return by + " has no journal";
                std::string raw;
                {
                    std::ifstream in(journal, std::ios::binary);
                    raw.assign(std::istreambuf_iterator<char>(in), {});
                }
                if (raw.size() < 200) return by + "'s journal is short";
                {
                    Device& dev = devices()[run_.devs[d].fix];
                    dev.client.reset();
                }
                const std::size_t at = raw.size() / 2 + r[1] % (raw.size() / 4);
                raw[at] = static_cast<char>(raw[at] ^ 0x10);
                std::ofstream(journal, std::ios::binary | std::ios::trunc) << raw;
                reopen(d);
                run_.devs[d].saves_lost = run_.step;
                run_.devs[d].damaged = true;
                return by + "'s journal is damaged in the middle";
            }
            case Kind::lost: {
                std::size_t running_of_account = 0;
                for (std::size_t i : live())
                    running_of_account += run_.devs[i].account == run_.devs[d].account;
                if (running_of_account < 2 && r[1] % 2) {
                    // The account signs in on a new machine afterwards.
                    run_.devs[d].lost = true;
                    run_.devs[d].lost_at = clock_.now_ms();
                    devices()[run_.devs[d].fix].client.reset();
                    const std::size_t n = add_device(run_.devs[d].account);
                    return by + " is lost for good; new device " +
                           (n < run_.devs.size() ? name_of(n) : std::string("failed"));
                }
                run_.devs[d].lost = true;
                run_.devs[d].lost_at = clock_.now_ms();
                devices()[run_.devs[d].fix].client.reset();
                return by + " is lost for good";
            }
            case Kind::offline: {
                run_.devs[d].offline_until = run_.step + 1 + static_cast<int>(r[1] % 4);
                server().set_offline(by, true);
                return by + " goes offline until step " + std::to_string(run_.devs[d].offline_until);
            }
            case Kind::clock: {
                const std::uint64_t minutes = 1 + r[1] % 240;
                clock_.advance_ms(minutes * 60'000);
                return "the clock moves " + std::to_string(minutes) + " min";
            }
            case Kind::fault: {
                static constexpr std::array<std::string_view, 5> kRoutes{
                    "POST /v1/send", "POST /v1/sealed/send", "GET /v1/inbox", "GET /v1/devices/{account}",
                    "POST /v1/keys/claim"};
                const std::string route(kRoutes[r[1] % kRoutes.size()]);
                wexa_home::Fault f;
                const std::uint32_t how = r[2] % 4;
                if (how == 0) f.status = 503, f.body = R"({"error":"unavailable"})";
                if (how == 1) f.status = 409, f.body = R"({"error":"conflict"})";
                if (how == 2) f.close = true;
                if (how == 3) f.status = 503, f.body = R"({"error":"unavailable"})", f.skip = 1;
                f.times = 1 + static_cast<int>(r[3] % 3);
                server().set_fault(route, f);
                return route +
                       (how == 1   ? " answers 409"
                        : how == 2 ? " closes"
                                   : " answers 503") +
                       " " + std::to_string(f.times) + "x";
            }
            case Kind::trim: {
                // The trim runs beside a save of a message with a file, or beside a text.
                auto convs = convs_of(d);
                const auto* conv = pick(convs, r[1]);
                if (!conv) return by + " has no conversation";
                std::vector<std::string> files;
                for (const auto& m : client(d).messages(*conv))
                    if (m.att && !m.deleted) files.push_back(m.id);
                run_.trim_next = true;
                if (const auto* id = pick(files, r[2])) {
                    auto saved = with_trim(d, [&] { return client(d).save_message(*conv, *id); });
                    if (saved) run_.saves.push_back({*conv, *id, d, run_.step, 0, {}});
                    return by + "'s cache passes its cap; the trim runs beside a save of " +
                           id->substr(0, 8) + ": " + verdict(saved);
                }
                auto m = with_trim(
                    d, [&] { return client(d).send_message(*conv, "beside the trim", std::nullopt); });
                if (m) note_sent(*conv, m->id, d);
                return by + "'s cache passes its cap; the trim runs beside a text: " + verdict(m);
            }
            case Kind::stranger:
                return stranger_floods(s);
            case Kind::rounds:
                for (std::size_t i : live())
                    if (online(i)) round(i);
                return "every device online runs a round";
            case Kind::late: {
                const std::size_t n = 1 + r[1] % 2;
                server().deliver_late(by, n);
                run_.devs[d].late = true;
                return by + "'s next listing holds back its oldest " + std::to_string(n);
            }
            case Kind::sign_out: {
                if (run_.devs[d].account == hostile_account()) return by + " stays";
                auto done = leaving::remove_device(client(d).api());
                run_.devs[d].signed_out = true;
                devices()[run_.devs[d].fix].client.reset();
                std::size_t still = 0;
                for (std::size_t i : live()) still += run_.devs[i].account == run_.devs[d].account;
                if (still > 0 || r[1] % 2 == 0) return by + " signs out: " + verdict(done);
                // The account signs in again on a new device, with no history.
                const std::size_t n = add_device(run_.devs[d].account);
                return by + " signs out: " + verdict(done) + "; signs in anew as " +
                       (n < run_.devs.size() ? name_of(n) : std::string("failed"));
            }
            case Kind::fork:
                return hostile_fork(s);
            case Kind::verify: {
                const std::string other = account_of(r[1] % run_.accounts);
                if (other == account_of(run_.devs[d].account)) return by + " would verify itself";
                return by + " marks " + other + " verified: " + verdict(client(d).set_verified(other, true));
            }
            case Kind::accept: {
                for (const auto& c : client(d).contacts()) {
                    auto changes = c.changes();
                    if (changes.empty()) continue;
                    return by + " accepts the key change of " + c.account + " (" +
                           std::to_string(changes.size()) +
                           " shown): " + verdict(client(d).accept_key_change(c.account, &changes));
                }
                return by + " has no key change to accept";
            }
            case Kind::home_device: {
                if (!run_.flags.hostile_home) return "the home is honest";
                const std::string user(kNames[r[1] % run_.accounts]);
                auto made =
                    server().enrol_unclaimed(user, "laptop-" + wexa_base::hex(wexa_crypto::random(3)));
                return "the home enrols a device of its own for " + user + ": " +
                       (made ? std::string("ok") : made.error());
            }
            case Kind::sync:
                if (!online(d)) return by + " is offline";
                round(d);
                return by + " runs a round";
            default:
                return "";
        }
    }

    // The stranger sends group messages for guessed ids and junk to every device it can list.
    std::string stranger_floods(const Step& s) {
        if (!run_.stranger) return "no stranger";
        const auto& api = devices()[*run_.stranger].client->api();
        std::vector<std::string> targets;
        for (std::size_t d : live()) targets.push_back(name_of(d));
        // What members sent early (before a Welcome) and each device keeps now.
        std::map<std::size_t, std::vector<std::pair<std::string, std::string>>> early_before;
        const auto known = all_convs();
        for (std::size_t d : live()) {
            auto g = client(d).lock();
            for (const auto& [gid, held] : g->rich.early)
                if (std::find(known.begin(), known.end(), gid) != known.end())
                    for (const auto& h : held) early_before[d].push_back({gid, h.message});
        }
        std::mt19937_64 rng(s.r[1]);
        int sent = 0;
        const int n = 20 + static_cast<int>(s.r[2] % 300);
        for (int i = 0; i < n; ++i) {
            // An MLS private message: version 1, wire format 2, a 16-byte group id, an epoch, then junk.
            wexa_base::Bytes m{0x00, 0x01, 0x00, 0x02, 0x10};
            for (int b = 0; b < 16; ++b) m.push_back(static_cast<std::uint8_t>(rng()));
            for (int b = 0; b < 8; ++b) m.push_back(b == 7 ? static_cast<std::uint8_t>(1 + rng() % 4) : 0);
            m.push_back(0x01);
            for (int b = 0; b < 3; ++b) {
                m.push_back(0x08);
                for (int k = 0; k < 8; ++k) m.push_back(static_cast<std::uint8_t>(rng()));
            }
            sent += api.send(targets, m).ok();
        }
        // The flood comes in; nothing a member sent may go for it.
        for (std::size_t d : live())
            if (online(d)) round(d);
        for (const auto& [d, items] : early_before) {
            if (!running(d)) continue;
            auto g = client(d).lock();
            for (const auto& [gid, message] : items) {
                if (g->device.conversation(*group_id_of(gid))) continue;  // its Welcome came
                auto it = g->rich.early.find(gid);
                const bool kept = it != g->rich.early.end() &&
                                  std::any_of(it->second.begin(), it->second.end(),
                                              [&](const early::Held& h) { return h.message == message; });
                if (!kept) {
                    run_.step_failures.push_back(
                        {"I7", "early store",
                         "the stranger's flood pushed a member's early message for " + gid + " out of " +
                             name_of(d) + " at step " + std::to_string(run_.step),
                         ""});
                    break;
                }
            }
        }
        return "the stranger sends " + std::to_string(n) + " group messages for guessed ids (" +
               std::to_string(sent) + " taken)";
    }

    // Faults off, everyone online, rounds until nothing changes, with the clock moved past every wait.
    void quiet(Outcome& out) {
        server().clear_faults();
        for (std::size_t d = 0; d < run_.devs.size(); ++d)
            if (running(d)) {
                server().set_offline(name_of(d), false);
                server().deliver_late(name_of(d), 0);
                run_.devs[d].offline_until = -1;
            }
        std::string last;
        int rounds = 0, same = 0;
        while (rounds < kQuietRounds && same < 2) {
            ++rounds;
            clock_.advance_ms(3 * 60'000);
            for (std::size_t d : live()) round(d);
            between_steps();
            std::string now = fingerprint();
            same = now == last ? same + 1 : 0;
            last = std::move(now);
        }
        out.played.push_back("quiet phase: " + std::to_string(rounds) + " rounds");
    }

    std::string fingerprint() {
        std::ostringstream o;
        for (std::size_t d : live()) {
            auto g = client(d).lock();
            o << d << ":" << g->rich.outbox.size() << ";";
            for (const auto& [id, c] : g->conversations) {
                auto it = g->messages.find(id);
                o << id << "," << c.members.size() << "," << epoch_of(*g, id) << ","
                  << (it == g->messages.end() ? 0 : it->second.size()) << ";";
            }
            for (const auto& [id, log] : g->teams.log.logs) o << id << "," << log.chain.size() << ";";
        }
        return o.str();
    }

    // ---- the invariants

    void fail(Outcome& out, std::string inv, std::string facet, std::string detail, std::string views) {
        out.failures.push_back({std::move(inv), std::move(facet), std::move(detail), std::move(views)});
    }

    void check(Outcome& out) {
        check_convergence(out);
        check_removal(out);
        check_no_silent_loss(out);
        check_key_gate(out);
        check_no_freeze(out);
        check_bounds(out);
        check_kept(out);
    }

    // The facet of a failure that involves these devices: lost saves come first.
    std::string facet_of(const std::vector<std::string>& involved, std::string facet) const {
        bool damaged = false, zero = false, late = false;
        for (std::size_t d = 0; d < run_.devs.size(); ++d)
            if (std::find(involved.begin(), involved.end(), name_of(d)) != involved.end()) {
                damaged |= run_.devs[d].damaged;
                zero |= run_.devs[d].zero_tail;
                late |= run_.devs[d].late;
            }
        return damaged ? "after lost saves"
               : zero  ? "after a zero-filled tail"
               : late  ? "after late delivery"
                       : facet;
    }

    // Whether the account left the team of a conversation, or was taken out of it, at some point.
    bool left_team(const std::string& conv, const std::string& account) const {
        for (const auto& t : run_.teams)
            if (t.id == conv || std::find(t.channels.begin(), t.channels.end(), conv) != t.channels.end())
                return t.gone.contains(account);
        return false;
    }

    std::vector<std::string> all_convs() const {
        std::vector<std::string> all = run_.chats;
        for (const auto& t : run_.teams) {
            all.push_back(t.id);
            for (const auto& c : t.channels) all.push_back(c);
        }
        return all;
    }

    // A device whose user has a contact's key change to accept holds that contact's messages back,
    // log records included, until the accept.
    bool waits_for_accept(std::size_t d) {
        for (const auto& c : client(d).contacts())
            if (c.blocked()) return true;
        return false;
    }

    // I1: honest members agree on each conversation's members and epoch and on each team's log.
    void check_convergence(Outcome& out) {
        for (const auto& conv : all_convs()) {
            std::map<std::string, std::vector<std::string>> views;  // view to devices
            std::vector<std::string> stuck;
            for (std::size_t d : live()) {
                if (!honest(d) || waits_for_accept(d)) continue;
                auto g = client(d).lock();
                auto it = g->conversations.find(conv);
                if (it == g->conversations.end() || !it->second.active) continue;
                const auto members = group_members(*g, conv);
                if (members.empty()) continue;
                // A device that is not in the group any more (removed, waiting to be re-admitted)
                // is judged by I2 and I4, not here.
                if (std::find(members.begin(), members.end(), client(d).device_id()) == members.end())
                    continue;
                if (it->second.out_of_step) {
                    stuck.push_back(client(d).device_id());
                    continue;
                }
                std::ostringstream v;
                v << "epoch " << epoch_of(*g, conv) << " members";
                for (const auto& m : members) v << " " << m;
                views[v.str()].push_back(client(d).device_id());
            }
            for (const auto& d : stuck)
                if (!left_team(conv, account_part(d)))
                    fail(out, "I1", facet_of({d}, "still out of step"),
                         d + " is still out of step in " + conv + " after the quiet phase", views_of(conv));
            if (views.size() > 1) {
                std::ostringstream v;
                for (const auto& [view, devs] : views) {
                    for (const auto& d : devs) v << "  " << d;
                    v << ": " << view << "\n";
                }
                auto largest = views.begin();
                for (auto it = views.begin(); it != views.end(); ++it)
                    if (it->second.size() > largest->second.size()) largest = it;
                std::vector<std::string> minority;
                for (auto it = views.begin(); it != views.end(); ++it)
                    if (it != largest) minority.insert(minority.end(), it->second.begin(), it->second.end());
                fail(out, "I1", facet_of(minority, "conversation"), "devices disagree on " + conv, v.str());
            }
        }
        for (const auto& t : run_.teams) {
            std::map<std::string, std::vector<std::string>> views;
            std::map<std::string, std::vector<std::string>> chains;  // view to its chain
            for (std::size_t d : live()) {
                if (!honest(d) || waits_for_accept(d)) continue;
                auto g = client(d).lock();
                auto it = g->teams.log.logs.find(t.id);
                if (it == g->teams.log.logs.end() || it->second.chain.empty()) continue;
                auto conv = g->conversations.find(t.id);
                if (conv == g->conversations.end() || !conv->second.active) continue;
                const std::string view =
                    "head " + it->second.chain.back() + " of " + std::to_string(it->second.chain.size());
                views[view].push_back(client(d).device_id());
                chains[view] = it->second.chain;
            }
            if (views.size() > 1) {
                // Behind alone on devices that lost saves: a fault of its own.
                auto largest = views.begin();
                for (auto it = views.begin(); it != views.end(); ++it)
                    if (it->second.size() > largest->second.size()) largest = it;
                auto longest = chains.begin();
                for (auto it = chains.begin(); it != chains.end(); ++it)
                    if (it->second.size() > longest->second.size()) longest = it;
                std::map<std::string, bool> prefixes;
                for (const auto& [view, chain] : chains)
                    prefixes[view] = std::equal(chain.begin(), chain.end(), longest->second.begin());
                std::vector<std::string> minority;
                for (auto it = views.begin(); it != views.end(); ++it)
                    if (it != largest) minority.insert(minority.end(), it->second.begin(), it->second.end());
                std::ostringstream v;
                for (const auto& [view, devs] : views) {
                    for (const auto& d : devs) v << "  " << d;
                    v << ": " << view << "\n";
                }
                // Or behind: a shorter copy of the longest chain.
                bool behind = true;
                for (auto it = views.begin(); it != views.end(); ++it)
                    if (it->first != longest->first) behind &= prefixes.at(it->first);
                fail(out, "I1", facet_of(minority, behind ? "team log behind" : "team log"),
                     "devices disagree on the log of " + t.id, v.str());
            }
        }
    }

    // The log state of a team as the honest devices hold it (the longest chain's).
    std::optional<team_log::LogState> state_of(const std::string& team, team_log::TeamLog* log = nullptr) {
        std::optional<team_log::LogState> best;
        std::size_t len = 0;
        for (std::size_t d : live()) {
            auto g = client(d).lock();
            auto it = g->teams.log.logs.find(team);
            if (it == g->teams.log.logs.end() || it->second.chain.size() <= len) continue;
            const auto* st = g->log_state(team);
            if (!st) continue;
            len = it->second.chain.size();
            best = *st;
            if (log) *log = it->second;
        }
        return best;
    }

    // I2: nobody the log bans or an admin removed stays in a group of the team; nothing a banned
    // account signed after its ban is chained.
    void check_removal(Outcome& out) {
        for (const auto& t : run_.teams) {
            team_log::TeamLog log;
            auto st = state_of(t.id, &log);
            if (!st) continue;
            std::set<std::string> gone = st->bans;
            for (const auto& a : t.removed) gone.insert(a);
            for (std::size_t d : live()) {
                if (gone.contains(account_of(run_.devs[d].account))) continue;
                auto g = client(d).lock();
                std::vector<std::string> groups{t.id};
                for (const auto& [ch, rules] : st->channels) groups.push_back(ch);
                for (const auto& conv : groups) {
                    for (const auto& m : group_members(*g, conv)) {
                        if (!gone.contains(account_part(m))) continue;
                        const bool team_group = conv == t.id;
                        fail(out, "I2", team_group ? "team group" : "channel",
                             m + " (" + (st->bans.contains(account_part(m)) ? "banned" : "removed") +
                                 ") is still in " + (team_group ? "the team group " : "channel ") + conv,
                             "  " + client(d).device_id() + " holds it at epoch " +
                                 std::to_string(epoch_of(*g, conv)) + "\n");
                        break;
                    }
                }
            }
            for (const auto& [who, step] : t.banned_by_owner)
                if (!st->bans.contains(who))
                    fail(out, "I2", "ban undone",
                         "the owner's ban of " + who + " at step " + std::to_string(step) + " left the chain",
                         "");
            std::set<std::string> banned;
            for (const auto& id : log.chain) {
                auto rec = log.recs.find(id);
                if (rec == log.recs.end()) continue;
                auto body = team_log::body_of(rec->second);
                if (!body) continue;
                const std::string signer = team_log::signer_account(*body);
                if (banned.contains(signer)) {
                    fail(out, "I2", "banned signer",
                         signer + " signed " + id + " after its ban, and it is chained", "");
                    break;
                }
                if (const auto* b = std::get_if<Op::Ban>(&body->op.value)) {
                    if (b->on)
                        banned.insert(b->account);
                    else
                        banned.erase(b->account);
                }
            }
        }
    }

    // I4: every text an honest device reported sent is held by every current device of each member,
    // or its sender shows it not delivered to them. Current: the group's devices that still run, and
    // once an account's group devices are all machines lost more than kLostForMs before the send,
    // its devices that run (nobody else can reach them).
    void check_no_silent_loss(Outcome& out) {
        for (const auto& s : run_.sent) {
            if (!running(s.dev)) continue;
            std::optional<Message> mine;
            std::vector<std::string> members;
            {
                auto g = client(s.dev).lock();
                auto it = g->conversations.find(s.conv);
                if (it == g->conversations.end() || !it->second.active) continue;
                members = it->second.members;
                if (const auto* m = g->find_message(s.conv, s.id)) mine = *m;
            }
            if (!mine || mine->deleted) continue;
            for (const auto& acct : members) {
                if (std::find(mine->undelivered.begin(), mine->undelivered.end(), acct) !=
                    mine->undelivered.end())
                    continue;
                if (left_team(s.conv, acct)) continue;
                std::vector<std::size_t> due;
                bool reachable = false, lost_machine = false;
                for (std::size_t d = 0; d < run_.devs.size(); ++d) {
                    if (account_of(run_.devs[d].account) != acct) continue;
                    const bool in_group =
                        std::find(s.devices.begin(), s.devices.end(), name_of(d)) != s.devices.end();
                    if (in_group && running(d)) reachable = true;
                    if (in_group && !running(d) && run_.devs[d].lost_at + kLostForMs <= s.at)
                        lost_machine = true;
                    if (in_group && running(d) && d != s.dev) due.push_back(d);
                }
                if (!reachable && lost_machine)
                    for (std::size_t d = 0; d < run_.devs.size(); ++d)
                        if (account_of(run_.devs[d].account) == acct && running(d) &&
                            run_.devs[d].born < s.step)
                            due.push_back(d);
                for (std::size_t d : due) {
                    if (run_.devs[d].saves_lost >= s.step) continue;
                    bool held = false, known = false;
                    {
                        auto g = client(d).lock();
                        held = g->find_message(s.conv, s.id) != nullptr;
                        known = g->conversations.contains(s.conv);
                        // Kept hidden while the sender's keys wait for this user.
                        auto c = g->contacts.find(account_of(run_.devs[s.dev].account));
                        held |= c != g->contacts.end() && c->second.blocked();
                    }
                    if (held) continue;
                    fail(out, "I4",
                         !reachable
                             ? "lost machine"
                             : facet_of({name_of(d), name_of(s.dev)}, known ? "not held" : "no record"),
                         name_of(d) + " never got " + s.id + " (" + s.conv + ", step " +
                             std::to_string(s.step) + ") from " + name_of(s.dev) + ", shown delivered",
                         views_of(s.conv));
                }
            }
        }
    }

    std::string views_of(const std::string& conv) {
        std::ostringstream v;
        for (std::size_t d : live()) {
            auto g = client(d).lock();
            auto it = g->conversations.find(conv);
            v << "  " << client(d).device_id() << ": ";
            if (it == g->conversations.end()) {
                v << "no record\n";
                continue;
            }
            v << (it->second.active ? "active" : "inactive") << (it->second.out_of_step ? " out of step" : "")
              << " epoch " << epoch_of(*g, conv) << " group";
            for (const auto& m : group_members(*g, conv)) v << " " << m;
            auto msgs = g->messages.find(conv);
            v << " messages " << (msgs == g->messages.end() ? 0 : msgs->second.size()) << "\n";
        }
        return v.str();
    }

    // I3: a device of a verified contact that the user never accepted holds nothing the user's devices
    // sent (a device that took its history from an own device aside).
    void check_key_gate(Outcome& out) {
        for (std::size_t d = 0; d < run_.devs.size(); ++d) {
            if (!running(d) || run_.devs[d].linked) continue;
            const std::string dev = name_of(d);
            std::map<std::string, std::size_t> from;  // account to messages it holds from it
            {
                auto g = client(d).lock();
                for (const auto& [conv, list] : g->messages)
                    for (const auto& m : list)
                        if (!m.system && !m.mine) ++from[m.from.substr(0, m.from.find('/'))];
            }
            for (const auto& [acct, n] : from) {
                // Every running device of the sender's account still waits for its user on this device.
                bool all_wait = false, any = false;
                for (std::size_t x = 0; x < run_.devs.size(); ++x) {
                    if (!running(x) || account_of(run_.devs[x].account) != acct) continue;
                    bool waits = false;
                    for (const auto& c : client(x).contacts()) {
                        if (c.account != account_of(run_.devs[d].account) || !c.verified) continue;
                        for (const auto& ch : c.changes()) waits |= ch.device == dev;
                    }
                    all_wait = any ? all_wait && waits : waits;
                    any = true;
                }
                if (any && all_wait)
                    fail(out, "I3", "unaccepted device",
                         dev + " holds " + std::to_string(n) + " messages from " + acct +
                             ", whose devices all wait to accept it",
                         "");
            }
        }
    }

    // I5: after the quiet phase every team's owner can still change its log, and every honest member
    // device in a team's first channel can still post there.
    void check_no_freeze(Outcome& out) {
        for (const auto& t : run_.teams) {
            auto st = state_of(t.id);
            if (!st) continue;
            bool owner_tried = false;
            for (std::size_t d : live()) {
                if (!honest(d) || !online(d)) continue;
                const std::string acct = account_of(run_.devs[d].account);
                if (st->bans.contains(acct) || t.gone.contains(acct)) continue;
                bool in_team = false, in_general = false;
                {
                    auto g = client(d).lock();
                    auto tr = g->conversations.find(t.id);
                    in_team = tr != g->conversations.end() && tr->second.active;
                    auto gr = g->conversations.find(t.general);
                    in_general = gr != g->conversations.end() && gr->second.active && !gr->second.out_of_step;
                }
                if (!in_team) continue;
                if (!owner_tried && st->role(acct) == TeamRole::owner) {
                    owner_tried = true;
                    Op::Set topic;
                    topic.topic = "after the quiet phase";
                    auto done = client(d).log_op(t.id, Op{topic});
                    // A member's key change waits for this user: every send there is held until the
                    // accept, a log change too.
                    if (!done && done.error().to_string().find("keys changed") == std::string::npos)
                        fail(out, "I5", "log change refused",
                             name_of(d) + " (owner) cannot change the log of " + t.id + ": " +
                                 done.error().to_string(),
                             "");
                }
                if (in_general) {
                    auto sent = client(d).send_message(t.general, "still here", std::nullopt);
                    // A member's key change waits for this user: held back as it should be.
                    if (!sent && sent.error().to_string().find("keys changed") == std::string::npos)
                        fail(out, "I5",
                             sent.error().to_string().find("undoing an unauthorised change") !=
                                     std::string::npos
                                 ? "undo never ends"
                                 : "text refused",
                             name_of(d) + " cannot post in " + t.general + ": " + sent.error().to_string(),
                             "");
                }
            }
        }
    }

    // I7: no early store passes its bound.
    void check_bounds(Outcome& out) {
        for (std::size_t d : live()) {
            auto g = client(d).lock();
            std::size_t total = 0;
            for (const auto& [gid, held] : g->rich.early) {
                total += held.size();
                if (held.size() > early::kPerGroup)
                    fail(out, "I7", "early store",
                         client(d).device_id() + " holds " + std::to_string(held.size()) +
                             " early messages of " + gid,
                         "");
            }
            if (total > early::kTotal)
                fail(out, "I7", "early store",
                     client(d).device_id() + " holds " + std::to_string(total) + " early messages", "");
        }
    }

    // I8: every file a device saved is kept on it.
    void check_kept(Outcome& out) {
        for (const auto& sv : run_.saves) {
            if (!running(sv.dev)) continue;
            std::optional<rich::SavedItem> item;
            fs::path dir;
            {
                auto g = client(sv.dev).lock();
                dir = g->att_dir();
                for (const auto& [id, i] : g->rich.saved)
                    if (i.conversation == sv.conv && i.message.id == sv.id) item = i;
            }
            if (!item || !item->message.att) continue;
            std::error_code ec;
            if (fs::exists(dir / item->message.att->id, ec)) continue;
            fail(out, "I8", "saved file",
                 name_of(sv.dev) + " saved " + sv.id + " at step " + std::to_string(sv.step) +
                     " and its file is gone from the cache",
                 "");
        }
    }

    bool used_ = false;
    Run run_;

  protected:
    // Plays a seed, prints what failed; a failure not known fails the test after a shrinking pass.
    void run_seed(std::uint64_t seed, const Flags& flags = {}) {
        const auto steps = draw_steps(seed, kSteps);
        auto out = play(seed, steps, flags);
        std::vector<const Failure*> real;
        for (const auto& f : out.failures) {
            if (auto issue = known_issue(f.invariant, f.facet)) {
                std::cout << "[world] seed " << seed << " " << f.invariant << " known (" << *issue
                          << "): " << f.detail << std::endl;
                continue;
            }
            std::cout << "[world] seed " << seed << " " << f.invariant << " FAILS (" << f.facet
                      << "): " << f.detail << std::endl;
            real.push_back(&f);
        }
        std::cout << "[world] seed " << seed << ": " << out.failures.size() << " findings, " << real.size()
                  << " failing" << std::endl;
        if (real.empty()) return;
        std::ostringstream msg;
        msg << "seed " << seed << "\nsteps:\n";
        for (const auto& l : out.played) msg << "  " << l << "\n";
        for (const auto* f : real)
            msg << "invariant " << f->invariant << " (" << f->facet << "): " << f->detail << "\n" << f->views;
        const Failure first = *real.front();
        if (env_number("WEXA_WORLD_SHRINK", 1) != 0) msg << shrink(seed, steps, flags, first);
        ADD_FAILURE() << msg.str();
    }

    // Drops steps while the same invariant still fails; the smallest run found.
    std::string shrink(std::uint64_t seed, std::vector<Step> steps, const Flags& flags,
                       const Failure& target) {
        int runs = 0;
        auto still = [&](const std::vector<Step>& s) {
            ++runs;
            auto o = play(seed, s, flags);
            return std::any_of(o.failures.begin(), o.failures.end(), [&](const Failure& f) {
                return f.invariant == target.invariant && f.facet == target.facet;
            });
        };
        for (std::size_t chunk = steps.size() / 2; chunk >= 1 && runs < kShrinkRuns; chunk /= 2) {
            for (std::size_t at = 0; at + chunk <= steps.size() && runs < kShrinkRuns;) {
                std::vector<Step> fewer(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(at));
                fewer.insert(fewer.end(), steps.begin() + static_cast<std::ptrdiff_t>(at + chunk),
                             steps.end());
                if (still(fewer))
                    steps = std::move(fewer);
                else
                    at += chunk;
            }
            if (chunk == 1) break;
        }
        auto o = play(seed, steps, flags);
        std::ostringstream msg;
        msg << "smallest run found (" << steps.size() << " steps, " << runs << " reruns):\n";
        for (const auto& l : o.played) msg << "  " << l << "\n";
        for (const auto& f : o.failures)
            if (f.invariant == target.invariant && f.facet == target.facet)
                msg << "invariant " << f.invariant << " (" << f.facet << "): " << f.detail << "\n" << f.views;
        return msg.str();
    }
};

// Seeds that found a fault, played on every run; each shows the fault named beside it (known until
// the issue that mends it lands).
struct Fixed {
    std::uint64_t seed;
    std::string_view shows;
};
constexpr std::array kFixedSeeds{
    Fixed{7038, "I2 team group: a ban whose team-group commit failed leaves the account in it"},
    Fixed{7058, "I2 banned signer: a banned account's later record is chained"},
    Fixed{7055, "I2 channel: a removed member stays in a channel nobody may remove her from"},
    Fixed{7023, "I2 ban undone: a member's record on a stored parent undoes the owner's ban"},
    Fixed{7204, "I7 early store: a stranger's flood pushes out a member's early commit"},
    Fixed{7077, "I4 lost machine: texts shown delivered never reach the account's new device"},
    // A race of real threads: shows it in some runs only.
    Fixed{7308, "I8 saved file: a message saved while the cache trim runs loses its file"},
    Fixed{7014, "I6: a zero-filled last record read as lost saves; I1: commits out of order"},
    Fixed{7201, "I4: a device that lost saves stays out of a conversation for good"},
    Fixed{7019, "I1 team log behind: a linked device never catches up on the log"},
    Fixed{7029, "I5: an undo of an unauthorised change that never ends"},
};

TEST_F(World, FixedSeeds) {
    for (const auto& f : kFixedSeeds) {
        std::cout << "[world] fixed seed " << f.seed << ": " << f.shows << std::endl;
        run_seed(f.seed);
    }
}

TEST_F(World, RandomSeeds) {
    const std::uint64_t first = env_number("WEXA_WORLD_FIRST", 1000);
    const std::uint64_t n = env_number("WEXA_WORLD_SEEDS", kCiSeeds);
    for (std::uint64_t s = first; s < first + n; ++s) run_seed(s);
}

}  // namespace
}  // namespace wexa_client::testing
