// A map that remembers which of its entries could have changed since the marks were last cleared, so
// that a save compares those alone with what the disk holds rather than every entry.
//
// Every way to change an entry goes through a member that marks it: by key (operator[], find, at,
// erase, emplace...), or, for anything that may touch several, all of them (edit(), assignment,
// clear, reading). Iteration and end() give const iterators, so a loop that changes entries has to go through
// edit(). A reference to an entry stays marked as long as the marks last: they are aged, not cleared,
// whenever the entries are all saved at once (age_marks()), and go at the second such time, so a
// reference kept across one whole save is still covered.
#pragma once

#include <initializer_list>
#include <set>
#include <utility>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_base {

template <class Map>
class TrackedMap {
  public:
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;
    using value_type = typename Map::value_type;
    using size_type = typename Map::size_type;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    TrackedMap() = default;
    TrackedMap(const TrackedMap&) = default;
    TrackedMap(TrackedMap&&) noexcept = default;
    // A map taken whole counts as changed whole, also from another one: its marks say nothing of
    // what differs from this one.
    TrackedMap& operator=(const TrackedMap& o) {
        map_ = o.map_;
        whole_ = true;
        return *this;
    }
    TrackedMap& operator=(TrackedMap&& o) noexcept {
        map_ = std::move(o.map_);
        whole_ = true;
        return *this;
    }
    TrackedMap(Map m) : map_(std::move(m)), whole_(true) {}  // NOLINT: implicit, as the map it stands for
    TrackedMap(std::initializer_list<value_type> list) : map_(list), whole_(true) {}
    TrackedMap& operator=(Map m) {
        map_ = std::move(m);
        whole_ = true;
        return *this;
    }
    TrackedMap& operator=(std::initializer_list<value_type> list) {
        map_ = list;
        whole_ = true;
        return *this;
    }

    // Reading.
    operator const Map&() const noexcept { return map_; }  // NOLINT: reads as the map
    const Map& get() const noexcept { return map_; }
    const_iterator begin() const noexcept { return map_.begin(); }
    const_iterator end() const noexcept { return map_.end(); }
    const_iterator cbegin() const noexcept { return map_.begin(); }
    const_iterator cend() const noexcept { return map_.end(); }
    auto rbegin() const noexcept { return map_.rbegin(); }
    auto rend() const noexcept { return map_.rend(); }
    const_iterator find(const key_type& k) const { return map_.find(k); }
    const mapped_type& at(const key_type& k) const { return map_.at(k); }
    bool contains(const key_type& k) const { return map_.contains(k); }
    size_type count(const key_type& k) const { return map_.count(k); }
    size_type size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    const_iterator lower_bound(const key_type& k) const { return map_.lower_bound(k); }
    const_iterator upper_bound(const key_type& k) const { return map_.upper_bound(k); }
    bool operator==(const TrackedMap& o) const { return map_ == o.map_; }
    friend bool operator==(const TrackedMap& a, const Map& b) { return a.map_ == b; }

    // Changing one entry.
    mapped_type& operator[](const key_type& k) {
        mark(k);
        return map_[k];
    }
    mapped_type& operator[](key_type&& k) {
        mark(k);
        return map_[std::move(k)];
    }
    iterator find(const key_type& k) {
        mark(k);
        return map_.find(k);
    }
    mapped_type& at(const key_type& k) {
        mark(k);
        return map_.at(k);
    }
    size_type erase(const key_type& k) {
        mark(k);
        return map_.erase(k);
    }
    iterator erase(const_iterator at) {
        mark(at->first);
        return map_.erase(at);
    }
    iterator erase(iterator at) { return erase(const_iterator(at)); }
    template <class... A>
    std::pair<iterator, bool> emplace(A&&... a) {
        auto r = map_.emplace(std::forward<A>(a)...);
        mark(r.first->first);
        return r;
    }
    template <class K, class... A>
    std::pair<iterator, bool> try_emplace(K&& k, A&&... a) {
        auto r = map_.try_emplace(std::forward<K>(k), std::forward<A>(a)...);
        mark(r.first->first);
        return r;
    }
    template <class K, class V>
    std::pair<iterator, bool> insert_or_assign(K&& k, V&& v) {
        auto r = map_.insert_or_assign(std::forward<K>(k), std::forward<V>(v));
        mark(r.first->first);
        return r;
    }
    template <class V>
    std::pair<iterator, bool> insert(V&& v) {
        auto r = map_.insert(std::forward<V>(v));
        mark(r.first->first);
        return r;
    }
    auto extract(const key_type& k) {
        mark(k);
        return map_.extract(k);
    }

    // Changing any number of entries.
    Map& edit() noexcept {
        all_ = true;
        return map_;
    }
    void clear() noexcept {
        whole_ = true;
        map_.clear();
    }

    // The marks: every entry when all_marked(), else those for_each_marked() gives, in key order.
    bool all_marked() const noexcept { return whole_ || all_ || older_all_; }
    template <class F>
    void for_each_marked(F&& f) const {
        auto a = marks_.begin(), b = older_.begin();
        while (a != marks_.end() || b != older_.end()) {
            if (b == older_.end() || (a != marks_.end() && *a < *b)) {
                f(*a++);
            } else {
                if (a != marks_.end() && !(*b < *a)) ++a;
                f(*b++);
            }
        }
    }
    // The entries were all saved: the marks made before the last such time go. A map taken whole
    // leaves no older reference to its entries, so that mark goes at once. Ageing the marks is no
    // change of the map's, so it is allowed through a const one.
    void age_marks() const {
        older_ = std::move(marks_);
        marks_.clear();
        older_all_ = all_;
        all_ = false;
        whole_ = false;
    }

  private:
    void mark(const key_type& k) {
        if (!all_) marks_.insert(k);
    }

    Map map_;
    mutable std::set<key_type> marks_;
    mutable std::set<key_type> older_;
    // Marked whole by edit(), which hands out the map.
    mutable bool all_ = false;
    mutable bool older_all_ = false;
    // Replaced or emptied whole.
    mutable bool whole_ = false;
};

namespace json {

// Written and read as the map; a map read counts as changed whole.
template <class Map>
struct Codec<TrackedMap<Map>> {
    template <class W>
    static void write(W& w, const TrackedMap<Map>& m) {
        Codec<Map>::write(w, m.get());
    }
    template <class V>
    static auto read(const V& v, TrackedMap<Map>& out) {
        Map m;
        auto st = Codec<Map>::read(v, m);
        if (st) out = std::move(m);
        return st;
    }
    template <class S>
    static bool parse(S& s, TrackedMap<Map>& out) {
        Map m;
        if (!Codec<Map>::parse(s, m)) return false;
        out = std::move(m);
        return true;
    }
};

}  // namespace json

}  // namespace wexa_base
