// The chain of a team log: which records it takes, forks, the state at a record, the descriptions of
// operations, and the incremental rebuild against the full one.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "wexa-client/src/records/team/log_bound.hpp"
#include "wexa-client/src/records/team/log_chain.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"

namespace wexa_client::team_log {
namespace {

constexpr std::string_view kTeam = "0123456789abcdef0123456789abcdef";
const std::string kChan = "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1";

struct Rec {
    std::string id;
    SignedRecord rec;
};

Rec make(std::string_view prev, std::string_view device, Op op, std::uint64_t ts = 1000) {
    auto r = testing::log_record(kTeam, prev, device, std::move(op), ts);
    return {rec_hash(r.body), std::move(r)};
}

// The first of two records made by `a` and `b` with stamps counted up from 1 whose id sorts below
// the other's, so a test can choose which sibling comes first.
std::pair<Rec, Rec> ordered(const std::function<Rec(std::uint64_t)>& low,
                            const std::function<Rec(std::uint64_t)>& high) {
    for (std::uint64_t ts = 1;; ++ts) {
        Rec a = low(ts), b = high(ts);
        if (a.id < b.id) return {a, b};
    }
}

std::string prev_of(const SignedRecord& rec) {
    return body_of(rec)->prev;
}

TeamLog of(const std::vector<Rec>& recs) {
    TeamLog log;
    for (const auto& r : recs) log.recs.emplace(r.id, r.rec);
    log.rebuild();
    return log;
}

const Op kGenesis{Op::Genesis{"n", "Crew", "t"}};

TEST(LogChain, GenesisStartsTheChain) {
    TeamLog empty =
        of({make("", "a@x.org/pc", Op{Op::Transfer{"b@x.org"}}), make("", "a@x.org/pc", Op{Op::Set{}})});
    EXPECT_TRUE(empty.chain.empty());
    EXPECT_EQ(empty.state, LogState{});
    EXPECT_EQ(empty.head(), "");
    EXPECT_FALSE(empty.state_at(empty.recs.begin()->first));

    auto [g1, g2] = ordered(
        [](auto ts) {
            return make("", "b@x.org/pc", Op{Op::Genesis{"n", "B", ""}}, ts);
        },
        [](auto ts) {
            return make("", "a@x.org/pc", Op{Op::Genesis{"n", "A", ""}}, ts);
        });
    TeamLog two = of({g2, g1});
    EXPECT_EQ(two.chain, std::vector<std::string>{g1.id});
    EXPECT_EQ(two.state.name, "B");
    EXPECT_EQ(two.state.role("b@x.org"), TeamRole::owner);
    EXPECT_EQ(two.head(), g1.id);

    Rec late = make(g1.id, "b@x.org/pc", Op{Op::Genesis{"n", "Again", ""}});
    Rec stray = make("ff", "b@x.org/pc", kGenesis);
    TeamLog more = of({g1, late, stray});
    EXPECT_EQ(more.chain, std::vector<std::string>{g1.id});
}

TEST(LogChain, ForksAndTheStateAtARecord) {
    Rec g = make("", "own@x.org/pc", kGenesis);
    // Both siblings allowed: the lower id wins.
    auto [lo, hi] =
        ordered([&](auto ts) { return make(g.id, "own@x.org/pc", Op{Op::Set{.name = "Lo"}}, ts); },
                [&](auto ts) { return make(g.id, "own@x.org/pc", Op{Op::Set{.name = "Hi"}}, ts); });
    TeamLog both = of({g, hi, lo});
    EXPECT_EQ(both.chain, (std::vector<std::string>{g.id, lo.id}));
    EXPECT_EQ(both.state.name, "Lo");

    // The lower one refused (a member renaming): the higher chains, and what follows the refused one
    // stays outside.
    auto [bad, good] =
        ordered([&](auto ts) { return make(g.id, "mem@x.org/pc", Op{Op::Set{.name = "Bad"}}, ts); },
                [&](auto ts) {
                    return make(g.id, "own@x.org/pc", Op{Op::Role{"adm@x.org", TeamRole::admin}}, ts);
                });
    Rec after_bad = make(bad.id, "own@x.org/pc", Op{Op::Set{.name = "AfterBad"}});
    Rec after_good = make(good.id, "adm@x.org/pc", Op{Op::Set{.name = "ByAdmin"}});
    TeamLog fork = of({g, bad, good, after_bad, after_good});
    EXPECT_EQ(fork.chain, (std::vector<std::string>{g.id, good.id, after_good.id}));
    EXPECT_EQ(fork.state.name, "ByAdmin");
    EXPECT_EQ(fork.head(), after_good.id);

    auto at_good = fork.state_at(good.id);
    ASSERT_TRUE(at_good);
    EXPECT_EQ(at_good->role("adm@x.org"), TeamRole::admin);
    EXPECT_EQ(at_good->name, "Crew");
    EXPECT_EQ(fork.state_at(g.id)->roles.size(), 1u);
    EXPECT_EQ(*fork.state_at(after_good.id), fork.state);
    EXPECT_FALSE(fork.state_at(bad.id));
    EXPECT_FALSE(fork.state_at("nope"));
    // As loaded, with nothing rebuilt on this device, the same answers.
    TeamLog loaded;
    loaded.recs = fork.recs;
    loaded.chain = fork.chain;
    loaded.state = fork.state;
    EXPECT_EQ(loaded.state_at(good.id), at_good);
    EXPECT_FALSE(loaded.state_at(bad.id));
}

TEST(LogChain, ALowerSiblingArrivingLateTakesOver) {
    Rec g = make("", "own@x.org/pc", kGenesis);
    auto [lo, hi] =
        ordered([&](auto ts) { return make(g.id, "own@x.org/pc", Op{Op::Set{.name = "Lo"}}, ts); },
                [&](auto ts) { return make(g.id, "own@x.org/pc", Op{Op::Set{.name = "Hi"}}, ts); });
    Rec after_hi = make(hi.id, "own@x.org/pc", Op{Op::Set{.topic = "x"}});
    TeamLog log = of({g, hi, after_hi});
    ASSERT_EQ(log.chain.size(), 3u);
    ASSERT_TRUE(log.insert(lo.id, lo.rec));
    EXPECT_FALSE(log.insert(lo.id, lo.rec));
    log.rebuild();
    EXPECT_EQ(log.chain, (std::vector<std::string>{g.id, lo.id}));
    EXPECT_EQ(log.state.name, "Lo");
    EXPECT_EQ(log.state.topic, "t");
}

// The chain every arrival order of `recs` builds, rebuilding after each; all orders must agree.
std::vector<std::string> every_order(std::vector<Rec> recs) {
    std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.id < b.id; });
    std::optional<std::vector<std::string>> first;
    do {
        TeamLog log;
        for (const auto& r : recs) {
            log.insert(r.id, r.rec);
            log.rebuild();
        }
        TeamLog full;
        full.recs = log.recs;
        full.rebuild();
        EXPECT_EQ(log.chain, full.chain);
        if (!first) first = log.chain;
        EXPECT_EQ(log.chain, *first);
    } while (std::next_permutation(recs.begin(), recs.end(),
                                   [](const Rec& a, const Rec& b) { return a.id < b.id; }));
    return first.value_or(std::vector<std::string>{});
}

// The chain of `recs` rebuilt from nothing and after each arrival in a few orders; all must agree.
std::vector<std::string> some_orders(std::vector<Rec> recs) {
    const auto want = of(recs).chain;
    std::mt19937 rng(3);
    for (int round = 0; round < 24; ++round) {
        std::shuffle(recs.begin(), recs.end(), rng);
        TeamLog log;
        for (const auto& r : recs) {
            log.insert(r.id, r.rec);
            log.rebuild();
        }
        EXPECT_EQ(log.chain, want);
    }
    return want;
}

// A demoted admin signs on the record before her demotion, grinding the stamp until her record's id
// sorts below the demotion's: the demotion, and whatever the owner added after it, stay chained.
TEST(LogChain, NoRecordDisplacesOneThatTookItsSignersRight) {
    const std::string own = "own@x.org/pc", adm = "adm@x.org/pc";
    Rec g = make("", own, kGenesis);
    Rec promote = make(g.id, own, Op{Op::Role{"adm@x.org", TeamRole::admin}}, 1001);
    struct Case {
        const char* name;
        Op take;
    };
    const Case cases[] = {
        {"demoted", Op{Op::Role{"adm@x.org", TeamRole::member}}},
        {"made a guest", Op{Op::Role{"adm@x.org", TeamRole::guest}}},
        {"banned", Op{Op::Ban{"adm@x.org", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The right taken at the fork itself, or one record further down the owner's branch.
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(deep);
            Rec before = make(promote.id, own, Op{Op::Set{.topic = "before"}}, 1002);
            const std::string& fork_at = deep ? before.id : promote.id;
            Rec take = make(fork_at, own, c.take, 1003);
            Rec later = make(take.id, own, Op{Op::Set{.name = "Later"}}, 1004);
            Rec first = deep ? before : take;
            auto [forged, unused] = ordered(
                [&](auto ts) {
                    return make(promote.id, adm, Op{Op::Ban{"mem@x.org", true}}, 1001 + ts);
                },
                [&](auto) { return first; });
            ASSERT_LT(forged.id, first.id);
            Rec after_forged = make(forged.id, adm, Op{Op::Set{.name = "Forged"}}, 5000);
            std::vector<Rec> recs{g, promote, take, later, forged, after_forged};
            if (deep) recs.push_back(before);
            auto want = deep ? std::vector<std::string>{g.id, promote.id, before.id, take.id, later.id}
                             : std::vector<std::string>{g.id, promote.id, take.id, later.id};
            EXPECT_EQ(of(recs).chain, want);
            // The forged branch arriving last, after the chain was built, changes nothing either.
            TeamLog log = deep ? of({g, promote, before, take, later}) : of({g, promote, take, later});
            log.insert(forged.id, forged.rec);
            log.insert(after_forged.id, after_forged.rec);
            log.rebuild();
            EXPECT_EQ(log.chain, want);
            EXPECT_FALSE(log.state.bans.contains("mem@x.org"));
            EXPECT_EQ(log.state.name, "Later");
        }
    }
}

// Honest devices appending at once: whatever the order their records arrive in, every device ends
// on the same chain; unrelated rivals go by id, and a demotion racing the demoted admin's record wins.
TEST(LogChain, ConcurrentAppendsConvergeInEveryOrder) {
    const std::string own = "own@x.org/pc", adm = "adm@x.org/pc";
    Rec g = make("", own, kGenesis);
    Rec promote = make(g.id, own, Op{Op::Role{"adm@x.org", TeamRole::admin}}, 1001);
    Rec rename = make(promote.id, own, Op{Op::Set{.name = "Own"}}, 1002);
    Rec group = make(promote.id, adm, Op{Op::Group{"ops", {"adm@x.org"}}}, 1002);
    Rec chan = make(promote.id, adm, Op{Op::Channel{.id = kChan, .created = true}}, 1003);
    // Rivals of one standing go by id; the owner's record displaces the admin's whatever the ids.
    const auto plain = every_order({g, promote, group, chan});
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[2], std::min(group.id, chan.id));
    EXPECT_EQ(every_order({g, promote, rename, group, chan}),
              (std::vector<std::string>{g.id, promote.id, rename.id}));

    auto [ban, demote] = ordered(
        [&](auto ts) {
            return make(promote.id, adm, Op{Op::Ban{"mem@x.org", true}}, 1001 + ts);
        },
        [&](auto ts) {
            return make(promote.id, own, Op{Op::Role{"adm@x.org", TeamRole::member}}, 1001 + ts);
        });
    Rec next = make(demote.id, own, Op{Op::Set{.topic = "after"}}, 9000);
    EXPECT_EQ(every_order({g, promote, ban, demote, next}),
              (std::vector<std::string>{g.id, promote.id, demote.id, next.id}));
}

// A record of `by` on `prev` whose id sorts below `than`, its stamp ground from `ts` up.
Rec below_id(std::string_view prev, std::string_view by, const Op& op, const std::string& than,
             std::uint64_t ts) {
    Rec r = make(prev, by, op, ts);
    while (r.id > than) r = make(prev, by, op, ++ts);
    return r;
}

// Forks that a lower standing loses whatever it grinds: the demoted admin takes the owner's seat on the
// record before her demotion, the banned channel admin takes the banner's seat on the record before
// the ban, a member signs on an old parent beside an admin's later ban. Each forger chains one more
// record under the forged one.
TEST(LogChain, AForkNeverBeatsAnOutrankingLowering) {
    const std::string own = "own@x.org/pc", adm = "adm@x.org/pc", mem = "mem@x.org/pc";
    const Op chan_op{Op::Channel{.id = kChan, .created = true}};
    Rec g = make("", own, kGenesis);
    Rec chan = make(g.id, own, chan_op, 1001);
    Rec promote = make(chan.id, own, Op{Op::Role{"adm@x.org", TeamRole::admin}}, 1002);
    Rec demote = make(promote.id, own, Op{Op::Role{"adm@x.org", TeamRole::member}}, 1003);
    Rec rename = make(demote.id, own, Op{Op::Set{.name = "Later"}}, 1004);
    Rec adm_first = make(g.id, own, Op{Op::Role{"adm@x.org", TeamRole::admin}}, 1000);
    Rec adm_chan = make(adm_first.id, adm, chan_op, 1001);
    Rec seat = make(adm_chan.id, adm, Op{Op::ChannelAdmin{kChan, "mem@x.org", true}}, 1002);
    Rec ban = make(seat.id, adm, Op{Op::Ban{"mem@x.org", true}}, 1003);
    Rec topic = make(adm_first.id, own, Op{Op::Set{.topic = "x"}}, 1001);
    Rec ban_other = make(topic.id, adm, Op{Op::Ban{"oth@x.org", true}}, 1002);
    struct Case {
        const char* name;
        std::vector<Rec> honest;  // the chain as the honest devices made it
        const Rec* rival;         // the honest record the forged one sits beside
        std::string by;
        Op forged, below;
        std::function<bool(const LogState&)> holds;
    };
    const Case cases[] = {
        {"seat of the demoter",
         {g, chan, promote, demote, rename},
         &demote,
         adm,
         Op{Op::ChannelAdmin{kChan, "own@x.org", false}},
         Op{Op::Ban{"oth@x.org", true}},
         [](const LogState& s) {
             return s.role("adm@x.org") == TeamRole::member && !s.bans.contains("oth@x.org") &&
                    s.name == "Later";
         }},
        {"seat of the banner",
         {g, adm_first, adm_chan, seat, ban},
         &ban,
         mem,
         Op{Op::ChannelAdmin{kChan, "adm@x.org", false}},
         Op{Op::Channel{.id = kChan, .posting = Allowed::admins}},
         [](const LogState& s) {
             return s.bans.contains("mem@x.org") && s.channels.at(kChan).posting == Allowed::everyone;
         }},
        {"a member on an old parent",
         {g, adm_first, topic, ban_other},
         &topic,
         mem,
         chan_op,
         Op{Op::Set{}},
         [](const LogState& s) { return s.bans.contains("oth@x.org") && s.topic == "x"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rec forged = below_id(prev_of(c.rival->rec), c.by, c.forged, c.rival->id, 2000);
        std::vector<Rec> all = c.honest;
        all.push_back(forged);
        all.push_back(make(forged.id, c.by, c.below, 9000));
        std::vector<std::string> want;
        for (const auto& r : c.honest) want.push_back(r.id);
        EXPECT_EQ(some_orders(all), want);
        EXPECT_TRUE(c.holds(of(all).state));
    }
}

// An admin demotes herself on an old parent and wins that fork by id; another admin lowers her further
// below her record. Her later records on the rival side, where she is still an admin, weigh nothing
// there however low their ids, nor does a new sibling of hers: the lowering stays chained.
TEST(LogChain, ALoweredSignerNeverFeedsTheRivalBranch) {
    const std::string own = "own@x.org/pc", adm = "adm@x.org/pc", bad = "bad@x.org/pc";
    Rec g = make("", own, kGenesis);
    Rec chan = make(g.id, own, Op{Op::Channel{.id = kChan, .created = true}}, 1001);
    Rec promote_adm = make(chan.id, own, Op{Op::Role{"adm@x.org", TeamRole::admin}}, 1002);
    Rec promote_bad = make(promote_adm.id, own, Op{Op::Role{"bad@x.org", TeamRole::admin}}, 1003);
    Rec seat = make(promote_bad.id, own, Op{Op::ChannelAdmin{kChan, "bad@x.org", true}}, 1004);
    Rec rival = make(seat.id, adm, Op{Op::Set{.topic = "rival"}}, 1005);
    Rec after_rival = make(rival.id, adm, Op{Op::Set{.name = "Rival"}}, 1006);
    Rec self = below_id(seat.id, bad, Op{Op::Role{"bad@x.org", TeamRole::member}},
                        std::min(rival.id, after_rival.id), 1005);
    struct Case {
        const char* name;
        Op lower;
        std::function<bool(const LogState&)> holds;
    };
    const Case cases[] = {
        {"seat taken", Op{Op::ChannelAdmin{kChan, "bad@x.org", false}},
         [](const LogState& s) { return !s.channel_admin(kChan, "bad@x.org"); }},
        {"banned", Op{Op::Ban{"bad@x.org", true}},
         [](const LogState& s) { return s.bans.contains("bad@x.org"); }},
        {"made a guest", Op{Op::Role{"bad@x.org", TeamRole::guest}},
         [](const LogState& s) { return s.role("bad@x.org") == TeamRole::guest; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rec lower = make(self.id, adm, c.lower, 5000);
        const std::vector<Rec> honest{g,     chan,        promote_adm, promote_bad, seat,
                                      rival, after_rival, self,        lower};
        std::vector<std::string> want{g.id,    chan.id, promote_adm.id, promote_bad.id,
                                      seat.id, self.id, lower.id};
        ASSERT_EQ(of(honest).chain, want);
        // Deep in the rival branch, beside a record there, and a new sibling of both candidates.
        const Op rename{Op::Set{.name = "Late"}};
        Rec late = below_id(after_rival.id, bad, rename, self.id, 6000);
        Rec late_beside = below_id(rival.id, bad, Op{Op::Set{.topic = "late"}}, self.id, 7000);
        Rec late_sibling = below_id(seat.id, bad, rename, self.id, 8000);
        std::vector<Rec> all = honest;
        all.insert(all.end(), {late, late_beside, late_sibling, make(late.id, bad, rename, 9000)});
        EXPECT_EQ(some_orders(all), want);
        TeamLog log = of(honest);
        for (const Rec* r : {&late, &late_beside, &late_sibling}) {
            log.insert(r->id, r->rec);
            log.rebuild();
            EXPECT_EQ(log.chain, want);
        }
        EXPECT_TRUE(c.holds(log.state));
        EXPECT_EQ(log.state.name, "Crew");
    }
}

// An admin forks beside her own record once another admin built on it: her late sibling weighs
// nothing however low its id, so the other admin's ban below her record stays.
TEST(LogChain, ALateSiblingNeverDisplacesWhatOthersBuiltOnItsSignersRecord) {
    const std::string own = "own@x.org/pc", adm = "adm@x.org/pc";
    Rec g = make("", own, kGenesis);
    Rec promote_adm = make(g.id, own, Op{Op::Role{"adm@x.org", TeamRole::admin}}, 1001);
    Rec promote_two = make(promote_adm.id, own, Op{Op::Role{"two@x.org", TeamRole::admin}}, 1002);
    Rec mine = make(promote_two.id, adm, Op{Op::Set{.topic = "mine"}}, 1003);
    Rec ban = make(mine.id, "two@x.org/pc", Op{Op::Ban{"mem@x.org", true}}, 1004);
    Rec late = below_id(promote_two.id, adm, Op{Op::Set{.name = "Late"}}, std::min(mine.id, ban.id), 2000);
    const std::vector<std::string> want{g.id, promote_adm.id, promote_two.id, mine.id, ban.id};
    EXPECT_EQ(
        some_orders({g, promote_adm, promote_two, mine, ban, late, make(late.id, adm, Op{Op::Set{}}, 3000)}),
        want);
}

// Two devices of the owner append at once; whoever builds below the twin that lost, ranking below the
// owner, never makes it win: the owner's ban stays chained. The cases: a member's one allowed record
// (the five-record case), an admin grinding a low id, and a twin that hands ownership over with an
// admin building below it.
TEST(LogChain, NoLowerAccountDecidesBetweenTheOwnersTwins) {
    const std::string own = "own@x.org/pc", laptop = "own@x.org/laptop", adm = "adm@x.org/pc",
                      mem = "mem@x.org/pc";
    Rec g = make("", own, kGenesis);
    Rec promote = make(g.id, own, Op{Op::Role{"adm@x.org", TeamRole::admin}}, 1001);
    const Op ban{Op::Ban{"mem@x.org", true}};
    const Op chan{Op::Channel{.id = kChan, .created = true}};
    struct Case {
        const char* name;
        Op twin;
        std::string builder;
        Op built;
        bool grind;
    };
    const Case cases[] = {
        {"a member's channel", Op{Op::Set{.topic = "t2"}}, mem, chan, false},
        {"an admin's ground record", Op{Op::Set{.topic = "t2"}}, adm, Op{Op::Set{.name = "A"}}, true},
        {"a transfer", Op{Op::Transfer{"new@x.org"}}, adm, Op{Op::Set{.name = "A"}}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto [kept, lost] =
            ordered([&](std::uint64_t ts) { return make(promote.id, own, ban, 2000 + ts); },
                    [&](std::uint64_t ts) { return make(promote.id, laptop, k.twin, 2000 + ts); });
        Rec below = k.grind ? below_id(lost.id, k.builder, k.built, kept.id, 5000)
                            : make(lost.id, k.builder, k.built, 5000);
        Rec next = make(kept.id, own, Op{Op::Set{.name = "Mine"}}, 6000);
        const auto chain = some_orders({g, promote, kept, lost, below, next});
        EXPECT_EQ(chain, (std::vector<std::string>{g.id, promote.id, kept.id, next.id}));
    }
}

// A record of the twin that lost, below which the owner herself signed, still loses only to the
// owner's lower id: the owner decides between her own twins.
TEST(LogChain, TheOwnerDecidesBetweenHerTwins) {
    const std::string own = "own@x.org/pc", laptop = "own@x.org/laptop";
    Rec g = make("", own, kGenesis);
    auto [low, high] =
        ordered([&](std::uint64_t ts) { return make(g.id, own, Op{Op::Set{.topic = "a"}}, 2000 + ts); },
                [&](std::uint64_t ts) { return make(g.id, laptop, Op{Op::Set{.topic = "b"}}, 2000 + ts); });
    Rec on_high = make(high.id, laptop, Op{Op::Set{.name = "B"}}, 5000);
    EXPECT_EQ(some_orders({g, low, high, on_high}), (std::vector<std::string>{g.id, low.id}));
}

// A banned admin's records are chained nowhere, on the head or on a fork above her ban.
TEST(LogChain, ABannedAdminsRecordsStayOut) {
    const std::string own = "own@x.org/pc", adm = "adm@x.org/pc";
    Rec g = make("", own, kGenesis);
    Rec promote = make(g.id, own, Op{Op::Role{"adm@x.org", TeamRole::admin}}, 1001);
    Rec ban = make(promote.id, own, Op{Op::Ban{"adm@x.org", true}}, 1002);
    Rec hers = make(ban.id, adm, Op{Op::Ban{"mem@x.org", true}}, 1003);
    Rec set = make(ban.id, adm, Op{Op::Set{.name = "Hers"}}, 1004);
    TeamLog log = of({g, promote, ban, hers, set});
    EXPECT_EQ(log.chain, (std::vector<std::string>{g.id, promote.id, ban.id}));
    EXPECT_FALSE(log.state.bans.contains("mem@x.org"));
}

// A member's flood fills her own share of the chain only: past it her records stay out, while another
// member's and an admin's are chained; made an admin she goes on. A function of the chain, so every
// device agrees.
TEST(LogChain, AMembersFloodFillsOnlyHerShare) {
    const std::string own = "own@x.org/pc", mem = "mem@x.org/pc";
    std::vector<Rec> recs{make("", own, kGenesis, 1)};
    recs.push_back(make(recs.back().id, mem, Op{Op::Channel{.id = kChan, .created = true}}, 2));
    while (recs.size() < kMemberShare + 1)
        recs.push_back(make(recs.back().id, mem,
                            Op{Op::Channel{.id = kChan, .archived = recs.size() % 2 == 0}}, recs.size() + 1));
    TeamLog log = of(recs);
    ASSERT_EQ(log.chain.size(), kMemberShare + 1);
    EXPECT_EQ(log.state.share("mem@x.org"), kMemberShare);
    const Op other{Op::Channel{.id = std::string(32, 'e'), .created = true}};
    EXPECT_EQ(
        refusal_at(log.state, log.chain.size(), "mem@x.org", other),
        std::optional<std::string_view>("a change past a member's 500 records in the log (admins only)"));
    EXPECT_FALSE(refusal_at(log.state, log.chain.size(), "two@x.org", other));
    Rec flood = make(log.head(), mem, other, 9'000'000);
    log.insert(flood.id, flood.rec);
    log.rebuild();
    EXPECT_NE(log.head(), flood.id);
    Rec second = make(log.head(), "two@x.org/pc", other, 9'000'000);
    log.insert(second.id, second.rec);
    log.rebuild();
    EXPECT_EQ(log.head(), second.id);
    Rec promote = make(log.head(), own, Op{Op::Role{"mem@x.org", TeamRole::admin}}, 9'000'001);
    Rec again = make(promote.id, mem, Op{Op::Channel{.id = kChan, .archived = true}}, 9'000'002);
    for (const Rec* r : {&promote, &again}) log.insert(r->id, r->rec);
    log.rebuild();
    EXPECT_EQ(log.head(), again.id);
    // Read back from a store, the state counts the same once rebuilt.
    TeamLog read;
    read.recs = log.recs;
    read.chain = log.chain;
    read.state = log.state;
    EXPECT_FALSE(read.rebuilt());
    read.rebuild();
    EXPECT_EQ(read.state.share("mem@x.org"), kMemberShare);
}

TEST(LogChain, Descriptions) {
    struct Case {
        Op op;
        const char* kind;
        const char* sentence;
    };
    const Case cases[] = {
        {kGenesis, "created", "created the workspace Crew"},
        {Op{Op::Role{"bob@example.org", TeamRole::admin}}, "role", "made bob@example.org an admin"},
        {Op{Op::Role{"bob@example.org", TeamRole::owner}}, "role", "made bob@example.org an owner"},
        {Op{Op::Role{"bob@example.org", TeamRole::member}}, "role", "made bob@example.org a member"},
        {Op{Op::Role{"bob@example.org", TeamRole::guest}}, "role", "made bob@example.org a guest"},
        {Op{Op::Transfer{"bob@example.org"}}, "owner", "transferred ownership to bob@example.org"},
        {Op{Op::Set{.name = "X", .topic = "", .settings = TeamSettings{}}}, "settings",
         "renamed the workspace to X, changed the description, changed the workspace settings"},
        {Op{Op::Set{}}, "settings", ""},
        {Op{Op::Ban{"bob@example.org", true}}, "ban", "banned bob@example.org"},
        {Op{Op::Ban{"bob@example.org", false}}, "unban", "unbanned bob@example.org"},
        {Op{Op::Channel{.id = kChan, .created = true}}, "channel", "created a public channel"},
        {Op{Op::Channel{.id = kChan, .created = true, .public_ = false}}, "channel",
         "created a private channel"},
        {Op{Op::Channel{.id = kChan, .public_ = true, .archived = true, .posting = Allowed::admins}},
         "channel", "made a channel public, archived a channel, made a channel announcement-only"},
        {Op{Op::Channel{.id = kChan, .public_ = false, .archived = false, .posting = Allowed::everyone}},
         "channel", "made a channel private, unarchived a channel, let everyone post in a channel"},
        {Op{Op::Channel{.id = kChan}}, "channel", ""},
        {Op{Op::ChannelAdmin{kChan, "bob@example.org", true}}, "channel_admin",
         "added bob@example.org as channel admin"},
        {Op{Op::ChannelAdmin{kChan, "bob@example.org", false}}, "channel_admin",
         "removed bob@example.org as channel admin"},
        {Op{Op::Group{"design", {"bob@example.org", "bob@example.org"}}}, "group", "set @design to 2 people"},
        {Op{Op::Group{"design", {}}}, "group", "deleted @design"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.op), (Description{c.kind, c.sentence})) << c.sentence;
}

// Random logs with forks, refusals and late arrivals: rebuilding after each arrival always equals
// rebuilding from nothing, and so does every state inside the chain.
TEST(LogChain, IncrementalRebuildEqualsTheFullOne) {
    const std::vector<std::string> people{"a@x.org", "b@x.org", "c@x.org", "d@x.org"};
    const std::vector<std::string> others(people.begin() + 1, people.end());  // a keeps the chain going
    const std::vector<std::string> chans{kChan, "c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2"};
    std::mt19937 rng(7);
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    auto random_op = [&]() -> Op {
        switch (rng() % 9) {
            case 0:
                return Op{Op::Genesis{"n", "G" + std::to_string(rng() % 3), ""}};  // never chains here
            case 1:
                return Op{Op::Role{pick(others), static_cast<TeamRole>(rng() % 4)}};
            case 2:
                return Op{Op::Transfer{rng() % 4 ? std::string("a@x.org") : pick(others)}};
            case 3:
                return Op{Op::Ban{pick(others), rng() % 2 == 0}};
            case 4:
                return Op{Op::Set{.name = "N" + std::to_string(rng() % 5)}};
            case 5:
                return Op{Op::Channel{.id = pick(chans),
                                      .created = rng() % 2 == 0,
                                      .posting = rng() % 2 ? Allowed::admins : Allowed::everyone}};
            case 6:
                return Op{Op::ChannelAdmin{pick(chans), pick(people), rng() % 2 == 0}};
            case 7:
                return Op{Op::Group{"g", {pick(people)}}};
            default:
                return Op{Op::Role{pick(people), TeamRole::admin}};
        }
    };
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<Rec> recs{make("", "a@x.org/pc", kGenesis, trial)};
        TeamLog made;  // what the records so far chain to, for choosing where the next attaches
        made.insert(recs[0].id, recs[0].rec);
        made.rebuild();
        for (int i = 0; i < 240; ++i) {
            // Mostly after the head so far, so the chain grows long; sometimes a fork further back, a
            // rival genesis or a record after one that was refused.
            std::string prev;
            Op op = random_op();
            const auto r = rng() % 40;
            if (r == 0 && trial % 3 == 0) {
                op = kGenesis;
            } else if (r < 37) {
                prev = made.head();
            } else {
                prev = pick(recs).id;
            }
            // The owner signs most; the others are refused or allowed by their roles.
            const std::string signer = rng() % 5 < 3 ? people[0] : pick(people);
            recs.push_back(make(prev, signer + "/pc", std::move(op), rng()));
            made.insert(recs.back().id, recs.back().rec);
            made.rebuild();
        }
        std::shuffle(recs.begin() + 1, recs.end() - 40, rng);  // the last ones arrive late, out of order
        std::shuffle(recs.end() - 40, recs.end(), rng);
        if (trial % 2) std::shuffle(recs.begin(), recs.end(), rng);
        TeamLog log;
        std::size_t longest = 0;
        for (std::size_t i = 0; i < recs.size(); ++i) {
            log.insert(recs[i].id, recs[i].rec);
            if (rng() % 3 == 0 && i + 1 < recs.size()) continue;  // now and then several at once
            log.rebuild();
            longest = std::max(longest, log.chain.size());
            if (i % 9 && i + 1 < recs.size()) continue;
            TeamLog full;
            full.recs = log.recs;
            full.rebuild();
            ASSERT_EQ(log.chain, full.chain) << "after " << i;
            ASSERT_EQ(log.state, full.state) << "after " << i;
        }
        EXPECT_EQ(log.chain, made.chain);
        TeamLog loaded;
        loaded.recs = log.recs;
        loaded.chain = log.chain;
        loaded.state = log.state;
        for (const auto& id : log.chain) ASSERT_EQ(log.state_at(id), loaded.state_at(id));
        if (trial % 3) {
            EXPECT_GT(longest, 66u);  // past the first kept state
        }
    }
}

TEST(LogChain, CopiesAreIndependent) {
    Rec g = make("", "own@x.org/pc", kGenesis);
    Rec set = make(g.id, "own@x.org/pc", Op{Op::Set{.name = "Two"}});
    TeamLog a = of({g});
    TeamLog b = a;
    b.insert(set.id, set.rec);
    b.rebuild();
    EXPECT_EQ(a.chain.size(), 1u);
    EXPECT_EQ(b.chain.size(), 2u);
    a.rebuild();
    EXPECT_EQ(a.chain.size(), 1u);
    EXPECT_EQ(a.state.name, "Crew");
    // Editing `recs` directly is seen by the next rebuild too.
    a.recs.emplace(set.id, set.rec);
    a.rebuild();
    EXPECT_EQ(a.chain, b.chain);
}

}  // namespace
}  // namespace wexa_client::team_log
