// The team logs' store in a journal record (journal_sections.cpp), each log by what it appended.
#include <utility>

#include "wexa-client/src/state/journal_parts.hpp"

namespace wexa_client::journal::parts {

namespace {

// The members listed below must be all the store's saved members: this trips when one is added.
static_assert(sizeof(team_log::LogStore) == 544);

// A row of the members() table for a map of team logs. The diff and apply overloads taking it go
// inside each log, where a by-key row would rewrite a changed log in full.
template <class G>
struct Logs {
    std::string_view key;
    G get;
};
template <class G>
Logs(std::string_view, G) -> Logs<G>;

using LogMap = decltype(team_log::LogStore::logs);

// Writes into `out` the members of one log that differ between the disk's copy `d` and the live
// `n`, and queues the matching updates of the copy. The steps look the log up as logs[team] rather
// than through `d`, because for a new team `d` is the shared empty log and the copy has no entry
// yet.
void log_diff(const team_log::TeamLog& d, const team_log::TeamLog& n, Obj& out, Pending& pending,
              LogMap& logs, const std::string& team) {
    using Recs = std::map<std::string, team_log::SignedRecord>;
    std::vector<const Recs::value_type*> put_;
    std::vector<std::string> gone;
    // Records count as unchanged when signature and body length agree; the bodies themselves are
    // not compared.
    walk_all(d.recs, n.recs, put_, gone,
         [](const auto& a, const auto& b) { return a.sig == b.sig && a.body.size() == b.body.size(); });
    if (!put_.empty() || !gone.empty()) {
        out.key("recs");
        put_entries(out.text, put_, gone);
        // `put_` holds pointers to live records and the steps below hold `n` by reference, so the
        // live log must stay unchanged until the steps have run.
        pending.push_back([&logs, team, put_ = std::move(put_), gone = std::move(gone)] {
            take_entries(logs[team].recs, put_, gone);
        });
    }
    // The chain counts as appended to when the disk's last id still stands at its old index. Disk
    // [a, b] and live [a, b, c] give kept = 2, so "chain_at" is 2 and "chain" is [c]; live [a, x,
    // c] gives kept = 0 and the whole chain is written. The empty case comes first because size()
    // - 1 would wrap around.
    const bool appended = d.chain.empty() ||
                          (n.chain.size() >= d.chain.size() && n.chain[d.chain.size() - 1] == d.chain.back());
    const std::size_t kept = appended ? d.chain.size() : 0;
    // The second test catches a chain that was emptied: disk [a, b] and live [] give kept = 0,
    // equal to the live size but not to the disk's 2, so a "chain_at" of 0 with no ids is written.
    if (kept != n.chain.size() || kept != d.chain.size()) {
        out.key("chain_at");
        put(out.text, std::uint64_t{kept});
        out.key("chain");
        const std::vector<std::string> added(n.chain.begin() + static_cast<std::ptrdiff_t>(kept),
                                             n.chain.end());
        put(out.text, added);
        pending.push_back([&logs, team, &n] { logs[team].chain = n.chain; });
    }
    if (!(d.state == n.state)) {
        out.key("state");
        put(out.text, n.state);
        pending.push_back([&logs, team, &n] { logs[team].state = n.state; });
    }
}

// Builds "put" and "gone" for the whole map and leaves `disk` untouched; the queued steps bring it
// up to date once the record is written. With no change it writes no key at all.
template <class G, class D, class N>
void diff(const Logs<G>& p, Obj& out, D& disk, const N& now, Pending& pending) {
    LogMap& d = p.get.disk(disk);
    const LogMap& n = p.get.now(now);
    static const team_log::TeamLog none;
    std::string put_;
    std::vector<std::string> gone;
    auto one = [&](const std::string& team, const team_log::TeamLog* was, const team_log::TeamLog& log) {
        Obj changes;
        log_diff(was ? *was : none, log, changes, pending, d, team);
        if (!was) {
            pending.push_back([&d, team] { d[team]; });
            // A new log with nothing in it still makes its entry.
            if (changes.empty()) {
                // Reading this back resizes an empty chain to 0, so its one effect is the entry
                // that apply() creates for the team.
                changes.key("chain_at");
                put(changes.text, std::uint64_t{0});
            }
        }
        if (changes.empty()) return;
        if (!put_.empty()) put_ += ',';
        json::append_string(put_, team);
        put_ += ':';
        put_ += std::move(changes).close();
    };
    if (pending.marks && !n.all_marked()) {
        // The logs marked changed alone, in team order as the walk below would find them.
        n.for_each_marked([&](const std::string& team) {
            auto ni = n.find(team);
            auto di = std::as_const(d).find(team);
            if (ni == n.end()) {
                // A marked team found in neither map came and went between two saves, and needs
                // nothing written.
                if (di != d.end()) gone.push_back(team);
            } else {
                one(team, di == d.end() ? nullptr : &di->second, ni->second);
            }
        });
    } else {
        // Both maps are walked once in key order. With A and C on disk and B and C live, A is
        // passed over as gone, B is new and C is compared.
        auto di = d.begin();
        for (const auto& [team, log] : n) {
            for (; di != d.end() && di->first < team; ++di) gone.push_back(di->first);
            if (di != d.end() && di->first == team) {
                one(team, &di->second, log);
                ++di;
            } else {
                one(team, nullptr, log);
            }
        }
        for (; di != d.end(); ++di) gone.push_back(di->first);
    }
    if (put_.empty() && gone.empty()) return;
    out.key(p.key);
    out.text += "{\"put\":{" + put_ + "},\"gone\":";
    put(out.text, gone);
    out.text += '}';
    pending.push_back([&d, gone = std::move(gone)] {
        for (const auto& team : gone) d.erase(team);
    });
}

// Members missing from `v` leave the log as it is. Those applied before an error stay applied.
JStatus apply_team_log(const json::Value& v, team_log::TeamLog& log, Way way) {
    if (!v.is_object()) return json::fail_type("object", v);
    if (const json::Value* recs = v.find("recs"))
        if (auto st = read_entries(log.recs, *recs, way); !st) return json::member_error("recs", st);
    if (const json::Value* at = v.find("chain_at")) {
        std::uint64_t kept = 0;
        if (auto st = json::Codec<std::uint64_t>::read(*at, kept); !st)
            return json::member_error("chain_at", st);
        // Such a record does not continue this chain, and the resize below would fill the gap with
        // empty ids.
        if (kept > log.chain.size()) return bad("chain_at past the chain's end");
        std::vector<std::string> added;
        if (const json::Value* chain = v.find("chain"))
            if (auto st = json::Codec<std::vector<std::string>>::read(*chain, added); !st)
                return json::member_error("chain", st);
        // Cutting back to `kept` before appending makes a repeated record harmless: [a, b, c] with
        // "chain_at" 2 and "chain" [c] stays [a, b, c].
        log.chain.resize(static_cast<std::size_t>(kept));
        for (auto& id : added) log.chain.push_back(std::move(id));
    }
    if (const json::Value* state = v.find("state"))
        if (auto st = read_into(log.state, *state, way); !st) return json::member_error("state", st);
    return {};
}

// Removals go first, then each "put" entry is applied on top of the team's present log, or of an
// empty one that logs[m.key] creates.
template <class G, class D>
JStatus apply(const Logs<G>& p, const json::Value& v, D& s, Way way) {
    auto& logs = p.get.disk(s);
    if (!v.is_object()) return json::fail_type("object", v);
    if (const json::Value* gone = v.find("gone")) {
        if (!gone->is_array()) return json::member_error("gone", json::fail_type("array", *gone));
        for (const auto& team : gone->as_array())
            if (team.is_string()) logs.erase(team.as_string());
    }
    if (const json::Value* put_ = v.find("put")) {
        if (!put_->is_object()) return json::member_error("put", json::fail_type("object", *put_));
        for (const auto& m : put_->as_object())
            if (auto st = apply_team_log(m.value, logs[m.key], way); !st)
                return json::member_error("put", json::member_error(m.key, st));
    }
    return {};
}

const auto& members() {
    static const auto table =
        std::tuple{Logs{"logs", WEXA_PART(logs)},     ByKey{"recover", WEXA_PART(recover)},
                   ByKey{"left", WEXA_PART(left)},    ByKey{"strikes", WEXA_PART(strikes)},
                   ByKey{"audit", WEXA_PART(audit)},  ByKey{"log_sent_roster", WEXA_PART(log_sent_roster)},
                   ByKey{"wanted", WEXA_PART(wanted)}};
    return table;
}

}  // namespace

void diff_log(Obj& out, team_log::LogStore& disk, const team_log::LogStore& now, Pending& pending) {
    diff_members(members(), out, disk, now, pending);
}

JStatus apply_log(const json::Value& v, team_log::LogStore& store, Way way) {
    return apply_members(members(), v, store, way);
}

}  // namespace wexa_client::journal::parts
