#include "wexa-client/src/records/team/log_chain.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "wexa-client/src/records/team/log_bound.hpp"
#include "wexa-client/src/records/team/log_records.hpp"

namespace wexa_client::team_log {

// The readable records, who acts in each and where each attaches, plus states at some chain lengths,
// so that a record extending the chain costs only its own step and a state inside the chain is a
// short walk from the nearest kept one.
struct TeamLog::Cache {
    struct Parsed {
        std::string prev;
        std::string actor;
        Op op;
        std::size_t bytes = 0;
        std::uint64_t ts = 0;
    };
    struct Point {
        std::size_t len = 0;  // the state after this many chained records
        LogState state;
    };
    static constexpr std::uint8_t kNone = 0xff;
    // A record as the fork rule counts it: its signer's rank where it is judged (lower stands higher)
    // and its id. Unset is weaker than any record.
    struct Mark {
        std::uint8_t rank = kNone;
        const std::string* id = nullptr;
        void take(Mark m) {
            if (m.rank < rank || (m.rank == rank && *m.id < *id)) *this = m;
        }
        bool operator<(const Mark& o) const { return rank != o.rank ? rank < o.rank : id && *id < *o.id; }
    };
    // What a record and every record below it that the rules allow hold, as the fork rule weighs it.
    struct Branch {
        std::map<std::string_view, Mark> best;  // each signer's strongest record in the branch
        std::set<std::string_view> lowers;      // the accounts a record of another account lowers there
    };
    // A candidate's branch as the fork rule weighs it.
    struct Weight {
        const std::string* id = nullptr;
        const std::string* signer = nullptr;
        const Branch* branch = nullptr;
        bool others = false;  // built on: an equal or higher record of another account below it
    };
    // The branches of records beside a sibling, each walked once however many forks above it are
    // judged. A record's branch depends only on the records below it (the state where it is judged
    // follows from the records above), so it holds until a record is stored below it; pointing into
    // this cache, it is not copied with it.
    struct Memo {
        std::map<std::string, Branch, std::less<>> by;
        Memo() = default;
        Memo(const Memo&) {}
        Memo& operator=(const Memo&) {
            by.clear();
            return *this;
        }
    };

    std::map<std::string, Parsed> parsed;
    std::map<std::string, std::vector<std::string>> children;  // by prev, ids ascending
    std::map<std::string, std::size_t> pos;                    // chained id to its index
    std::vector<Point> points{Point{}};
    mutable Memo memo;
    std::size_t seen = 0;         // records of `recs` taken in, readable or not
    std::size_t bytes_since = 0;  // body bytes applied since the last point
    std::size_t chain_len = 0;
    std::string head;

    void take(const std::string& id, const SignedRecord& rec) {
        ++seen;
        auto body = body_of(rec);
        if (!body) return;
        forget_above(id, body->prev);
        auto& list = children[body->prev];
        list.insert(std::upper_bound(list.begin(), list.end(), id), id);
        std::string actor = signer_account(*body);
        parsed.insert_or_assign(id, Parsed{std::move(body->prev), std::move(actor), std::move(body->op),
                                           rec.body.size(), body->ts});
    }

    const std::string* choose(const std::string& tip, const LogState& s, std::size_t at) const;
    // A new record changes the branches of the records above it alone.
    void forget_above(const std::string& id, const std::string& prev) {
        if (memo.by.empty()) return;
        if (parsed.contains(id)) {
            memo.by.clear();
            return;
        }
        const std::string* at = &prev;
        for (std::size_t steps = 0; !at->empty() && steps <= parsed.size(); ++steps) {
            auto p = parsed.find(*at);
            if (p == parsed.end()) return;
            if (auto m = memo.by.find(*at); m != memo.by.end()) memo.by.erase(m);
            at = &p->second.prev;
        }
    }
    Weight weigh(const std::string& id, const LogState& s, std::size_t at) const;
    const Branch& branch(const std::string& id, const LogState& s, std::size_t at) const;

    LogState state_after(const std::vector<std::string>& ids, std::size_t len) const {
        auto it = std::upper_bound(points.begin(), points.end(), len,
                                   [](std::size_t n, const Point& p) { return n < p.len; });
        --it;
        LogState s = it->state;
        for (std::size_t i = it->len; i < len; ++i) {
            const Parsed& p = parsed.at(ids[i]);
            apply(s, p.actor, p.op);
        }
        return s;
    }
};

namespace {

constexpr std::size_t kPointEvery = 64;

// Roughly what a copy of the state weighs, so kept states never outweigh the records between them.
std::size_t weight(const LogState& s) {
    std::size_t w = 64 * (1 + s.roles.size() + s.bans.size() + s.settings.default_channels.size());
    if (s.settings.icon) w += s.settings.icon->size();
    for (const auto& [id, rules] : s.channels) w += 64 * (2 + rules.admins.size());
    for (const auto& [handle, members] : s.groups) w += 64 + 32 * members.size();
    return w;
}

// What a record aimed at an account could take from it: its rank, its freedom from a ban, and the
// channel the record names if it administers it (a seat in a channel it administers by role counts
// for nothing). Seats move only by a seat taken or by a role change, which moves the rank.
struct Standing {
    std::uint8_t rank = 0;
    bool banned = false;
    bool seat = false;
};

Standing standing(const LogState& s, std::string_view account, const Op& op) {
    Standing out{team_log::rank(s.role(account)), s.bans.contains(std::string(account)), false};
    if (const auto* a = std::get_if<Op::ChannelAdmin>(&op.value))
        out.seat = s.channel_admin(a->channel, account);
    return out;
}

bool lowered(const Standing& before, const Standing& after) {
    return after.rank > before.rank || (after.banned && !before.banned) || (before.seat && !after.seat);
}

// The account whose standing an operation can lower, if any.
std::optional<std::string_view> aimed_at(const Op& op) {
    if (const auto* r = std::get_if<Op::Role>(&op.value)) return r->account;
    if (const auto* b = std::get_if<Op::Ban>(&op.value); b && b->on) return b->account;
    if (const auto* a = std::get_if<Op::ChannelAdmin>(&op.value); a && !a->on) return a->account;
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> refusal_at(const LogState& state, std::size_t position,
                                           std::string_view actor, const Op& op) {
    if (auto phrase = authorize(state, actor, op)) return phrase;
    (void)position;
    return past_bound(state, actor);
}

std::optional<std::string_view> past_bound(const LogState& state, std::string_view actor) {
    if (!state.is_admin(actor) && state.share(actor) >= kMemberShare)
        return "a change past a member's 500 records in the log (admins only)";
    return std::nullopt;
}

// The fork rule. At each chain position the candidates are the stored children of the head that the
// rules allow there. A candidate's branch is the candidate and every stored record below it that
// the rules allow in turn; each record counts with its signer's rank where it is judged.
//  1. In a candidate's branch, the records of an account count for nothing when a record of another
//     account in a rival candidate's branch lowers that account (demotes them, bans them, or takes a
//     channel they administer, which a seat held by role is not): whoever an outranking signer
//     lowered on one side adds no weight to the other side, however late, and a new candidate of
//     theirs weighs nothing. The candidate's signer's records count for nothing too when a sibling
//     candidate of the same signer is built on: it holds, below it, a record of another account
//     whose signer ranks, where that record is judged, at or above the rank the siblings' signer held
//     at the fork. So a signer's late fork never displaces what an equal or higher built on that
//     signer's record, while nobody below the signer decides between its siblings: records cannot
//     tell a late fork from two devices of one account appending at once. (The rank at the fork, not
//     the builder's: a twin that hands over ownership would otherwise let a lower account decide.)
//     A signer's own records never discount their other records.
// The price: an account's own fork may displace records of accounts it outranked at the fork, whose
// devices sign them again; and an ex-owner's late sibling can undo her transfer until the new owner
// signs below it, so the new owner's device signs below a transfer as soon as it sees one.
//  2. The branch whose counted records hold the highest rank wins: a branch without a counted
//     owner's record never displaces one with it, nor one without an admin's one with it.
//  3. Among equals, the branch whose counted record of that rank has the lowest id. Branches that
//     count no record stand below all others, and among themselves go by all their records in the
//     same way (rank, then lowest id); then the lowest candidate id. Ids, which a signer can grind,
//     so decide only between equals.
// Each candidate's weight grows with its own branch and shrinks only with its rivals', so records
// added below the chained candidate can only strengthen it, and a rebuild looks again only where a
// new record's branch leaves the chain. Only stored records decide, never their order of arrival,
// so devices holding the same records hold the same chain. The genesis is the lowest-id one.
const std::string* TeamLog::Cache::choose(const std::string& tip, const LogState& s, std::size_t at) const {
    auto kids = children.find(tip);
    if (kids == children.end()) return nullptr;
    std::vector<const std::string*> allowed;
    for (const auto& id : kids->second) {
        // A tampered store could key a record under its own prev; nothing is chained twice.
        if (auto p = pos.find(id); p != pos.end() && p->second < at) continue;
        const Parsed& p = parsed.at(id);
        const bool ok = tip.empty() ? std::holds_alternative<Op::Genesis>(p.op.value)
                                    : !refusal_at(s, at, p.actor, p.op).has_value();
        if (!ok) continue;
        if (tip.empty()) return &id;
        allowed.push_back(&id);
    }
    if (allowed.empty()) return nullptr;
    if (allowed.size() == 1) return allowed.front();

    std::vector<Weight> weights;
    weights.reserve(allowed.size());
    // How many branches lower each account, and how many of each signer's candidates hold another
    // account's record below them: a candidate tells its rivals' from its own in one look.
    std::map<std::string_view, std::size_t> lowering, built_on;
    for (const auto* id : allowed) {
        weights.push_back(weigh(*id, s, at));
        for (auto account : weights.back().branch->lowers) ++lowering[account];
        if (weights.back().others) ++built_on[*weights.back().signer];
    }
    auto aside = [](const std::map<std::string_view, std::size_t>& counts, std::string_view account,
                    bool self) {
        auto n = counts.find(account);
        return n != counts.end() && n->second > (self ? 1u : 0u);
    };
    struct Key {
        Mark counted, all;
        const std::string* id;
        bool operator<(const Key& o) const {
            if (counted < o.counted || o.counted < counted) return counted < o.counted;
            if (all < o.all || o.all < all) return all < o.all;
            return *id < *o.id;
        }
    };
    std::optional<Key> best;
    for (const auto& c : weights) {
        const bool late = aside(built_on, *c.signer, c.others);
        Key key{{}, {}, c.id};
        for (const auto& [account, mark] : c.branch->best) {
            key.all.take(mark);
            if (late && account == *c.signer) continue;
            if (!aside(lowering, account, c.branch->lowers.contains(account))) key.counted.take(mark);
        }
        if (!best || key < *best) best = key;
    }
    return best->id;
}

TeamLog::Cache::Weight TeamLog::Cache::weigh(const std::string& id, const LogState& s, std::size_t at) const {
    Weight w;
    w.id = &id;
    w.signer = &parsed.at(id).actor;
    w.branch = &branch(id, s, at);
    // Only an account at or above the rank the candidate's signer held at the fork builds on it: a
    // lower one cannot tell a late fork from two devices appending at once.
    const auto held = team_log::rank(s.role(*w.signer));
    for (const auto& [account, mark] : w.branch->best)
        if (account != *w.signer && mark.rank <= held) w.others = true;
    return w;
}

namespace {

using Branch = TeamLog::Cache::Branch;

// The smaller into the larger, so a long branch gathers its records in one pass.
void merge(Branch& into, Branch&& from) {
    if (from.best.size() > into.best.size()) std::swap(into.best, from.best);
    if (from.lowers.size() > into.lowers.size()) std::swap(into.lowers, from.lowers);
    for (const auto& [account, mark] : from.best) into.best[account].take(mark);
    into.lowers.insert(from.lowers.begin(), from.lowers.end());
}

}  // namespace

// A post-order walk from `id`, judged where `s` stands: each record the rules allow counts with its
// signer's rank where it is judged, and below it only what they allow in turn.
const TeamLog::Cache::Branch& TeamLog::Cache::branch(const std::string& id, const LogState& s,
                                                     std::size_t at) const {
    if (auto m = memo.by.find(id); m != memo.by.end()) return m->second;
    struct Frame {
        const std::string* id;
        LogState state;  // after the record
        std::size_t next = 0;
        Branch held;
        bool keep = false;
    };
    std::vector<Frame> stack;
    std::set<const std::string*> open;  // on the walk's path: a tampered store can loop
    const auto enter = [&](const std::string* rec, LogState before, bool keep) {
        // Chained before this point: above the fork, not under it.
        if (auto q = pos.find(*rec); q != pos.end() && q->second < at) return;
        const Parsed& p = parsed.at(*rec);
        if (refusal_at(before, at, p.actor, p.op)) return;
        Frame f{rec, std::move(before), 0, {}, keep};
        // Kept ids point into `parsed`, which a new record never moves.
        f.held.best[p.actor].take(Mark{team_log::rank(f.state.role(p.actor)), &parsed.find(*rec)->first});
        std::optional<Standing> was;
        auto aim = aimed_at(p.op);
        if (aim && *aim != p.actor) was = standing(f.state, *aim, p.op);
        apply(f.state, p.actor, p.op);
        if (was && lowered(*was, standing(f.state, *aim, p.op))) f.held.lowers.insert(*aim);
        open.insert(rec);
        stack.push_back(std::move(f));
    };
    enter(&id, s, true);
    if (stack.empty()) return memo.by.emplace(id, Branch{}).first->second;
    for (;;) {
        Frame& top = stack.back();
        auto kids = children.find(*top.id);
        if (kids != children.end() && top.next < kids->second.size()) {
            const std::string* kid = &kids->second[top.next++];
            if (!parsed.contains(*kid) || open.contains(kid)) continue;
            if (auto m = memo.by.find(*kid); m != memo.by.end()) {
                Branch copy = m->second;
                merge(top.held, std::move(copy));
                continue;
            }
            const bool last = top.next == kids->second.size();
            const bool keep = kids->second.size() > 1;
            enter(kid, last ? std::move(top.state) : top.state, keep);
            continue;
        }
        Frame done = std::move(top);
        stack.pop_back();
        open.erase(done.id);
        if (stack.empty()) return memo.by.insert_or_assign(*done.id, std::move(done.held)).first->second;
        if (done.keep) {
            Branch copy = done.held;
            memo.by.insert_or_assign(*done.id, std::move(copy));
        }
        merge(stack.back().held, std::move(done.held));
    }
}

bool TeamLog::insert(std::string id, SignedRecord rec) {
    auto [it, added] = recs.try_emplace(std::move(id), std::move(rec));
    if (added) fresh_.push_back(it->first);
    return added;
}

bool TeamLog::rebuilt() const {
    return cache_ && cache_->chain_len == chain.size() && cache_->head == head();
}

std::map<std::string, std::size_t, std::less<>> TeamLog::waiting_by() const {
    std::map<std::string, std::size_t, std::less<>> out;
    if (!cache_) return out;
    for (const auto& [id, p] : cache_->parsed)
        if (!cache_->pos.contains(id)) ++out[p.actor];
    return out;
}

std::string TeamLog::head() const {
    return chain.empty() ? std::string() : chain.back();
}

void TeamLog::rebuild() {
    if (!incremental()) full();
    fresh_.clear();
    cache_->chain_len = chain.size();
    cache_->head = head();
}

void TeamLog::full() {
    cache_ = std::make_shared<Cache>();
    for (const auto& [id, rec] : recs) cache_->take(id, rec);
    chain.clear();
    state = LogState{};
    walk(0);
}

bool TeamLog::incremental() {
    if (!cache_ || cache_->seen + fresh_.size() != recs.size() || cache_->chain_len != chain.size() ||
        cache_->head != head())
        return false;
    if (cache_.use_count() > 1) cache_ = std::make_shared<Cache>(*cache_);
    Cache& c = *cache_;
    for (const auto& id : fresh_) {
        auto rec = recs.find(id);
        if (rec == recs.end()) return false;
        c.take(id, rec->second);
    }
    // Where each fresh record's branch leaves the chain: the chain length at which its first record
    // outside the chain is a candidate. Each record is walked once, so a branch arriving at once costs
    // its length, not its length squared, and each such point is judged once.
    std::size_t from = std::numeric_limits<std::size_t>::max();
    std::map<std::string_view, std::optional<std::size_t>> leaves;
    std::set<std::size_t> judged;
    std::vector<std::string_view> path;
    for (const auto& id : fresh_) {
        path.clear();
        std::optional<std::size_t> at;
        const std::string* cur = &id;
        for (std::size_t steps = 0; steps <= c.parsed.size(); ++steps) {
            if (auto known = leaves.find(*cur); known != leaves.end()) {
                at = known->second;
                break;
            }
            auto p = c.parsed.find(*cur);
            if (p == c.parsed.end()) break;  // outside the chain until its parents arrive
            path.push_back(p->first);
            if (p->second.prev.empty()) {
                at = 0;
                break;
            }
            if (auto parent = c.pos.find(p->second.prev); parent != c.pos.end()) {
                at = parent->second + 1;
                break;
            }
            cur = &p->second.prev;
        }
        for (auto step : path) leaves.emplace(step, at);
        if (!at || *at >= from || !judged.insert(*at).second) continue;
        // The record can change only the choice where its branch leaves the chain: below the chained
        // candidate, it can only strengthen that candidate against its rivals.
        if (*at < chain.size()) {
            const LogState there = c.state_after(chain, *at);
            const std::string* won = c.choose(*at == 0 ? std::string() : chain[*at - 1], there, *at);
            if (won && *won == chain[*at]) continue;
        }
        from = *at;
    }
    if (from == std::numeric_limits<std::size_t>::max()) return true;
    if (from < chain.size()) {
        state = c.state_after(chain, from);
        for (std::size_t i = from; i < chain.size(); ++i) c.pos.erase(chain[i]);
        chain.resize(from);
        while (c.points.back().len > from) c.points.pop_back();
        c.bytes_since = 0;
        for (std::size_t i = c.points.back().len; i < from; ++i) c.bytes_since += c.parsed.at(chain[i]).bytes;
    }
    walk(from);
    return true;
}

void TeamLog::walk(std::size_t from) {
    Cache& c = *cache_;
    if (from == 0) {
        c.pos.clear();
        c.points.assign(1, Cache::Point{});
        c.bytes_since = 0;
    }
    for (;;) {
        const std::string* next = c.choose(chain.empty() ? std::string() : chain.back(), state, chain.size());
        if (!next) return;
        const Cache::Parsed& p = c.parsed.at(*next);
        apply(state, p.actor, p.op);
        c.pos.emplace(*next, chain.size());
        chain.push_back(*next);
        c.bytes_since += p.bytes;
        checkpoint();
    }
}

void TeamLog::checkpoint() {
    Cache& c = *cache_;
    if (chain.size() - c.points.back().len < kPointEvery || c.bytes_since < weight(state)) return;
    c.points.push_back(Cache::Point{chain.size(), state});
    c.bytes_since = 0;
}

std::optional<std::vector<TeamLog::Step>> TeamLog::steps() const {
    if (!cache_ || cache_->chain_len != chain.size() || cache_->head != head()) return std::nullopt;
    std::vector<Step> out;
    out.reserve(chain.size());
    for (const auto& id : chain) {
        const Cache::Parsed& p = cache_->parsed.at(id);
        out.push_back(Step{p.actor, p.ts, &p.op});
    }
    return out;
}

std::optional<LogState> TeamLog::state_at(std::string_view id) const {
    if (chain.empty()) return std::nullopt;
    if (cache_ && cache_->chain_len == chain.size() && cache_->head == chain.back()) {
        auto at = cache_->pos.find(std::string(id));
        if (at == cache_->pos.end()) return std::nullopt;
        return cache_->state_after(chain, at->second + 1);
    }
    // Not rebuilt on this device yet (a log as loaded): the walk from the start.
    LogState s;
    for (const auto& chained : chain) {
        auto rec = recs.find(chained);
        if (rec == recs.end()) return std::nullopt;
        auto body = body_of(rec->second);
        if (!body) return std::nullopt;
        apply(s, signer_account(*body), body->op);
        if (chained == id) return s;
    }
    return std::nullopt;
}

namespace {

std::string joined(const std::vector<std::string_view>& parts) {
    return fmt::format("{}", fmt::join(parts, ", "));
}

struct Describe {
    Description operator()(const Op::Genesis& op) const {
        return {"created", fmt::format("created the workspace {}", op.name)};
    }
    Description operator()(const Op::Role& op) const {
        static constexpr std::string_view kWords[] = {"an owner", "an admin", "a member", "a guest"};
        return {"role", fmt::format("made {} {}", op.account, kWords[rank(op.role)])};
    }
    Description operator()(const Op::Transfer& op) const {
        return {"owner", fmt::format("transferred ownership to {}", op.to)};
    }
    Description operator()(const Op::Set& op) const {
        std::string rename;
        std::vector<std::string_view> parts;
        if (op.name) {
            rename = fmt::format("renamed the workspace to {}", *op.name);
            parts.push_back(rename);
        }
        if (op.topic) parts.push_back("changed the description");
        if (op.settings) parts.push_back("changed the workspace settings");
        return {"settings", joined(parts)};
    }
    Description operator()(const Op::Ban& op) const {
        if (op.on) return {"ban", fmt::format("banned {}", op.account)};
        return {"unban", fmt::format("unbanned {}", op.account)};
    }
    Description operator()(const Op::Channel& op) const {
        if (op.created)
            return {"channel",
                    fmt::format("created a {} channel", op.public_.value_or(true) ? "public" : "private")};
        std::vector<std::string_view> parts;
        if (op.public_) parts.push_back(*op.public_ ? "made a channel public" : "made a channel private");
        if (op.archived) parts.push_back(*op.archived ? "archived a channel" : "unarchived a channel");
        if (op.posting)
            parts.push_back(*op.posting == Allowed::everyone ? "let everyone post in a channel"
                                                             : "made a channel announcement-only");
        return {"channel", joined(parts)};
    }
    Description operator()(const Op::ChannelAdmin& op) const {
        return {"channel_admin",
                fmt::format("{} {} as channel admin", op.on ? "added" : "removed", op.account)};
    }
    Description operator()(const Op::Group& op) const {
        if (op.members.empty()) return {"group", fmt::format("deleted @{}", op.handle)};
        return {"group", fmt::format("set @{} to {} people", op.handle, op.members.size())};
    }
};

}  // namespace

Description describe(const Op& op) {
    return std::visit(Describe{}, op.value);
}

}  // namespace wexa_client::team_log
