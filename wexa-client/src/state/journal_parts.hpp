// The parts of the journal's sections (journal_sections.cpp): how each is found in the disk's copy and
// in the live state, compared, written and applied. For the files of the sections alone.
#pragma once

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/tracked_map.hpp"
#include "wexa-client/src/records/decorations/rich_state.hpp"
#include "wexa-client/src/records/team/state.hpp"

namespace wexa_client::journal::parts {

namespace json = wexa_base::json;
using JStatus = wexa_base::Status;
// The steps that bring the disk's copy up to the live state once a record is written.
struct Pending : std::vector<std::function<void()>> {
    // The live maps' marks say which of their entries could have changed since the copy was last
    // brought up to them; otherwise every entry is compared.
    bool marks = false;
};

template <class M>
inline constexpr bool tracked = false;
template <class M>
inline constexpr bool tracked<wexa_base::TrackedMap<M>> = true;

// Entries under a lenient section (as the state file reads rich, ws and teams) that do not read take
// their default or are dropped alone; elsewhere they fail the record.
enum class Way : bool { strict, lenient };

// How a part is found in the disk's copy (a Saved, or a member of it) and in the live state.
template <class D, class N>
struct Get {
    D disk;
    N now;
};
// Spelled out for compilers without deduction from aggregate initialisation (clang before 17).
template <class D, class N>
Get(D, N) -> Get<D, N>;
template <class F>
constexpr Get<F, F> same(F f) {
    return {f, f};
}
#define WEXA_PART(m) same([](auto& s) -> auto& { return s.m; })

template <class G>
struct Whole {
    std::string_view key;
    G get;
};
template <class G>
Whole(std::string_view, G) -> Whole<G>;
template <class G>
struct ByKey {
    std::string_view key;
    G get;
};
template <class G>
ByKey(std::string_view, G) -> ByKey<G>;
// A map of sets whose entries change a few values at a time (queues of ids): an entry the disk holds
// is written as what it gained and lost when that is less than it holds. Readers of the earlier code
// skip those changes, so only queues whose loss costs nothing lasting are written so.
template <class G>
struct ByChange {
    std::string_view key;
    G get;
};
template <class G>
ByChange(std::string_view, G) -> ByChange<G>;
template <class G, class Parts>
struct Within {
    std::string_view key;
    G get;
    Parts parts;
    Way way = Way::strict;
};
template <class G, class Parts>
Within(std::string_view, G, Parts) -> Within<G, Parts>;
template <class G, class Parts>
Within(std::string_view, G, Parts, Way) -> Within<G, Parts>;
// ---------------------------------------------------------------------------------------------
// Writing

// A JSON object written member by member, opened by its first.
struct Obj {
    std::string text;
    void key(std::string_view k) {
        text += text.empty() ? '{' : ',';
        json::append_string(text, k);
        text += ':';
    }
    bool empty() const noexcept { return text.empty(); }
    std::string close() && {
        if (text.empty()) return "{}";
        text += '}';
        return std::move(text);
    }
};

template <class T>
void put(std::string& out, const T& v) {
    json::Writer w = json::Writer::after(std::move(out));
    json::Codec<T>::write(w, v);
    out = w.take();
}

template <class G, class D, class N>
void diff(const Whole<G>& p, Obj& out, D& disk, const N& now, Pending& pending) {
    auto& d = p.get.disk(disk);
    decltype(auto) n = p.get.now(now);
    if (d == n) return;
    out.key(p.key);
    put(out.text, n);
    if constexpr (std::is_lvalue_reference_v<decltype(p.get.now(now))>)
        pending.push_back([&d, &n] { d = n; });
    else
        pending.push_back([&d, v = std::move(n)]() mutable { d = std::move(v); });
}

// Both maps are in key order, so one walk finds what was written, replaced and removed.
template <class Disk, class Now, class Same>
void walk_all(const Disk& disk, const Now& now, std::vector<const typename Now::value_type*>& put_,
              std::vector<std::string>& gone, Same&& same) {
    auto d = disk.begin();
    for (const auto& entry : now) {
        for (; d != disk.end() && d->first < entry.first; ++d) gone.push_back(d->first);
        if (d != disk.end() && d->first == entry.first) {
            if (!same(d->second, entry.second)) put_.push_back(&entry);
            ++d;
        } else {
            put_.push_back(&entry);
        }
    }
    for (; d != disk.end(); ++d) gone.push_back(d->first);
}

// The same, for a live map that knows which of its entries could have changed: those alone, in key
// order as well.
template <class Disk, class Now, class Same>
void walk(const Disk& disk, const Now& now, std::vector<const typename Now::value_type*>& put_,
          std::vector<std::string>& gone, Same&& same, const Pending& pending) {
    if constexpr (tracked<Now>) {
        if (pending.marks && !now.all_marked()) {
            now.for_each_marked([&](const std::string& key) {
                auto n = now.find(key);
                auto d = disk.find(key);
                if (n == now.end()) {
                    if (d != disk.end()) gone.push_back(key);
                } else if (d == disk.end() || !same(d->second, n->second)) {
                    put_.push_back(&*n);
                }
            });
            return;
        }
    }
    walk_all(disk, now, put_, gone, same);
}

template <class Entry>
void put_entries(std::string& out, const std::vector<const Entry*>& put_,
                 const std::vector<std::string>& gone) {
    out += "{\"put\":{";
    for (std::size_t i = 0; i < put_.size(); ++i) {
        if (i) out += ',';
        json::append_string(out, put_[i]->first);
        out += ':';
        put(out, put_[i]->second);
    }
    out += "},\"gone\":";
    put(out, gone);
    out += '}';
}

template <class Map, class Entry>
void take_entries(Map& d, const std::vector<const Entry*>& put_, const std::vector<std::string>& gone) {
    for (const auto& k : gone) d.erase(k);
    for (const auto* e : put_) d.insert_or_assign(e->first, e->second);
}

template <class T>
inline constexpr bool is_set = false;
template <class T>
inline constexpr bool is_set<std::set<T>> = true;

// What a set-valued entry gained and lost, for an entry the disk holds under that key.
template <class T>
struct SetChange {
    std::string key;
    std::vector<T> add;
    std::vector<T> del;
};

// Both sets are ordered, so one walk finds what was added and removed.
template <class T>
SetChange<T> set_change(const std::string& key, const std::set<T>& disk, const std::set<T>& now) {
    SetChange<T> c{key, {}, {}};
    std::set_difference(now.begin(), now.end(), disk.begin(), disk.end(), std::back_inserter(c.add));
    std::set_difference(disk.begin(), disk.end(), now.begin(), now.end(), std::back_inserter(c.del));
    return c;
}

// A set-valued entry changed by less than it holds is written as its change: a queue of ids that
// gains one id a save writes that id, not the queue.
template <class T>
void put_set_changes(std::string& out, const std::vector<SetChange<T>>& changes) {
    if (changes.empty()) return;
    // Into the object put_entries closed.
    out.pop_back();
    for (const bool adds : {true, false}) {
        const char* open = adds ? ",\"add\":{" : ",\"del\":{";
        bool any = false;
        for (const auto& c : changes) {
            const auto& ids = adds ? c.add : c.del;
            if (ids.empty()) continue;
            out += any ? "," : open;
            any = true;
            json::append_string(out, c.key);
            out += ':';
            put(out, ids);
        }
        if (any) out += '}';
    }
    out += '}';
}

template <class G, class D, class N>
void diff(const ByKey<G>& p, Obj& out, D& disk, const N& now, Pending& pending) {
    auto& d = p.get.disk(disk);
    const auto& n = p.get.now(now);
    using Map = std::decay_t<decltype(n)>;
    std::vector<const typename Map::value_type*> put_;
    std::vector<std::string> gone;
    walk(d, n, put_, gone, [](const auto& a, const auto& b) { return a == b; }, pending);
    if (put_.empty() && gone.empty()) return;
    out.key(p.key);
    put_entries(out.text, put_, gone);
    pending.push_back([&d, put_ = std::move(put_), gone = std::move(gone)] { take_entries(d, put_, gone); });
}

template <class G, class D, class N>
void diff(const ByChange<G>& p, Obj& out, D& disk, const N& now, Pending& pending) {
    auto& d = p.get.disk(disk);
    const auto& n = p.get.now(now);
    using Map = std::decay_t<decltype(n)>;
    using T = typename Map::mapped_type::value_type;
    static_assert(is_set<typename Map::mapped_type>);
    std::vector<const typename Map::value_type*> put_;
    std::vector<std::string> gone;
    const auto same = [](const auto& a, const auto& b) { return a == b; };
    walk(d, n, put_, gone, same, pending);
    if (put_.empty() && gone.empty()) return;
    std::vector<SetChange<T>> changes;
    std::erase_if(put_, [&](const auto* e) {
        auto was = d.find(e->first);
        if (was == d.end()) return false;
        SetChange<T> c = set_change(e->first, was->second, e->second);
        if (c.add.size() + c.del.size() >= e->second.size()) return false;
        changes.push_back(std::move(c));
        return true;
    });
    out.key(p.key);
    put_entries(out.text, put_, gone);
    put_set_changes(out.text, changes);
    pending.push_back([&d, put_ = std::move(put_), gone = std::move(gone), changes = std::move(changes)] {
        take_entries(d, put_, gone);
        for (const auto& c : changes) {
            auto& entry = d[c.key];
            entry.insert(c.add.begin(), c.add.end());
            for (const auto& x : c.del) entry.erase(x);
        }
    });
}

template <class Parts, class D, class N>
void diff_members(const Parts& parts, Obj& out, D& disk, const N& now, Pending& pending) {
    std::apply([&](const auto&... part) { (diff(part, out, disk, now, pending), ...); }, parts);
}

template <class G, class Parts, class D, class N>
void diff(const Within<G, Parts>& p, Obj& out, D& disk, const N& now, Pending& pending) {
    auto& d = p.get.disk(disk);
    const auto& n = p.get.now(now);
    Obj members;
    diff_members(p.parts, members, d, n, pending);
    if (members.empty()) return;
    out.key(p.key);
    out.text += std::move(members).close();
}

// A team log. A record id is the hash of its body, and each chained record names the one before it,
// so a record under a known id is the known one unless it was signed again, and a chain whose entry
// at the old length's last place is the old last one only appended.
// ---------------------------------------------------------------------------------------------
// Reading

inline JStatus bad(std::string_view what) {
    return wexa_base::fail(std::string(what));
}

template <class M>
JStatus read_into(M& target, const json::Value& v, Way way) {
    M x{};
    if (auto st = json::Codec<M>::read(v, x); !st) {
        if (way == Way::strict) return st;
        target = json::default_of<M>();
        return {};
    }
    target = std::move(x);
    return {};
}

template <class Map>
JStatus read_entries(Map& target, const json::Value& v, Way way) {
    if (!v.is_object()) return json::fail_type("object", v);
    if (const json::Value* gone = v.find("gone")) {
        if (!gone->is_array()) return json::member_error("gone", json::fail_type("array", *gone));
        for (const auto& key : gone->as_array()) {
            if (!key.is_string()) return json::member_error("gone", json::fail_type("string", key));
            target.erase(key.as_string());
        }
    }
    if (const json::Value* put_ = v.find("put")) {
        if (!put_->is_object()) return json::member_error("put", json::fail_type("object", *put_));
        for (const auto& m : put_->as_object()) {
            typename Map::mapped_type x{};
            if (auto st = json::Codec<typename Map::mapped_type>::read(m.value, x); !st) {
                if (way == Way::strict) return json::member_error("put", json::member_error(m.key, st));
                continue;
            }
            target.insert_or_assign(m.key, std::move(x));
        }
    }
    return {};
}

// The entries a ByChange part wrote as their change, after its "gone" and "put".
template <class Map>
JStatus read_set_changes(Map& target, const json::Value& v, Way way) {
    // The entries written as their change (records of the earlier form have none).
    for (const bool adds : {true, false}) {
        const char* side = adds ? "add" : "del";
        const json::Value* changes = v.find(side);
        if (!changes) continue;
        if (!changes->is_object()) return json::member_error(side, json::fail_type("object", *changes));
        for (const auto& m : changes->as_object()) {
            typename Map::mapped_type ids;
            if (auto st = json::Codec<typename Map::mapped_type>::read(m.value, ids); !st) {
                if (way == Way::strict) return json::member_error(side, json::member_error(m.key, st));
                continue;
            }
            if (adds) {
                target[m.key].merge(ids);
            } else if (auto entry = target.find(m.key); entry != target.end()) {
                for (const auto& x : ids) entry->second.erase(x);
            }
        }
    }
    return {};
}

template <class G, class D>
JStatus apply(const Whole<G>& p, const json::Value& v, D& s, Way way) {
    return read_into(p.get.disk(s), v, way);
}

template <class G, class D>
JStatus apply(const ByKey<G>& p, const json::Value& v, D& s, Way way) {
    return read_entries(p.get.disk(s), v, way);
}

template <class G, class D>
JStatus apply(const ByChange<G>& p, const json::Value& v, D& s, Way way) {
    if (auto st = read_entries(p.get.disk(s), v, way); !st) return st;
    return read_set_changes(p.get.disk(s), v, way);
}

template <class Parts, class T>
JStatus apply_members(const Parts& parts, const json::Value& v, T& target, Way way) {
    if (!v.is_object()) return json::fail_type("object", v);
    JStatus st;
    std::apply(
        [&](const auto&... part) {
            auto one = [&](const auto& p) {
                if (!st) return;
                if (const json::Value* member = v.find(p.key)) {
                    if (auto r = apply(p, *member, target, way); !r) st = json::member_error(p.key, r);
                }
            };
            (one(part), ...);
        },
        parts);
    return st;
}

template <class G, class Parts, class D>
JStatus apply(const Within<G, Parts>& p, const json::Value& v, D& s, Way way) {
    return apply_members(p.parts, v, p.get.disk(s), p.way == Way::lenient ? Way::lenient : way);
}

// A composite section whose members are compared in a file of their own.
template <class G, class T>
struct Split {
    std::string_view key;
    G get;
    void (*diff)(Obj&, T& disk, const T& now, Pending&);
    JStatus (*apply)(const json::Value&, T&, Way);
    Way way = Way::strict;
};
template <class G, class T>
Split(std::string_view, G, void (*)(Obj&, T&, const T&, Pending&), JStatus (*)(const json::Value&, T&, Way))
    -> Split<G, T>;
template <class G, class T>
Split(std::string_view, G, void (*)(Obj&, T&, const T&, Pending&), JStatus (*)(const json::Value&, T&, Way),
      Way) -> Split<G, T>;

template <class G, class T, class D, class N>
void diff(const Split<G, T>& p, Obj& out, D& disk, const N& now, Pending& pending) {
    Obj members;
    p.diff(members, p.get.disk(disk), p.get.now(now), pending);
    if (members.empty()) return;
    out.key(p.key);
    out.text += std::move(members).close();
}

template <class G, class T, class D>
JStatus apply(const Split<G, T>& p, const json::Value& v, D& s, Way way) {
    return p.apply(v, p.get.disk(s), p.way == Way::lenient ? Way::lenient : way);
}

// The files of their own.
void diff_rich(Obj& out, rich::RichState& disk, const rich::RichState& now, Pending& pending);
JStatus apply_rich(const json::Value& v, rich::RichState& state, Way way);
void diff_teams(Obj& out, team::TeamState& disk, const team::TeamState& now, Pending& pending);
JStatus apply_teams(const json::Value& v, team::TeamState& state, Way way);
void diff_log(Obj& out, team_log::LogStore& disk, const team_log::LogStore& now, Pending& pending);
JStatus apply_log(const json::Value& v, team_log::LogStore& store, Way way);

}  // namespace wexa_client::journal::parts
