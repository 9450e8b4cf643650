// A hostile member or admin against the chain's fork rule. An honest owner, admins and members append
// to the head (now and then two or three at once, two of them from one account's two devices) and
// sign again, from the same device, what left the chain; one hostile account signs any record the
// rules allow on any stored parent (an honest twin that lost among them), from either of its two
// devices, now and then a few in a row, with any stamp, grinding ids low or high. After every step: a chained
// lowering by a signer who outranks its target leaves the chain only through a record of someone who outranks
// that target too; the hostile account never regains a standing an honest signer took, unless an honest
// signer who outranks it gives it back; and the chain rebuilt incrementally, from nothing and in other
// arrival orders is one. WEXA_LOG_MODEL_SEEDS=N runs N seeds instead of the quick set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "wexa-client/src/records/team/log_chain.hpp"
#include "wexa-client/src/records/team/log_records.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"

namespace wexa_client::team_log {
namespace {

constexpr std::string_view kTeam = "0123456789abcdef0123456789abcdef";
const std::string kOwn = "own@x.org", kA1 = "a1@x.org", kA2 = "a2@x.org", kM1 = "m1@x.org", kM2 = "m2@x.org",
                  kBad = "h@x.org";
const std::vector<std::string> kHonest{kOwn, kA1, kA2, kM1, kM2};
const std::vector<std::string> kEveryone{kOwn, kA1, kA2, kM1, kM2, kBad};

// Each account has two devices, which append without seeing each other's records at times.
std::string device(const std::string& account, unsigned which = 0) {
    return account + (which == 0 ? "/pc" : "/laptop");
}

// What an operation can take from an account: its rank, its freedom from a ban, the channels it
// administers (by role or by seat).
struct Standing {
    std::uint8_t rank = 0;
    bool banned = false;
    std::set<std::string> channels;
};

Standing standing(const LogState& s, const std::string& account) {
    Standing out{rank(s.role(account)), s.bans.contains(account), {}};
    for (const auto& [id, rules] : s.channels)
        if (s.channel_admin(id, account)) out.channels.insert(id);
    return out;
}

bool below(const Standing& after, const Standing& before) {
    return after.rank > before.rank || (after.banned && !before.banned) ||
           !std::includes(after.channels.begin(), after.channels.end(), before.channels.begin(),
                          before.channels.end());
}

// The account whose standing an operation aims at, if any.
std::optional<std::string> aim(const Op& op) {
    if (const auto* r = std::get_if<Op::Role>(&op.value)) return r->account;
    if (const auto* b = std::get_if<Op::Ban>(&op.value)) return b->account;
    if (const auto* a = std::get_if<Op::ChannelAdmin>(&op.value)) return a->account;
    return std::nullopt;
}

// Whether two operations change the same part of an account's standing.
bool same_kind(const Op& a, const Op& b) {
    if (a.value.index() != b.value.index()) return false;
    const auto* x = std::get_if<Op::ChannelAdmin>(&a.value);
    const auto* y = std::get_if<Op::ChannelAdmin>(&b.value);
    return !x || x->channel == y->channel;
}

// Whether `raise` gives back what `lowering` took from the same account.
bool undoes(const Op& raise, const Op& lowering) {
    if (const auto* r = std::get_if<Op::Role>(&raise.value))
        if (const auto* l = std::get_if<Op::Role>(&lowering.value)) return rank(r->role) < rank(l->role);
    if (const auto* r = std::get_if<Op::Ban>(&raise.value))
        if (const auto* l = std::get_if<Op::Ban>(&lowering.value)) return !r->on && l->on;
    if (const auto* r = std::get_if<Op::ChannelAdmin>(&raise.value))
        if (const auto* l = std::get_if<Op::ChannelAdmin>(&lowering.value))
            return r->on && !l->on && r->channel == l->channel;
    return false;
}

struct Node {
    std::string prev;
    std::string account;
    Op op;
    std::uint64_t ts = 0;
    LogState after;  // the state along the record's own branch
    bool honest = true;
    unsigned dev = 0;
};

// A chained honest lowering that must stay chained.
struct Guarded {
    std::string id;
    std::string target;
    Standing result;  // the target's standing right after it
};

struct Model {
    std::mt19937_64 rng;
    std::map<std::string, Node> nodes;
    std::vector<std::string> order;  // arrival order
    TeamLog log;
    std::vector<Guarded> guarded;
    std::set<std::string> retried;
    std::vector<std::string> channels;
    std::string failure;

    explicit Model(std::uint64_t seed) : rng(seed) {}

    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
    bool chance(unsigned percent) { return rng() % 100 < percent; }
    template <class T>
    const T& any(const std::vector<T>& v) {
        return v[pick(v.size())];
    }

    std::string body_text(const std::string& prev, const std::string& account, const Op& op, std::uint64_t ts,
                          unsigned dev = 0) const {
        static std::map<std::string, wexa_proto::SignedAttestation> atts;
        auto& att = atts[device(account, dev)];
        if (att.body.empty()) att = testing::log_attestation(device(account, dev));
        Body b;
        b.team = std::string(kTeam);
        b.prev = prev;
        b.by = device(account, dev);
        b.att = att;
        b.ts = ts;
        b.op = op;
        return write_body(b);
    }

    // Stores a record the rules allow on `prev` (checked by the caller); the signature is not looked at.
    std::string store(const std::string& prev, const std::string& account, const Op& op, std::uint64_t ts,
                      bool honest, unsigned dev = 0) {
        std::string text = body_text(prev, account, op, ts, dev);
        std::string id = rec_hash(text);
        if (nodes.contains(id)) return id;
        LogState after = prev.empty() ? LogState{} : nodes.at(prev).after;
        apply(after, account, op);
        nodes.emplace(id, Node{prev, account, op, ts, std::move(after), honest, dev});
        order.push_back(id);
        log.insert(id, SignedRecord{std::move(text), ""});
        return id;
    }

    // A stamp after the parent's; a hostile signer grinds for an id that sorts first or last.
    std::uint64_t stamp(const std::string& prev) {
        return (prev.empty() ? 0 : nodes.at(prev).ts) + 1 + rng() % 1000;
    }

    const LogState& at(const std::string& id) const { return nodes.at(id).after; }
    bool chained(const std::string& id) const {
        return std::find(log.chain.begin(), log.chain.end(), id) != log.chain.end();
    }

    void setup(bool bad_is_admin) {
        channels = {"c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1", "c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2"};
        auto append = [&](const std::string& account, Op op) {
            const std::string prev = log.head();
            store(prev, account, op, stamp(prev), true);
            log.rebuild();
        };
        append(kOwn, Op{Op::Genesis{"n", "Crew", ""}});
        append(kOwn, Op{Op::Channel{.id = channels[0], .created = true}});
        append(kOwn, Op{Op::Role{kA1, TeamRole::admin}});
        append(kOwn, Op{Op::Role{kA2, TeamRole::admin}});
        if (bad_is_admin) append(kOwn, Op{Op::Role{kBad, TeamRole::admin}});
        append(kOwn, Op{Op::ChannelAdmin{channels[0], kBad, true}});
        append(kM1, Op{Op::Channel{.id = channels[1], .created = true}});
        append(kM1, Op{Op::ChannelAdmin{channels[1], kBad, true}});
        append(kOwn, Op{Op::ChannelAdmin{channels[0], kM2, true}});
    }

    // Any operation of the kinds the rules know, aimed at the accounts of the model.
    Op random_op(const std::string& actor, const std::optional<std::string>& rival) {
        const std::string who = rival && chance(50) ? *rival : any(kEveryone);
        const std::string& chan = any(channels);
        switch (pick(11)) {
            case 0:
                return Op{Op::ChannelAdmin{chan, who, chance(70) ? false : true}};
            case 1:
                return Op{Op::Role{who, chance(50) ? TeamRole::guest : TeamRole::member}};
            case 2:
                return Op{Op::Ban{who, chance(80)}};
            case 3:
                return Op{Op::Role{actor, chance(50) ? TeamRole::member : TeamRole::guest}};
            case 4:
                return Op{Op::ChannelAdmin{chan, actor, false}};
            case 5:
                return Op{Op::Role{who, chance(50) ? TeamRole::admin : TeamRole::owner}};
            case 6:
                return Op{Op::Set{.name = "N" + std::to_string(pick(100))}};
            case 7: {
                std::string id = "d" + std::to_string(nodes.size());
                id.resize(32, 'd');
                return Op{Op::Channel{.id = id, .created = true}};
            }
            case 8:
                return Op{
                    Op::Channel{.id = chan, .posting = chance(50) ? Allowed::admins : Allowed::everyone}};
            case 9:
                return Op{Op::Transfer{who}};
            default:
                return Op{Op::Group{"g" + std::to_string(pick(3)), {any(kEveryone)}}};
        }
    }

    std::optional<Op> allowed_op(const std::string& actor, const LogState& s,
                                 const std::optional<std::string>& rival, bool honest) {
        for (int tries = 0; tries < 24; ++tries) {
            Op op = random_op(actor, rival);
            if (authorize(s, actor, op)) continue;
            if (honest) {
                // Honest signers never give the hostile account back anything, and lower others only
                // where a rank above theirs undoes it (or by taking a seat).
                if (auto target = aim(op); target && *target == kBad) {
                    LogState t = s;
                    apply(t, actor, op);
                    if (!below(standing(t, kBad), standing(s, kBad))) continue;
                }
                if (std::holds_alternative<Op::Transfer>(op.value)) continue;
                if (const auto* b = std::get_if<Op::Ban>(&op.value); b && b->on && s.is_admin(b->account))
                    continue;
                // Seats of others are only taken, so that the hostile account may try giving them back.
                if (const auto* a = std::get_if<Op::ChannelAdmin>(&op.value);
                    a && a->account != kBad && a->on)
                    continue;
                if (const auto* r = std::get_if<Op::Role>(&op.value); r && r->account == actor) continue;
            }
            return op;
        }
        return std::nullopt;
    }

    void honest_step() {
        const std::string head = log.head();
        const LogState& s = at(head);
        // Now and then two or three devices append at once.
        const int race = chance(20) ? (chance(30) ? 3 : 2) : 1;
        struct Made {
            std::string who;
            Op op;
            unsigned dev;
        };
        std::vector<Made> made;
        for (int n = race; n > 0; --n) {
            const std::string& who = any(kHonest);
            // One record a device; an account's second device appends beside its first.
            const auto before =
                std::count_if(made.begin(), made.end(), [&](const Made& m) { return m.who == who; });
            if (before >= 2) continue;
            // The owner and admins lower the hostile account often, as far as their rank lets them.
            std::optional<Op> op;
            if (s.outranks(who, kBad) && chance(40)) {
                switch (pick(3)) {
                    case 0:
                        op = Op{Op::Role{kBad, chance(50) ? TeamRole::member : TeamRole::guest}};
                        break;
                    case 1:
                        op = Op{Op::Ban{kBad, true}};
                        break;
                    default:
                        op = Op{Op::ChannelAdmin{any(channels), kBad, false}};
                        break;
                }
                if (authorize(s, who, *op)) {
                    op.reset();
                } else {
                    LogState t = s;
                    apply(t, who, *op);
                    if (!below(standing(t, kBad), standing(s, kBad))) op.reset();
                }
            }
            if (!op) op = allowed_op(who, s, std::nullopt, true);
            if (op) made.push_back({who, std::move(*op), static_cast<unsigned>(before)});
        }
        for (auto& m : made) store(head, m.who, m.op, stamp(head), true, m.dev);
    }

    // The hostile account tries to give another back, on the head, what an honest lowering took.
    bool give_back() {
        std::vector<const Guarded*> others;
        for (const auto& g : guarded)
            if (g.target != kBad) others.push_back(&g);
        if (others.empty()) return false;
        const Guarded& g = *others[pick(others.size())];
        const Op& took = nodes.at(g.id).op;
        Op op;
        if (const auto* a = std::get_if<Op::ChannelAdmin>(&took.value))
            op = Op{Op::ChannelAdmin{a->channel, g.target, true}};
        else if (std::holds_alternative<Op::Ban>(took.value))
            op = Op{Op::Ban{g.target, false}};
        else
            op = Op{Op::Role{g.target, TeamRole::admin}};
        const std::string head = log.head();
        if (authorize(at(head), kBad, op)) return false;
        const Node& n = nodes.at(store(head, kBad, op, stamp(head), false));
        log.rebuild();
        check(&n);
        return true;
    }

    void hostile_step() {
        if (chance(15) && give_back()) return;
        // Where to fork: just above an honest lowering or a little higher, beside the hostile
        // account's own records, anywhere off the chain (a rival branch), near the head, or anywhere.
        std::string prev;
        const auto r = pick(100);
        if (r < 30 && !guarded.empty()) {
            prev = nodes.at(any(guarded).id).prev;
            for (auto up = pick(3); up > 0 && !nodes.at(prev).prev.empty(); --up) prev = nodes.at(prev).prev;
        } else if (r < 45) {
            std::vector<std::string> own;
            for (const auto& [id, n] : nodes)
                if (!n.honest) own.push_back(n.prev);
            if (!own.empty()) prev = any(own);
        } else if (r < 52) {
            std::vector<std::string> off;
            for (const auto& id : order)
                if (!chained(id)) off.push_back(id);
            if (!off.empty()) prev = any(off);
        } else if (r < 64) {
            // Under an honest record that lost to its sibling (two devices of one owner at once).
            std::vector<std::string> lost;
            for (const auto& id : order) {
                const Node& n = nodes.at(id);
                if (n.honest && !chained(id) && chained(n.prev)) lost.push_back(id);
            }
            if (!lost.empty()) prev = any(lost);
        } else if (r < 80) {
            const std::size_t n = log.chain.size();
            prev = log.chain[n - 1 - pick(std::min<std::size_t>(n - 1, 6))];
        }
        if (prev.empty()) prev = any(order);
        // Sometimes a few records at once, each below the last, before anyone rebuilds; now and then
        // from its second device too, beside the first.
        const Node* first = nullptr;
        if (chance(20))
            if (const std::string twin = sign_hostile(prev, 1); !twin.empty()) first = &nodes.at(twin);
        for (auto more = chance(25) ? 1 + pick(3) : 1; more > 0; --more) {
            const std::string id = sign_hostile(prev);
            if (id.empty()) break;
            if (!first) first = &nodes.at(id);
            prev = id;
        }
        if (!first) return;
        log.rebuild();
        check(first);
    }

    // A record the hostile account may sign on `prev`, its stamp ground for an id that sorts first or
    // last; its id, or "" when nothing was allowed.
    std::string sign_hostile(const std::string& prev, unsigned dev = 0) {
        // The rival: the signer of a record already on that parent.
        std::optional<std::string> rival;
        std::vector<std::string> kids;
        for (const auto& [id, n] : nodes)
            if (n.prev == prev) kids.push_back(n.account);
        if (!kids.empty()) rival = any(kids);
        auto op = allowed_op(kBad, at(prev), rival, false);
        if (!op) return "";
        const auto grind = pick(100);
        const int tries = chance(20) ? 64 : 16;
        std::uint64_t best = stamp(prev);
        std::string best_id = rec_hash(body_text(prev, kBad, *op, best, dev));
        for (int i = 0; grind < 80 && i < tries; ++i) {
            const std::uint64_t ts = stamp(prev);
            const std::string id = rec_hash(body_text(prev, kBad, *op, ts, dev));
            if (grind < 60 ? id < best_id : id > best_id) best = ts, best_id = id;
        }
        return store(prev, kBad, *op, best, false, dev);
    }

    // Honest devices sign again, on the head, what left the chain and the rules still allow.
    void retry() {
        std::vector<std::string> lost;
        for (const auto& id : order)
            if (nodes.at(id).honest && !retried.contains(id) && !chained(id)) lost.push_back(id);
        for (const auto& id : lost) {
            retried.insert(id);
            const Node n = nodes.at(id);
            const std::string head = log.head();
            if (authorize(at(head), n.account, n.op)) continue;
            store(head, n.account, n.op, stamp(head), true, n.dev);
            log.rebuild();
        }
    }

    // Whether an honest signer who outranks the hostile account raised it again further down the
    // chain than `id` (a displaced lowering signed again on the head once a stronger one holds).
    bool given_back(const std::string& id) const {
        auto it = std::find(log.chain.begin(), log.chain.end(), id);
        return std::any_of(it, log.chain.end(), [&](const std::string& later) {
            const Node& n = nodes.at(later);
            const LogState& before = at(n.prev);
            return n.honest && aim(n.op) == kBad && before.outranks(n.account, kBad) &&
                   below(standing(before, kBad), standing(n.after, kBad));
        });
    }

    void fail(const std::string& what) {
        if (failure.empty()) failure = what;
    }

    // After a step: guarded lowerings still chained unless someone who outranks their target took
    // them out; the hostile account no higher than any chained honest lowering left it; the
    // incremental chain equal to the full one.
    void check(const Node* hostile, bool rebuild_too = false) {
        std::vector<Guarded> keep;
        for (auto& g : guarded) {
            if (chained(g.id)) {
                keep.push_back(g);
                continue;
            }
            if (hostile && at(hostile->prev).outranks(kBad, g.target)) continue;
            fail("a lowering of " + g.target + " left the chain: " + g.id.substr(0, 8));
        }
        guarded = std::move(keep);
        for (std::size_t i = 1; i < log.chain.size(); ++i) {
            const std::string& id = log.chain[i];
            const Node& n = nodes.at(id);
            if (!n.honest) continue;
            auto target = aim(n.op);
            if (!target || *target == n.account) continue;
            const LogState& before = at(n.prev);
            if (!before.outranks(n.account, *target) ||
                !below(standing(n.after, *target), standing(before, *target)))
                continue;
            if (std::none_of(guarded.begin(), guarded.end(), [&](const Guarded& g) { return g.id == id; }))
                guarded.push_back({id, *target, standing(n.after, *target)});
        }
        const Standing now = standing(log.state, kBad);
        for (const auto& g : guarded) {
            if (g.target != kBad) continue;
            const Node& n = nodes.at(g.id);
            const bool regained = std::visit(
                [&](const auto& o) {
                    using T = std::decay_t<decltype(o)>;
                    if constexpr (std::is_same_v<T, Op::Role>) return now.rank < g.result.rank;
                    if constexpr (std::is_same_v<T, Op::Ban>) return !now.banned;
                    if constexpr (std::is_same_v<T, Op::ChannelAdmin>)
                        return !g.result.channels.contains(o.channel) && now.channels.contains(o.channel);
                    return false;
                },
                n.op.value);
            if (regained && !given_back(g.id))
                fail("the hostile account regained what " + g.id.substr(0, 8) + " took");
        }
        // Nor does the hostile account give another back what an outranking lowering took, unless it
        // outranks them too: judged where that lowering is the last change of its kind to them.
        for (std::size_t i = 1; i < log.chain.size(); ++i) {
            const Node& n = nodes.at(log.chain[i]);
            auto target = aim(n.op);
            if (n.honest || !target || *target == kBad || at(n.prev).outranks(kBad, *target)) continue;
            for (std::size_t j = i - 1; j > 0; --j) {
                const Node& m = nodes.at(log.chain[j]);
                if (aim(m.op) != target || !same_kind(m.op, n.op)) continue;
                const bool took = std::any_of(guarded.begin(), guarded.end(),
                                              [&](const Guarded& g) { return g.id == log.chain[j]; });
                if (took && undoes(n.op, m.op))
                    fail("the hostile account gave back what " + log.chain[j].substr(0, 8) +
                         " took: " + log.chain[i].substr(0, 8));
                break;
            }
        }
        if (!rebuild_too) return;
        TeamLog full;
        full.recs = log.recs;
        full.rebuild();
        if (full.chain != log.chain || full.state != log.state)
            fail("the incremental chain differs from the full one");
    }

    void run(int steps) {
        setup(chance(50));
        check(nullptr);
        for (int i = 0; i < steps && failure.empty(); ++i) {
            if (chance(45)) {
                honest_step();
                log.rebuild();
                check(nullptr);
            } else {
                hostile_step();
            }
            retry();
            check(nullptr, i % 5 == 4 || i + 1 == steps);
        }
        if (!failure.empty()) return;
        // Other arrival orders, rebuilt after batches of any size.
        for (int round = 0; round < 2; ++round) {
            std::vector<std::string> ids = order;
            std::shuffle(ids.begin(), ids.end(), rng);
            TeamLog other;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                other.insert(ids[i], log.recs.at(ids[i]));
                if (chance(60) || i + 1 == ids.size()) other.rebuild();
            }
            if (other.chain != log.chain) fail("another arrival order gives another chain");
        }
    }

    std::string dump() const {
        std::ostringstream out;
        std::map<std::string, std::size_t> pos;
        for (std::size_t i = 0; i < log.chain.size(); ++i) pos[log.chain[i]] = i;
        for (const auto& id : order) {
            const Node& n = nodes.at(id);
            auto p = pos.find(id);
            out << (p == pos.end() ? "   -" : "  " + std::to_string(p->second)) << " " << id.substr(0, 8)
                << " after " << (n.prev.empty() ? std::string("-") : n.prev.substr(0, 8)) << " ts " << n.ts
                << " " << n.account << " " << describe(n.op).sentence << "\n";
        }
        return out.str();
    }
};

TEST(LogModel, NoHostileSequenceUndoesAnOutrankingLowering) {
    int seeds = 100;
    if (const char* n = std::getenv("WEXA_LOG_MODEL_SEEDS")) seeds = std::max(1, std::atoi(n));
    int failed = 0;
    std::optional<std::pair<std::uint64_t, std::size_t>> smallest;
    for (int seed = 1; seed <= seeds; ++seed) {
        Model m(static_cast<std::uint64_t>(seed));
        m.run(30);
        if (m.failure.empty()) continue;
        ++failed;
        if (!smallest || m.order.size() < smallest->second) smallest = {seed, m.order.size()};
    }
    if (smallest) {
        Model m(smallest->first);
        m.run(30);
        ADD_FAILURE() << failed << " of " << seeds << " seeds fail; seed " << smallest->first << ": "
                      << m.failure << "\n"
                      << m.dump();
    }
}

}  // namespace
}  // namespace wexa_client::team_log
