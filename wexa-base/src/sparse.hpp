// A container kept on the heap only while it holds something: one pointer wide while empty, for the
// map and list members that records held by the ten thousand mostly leave empty. It reads, compares
// and copies as the container does; changing calls make it real.
#pragma once

#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace wexa_base {

// A null p_ means empty, but a non-null p_ may also hold an empty container, after edit() or the
// erasure of its last element. Test with empty(), not the pointer. Copying such an object gives a
// null p_, clear() frees the container, and a move leaves the source null.
template <class C>
class Sparse {
  public:
    using container_type = C;
    using value_type = typename C::value_type;
    using size_type = typename C::size_type;
    using iterator = typename C::iterator;
    using const_iterator = typename C::const_iterator;

    Sparse() noexcept = default;
    Sparse(C c) : p_(c.empty() ? nullptr : std::make_unique<C>(std::move(c))) {}
    Sparse(std::initializer_list<value_type> l) : Sparse(C(l)) {}
    Sparse(const Sparse& o) : p_(o.empty() ? nullptr : std::make_unique<C>(*o.p_)) {}
    Sparse(Sparse&&) noexcept = default;
    ~Sparse() = default;
    Sparse& operator=(const Sparse& o) {
        if (this != &o) p_ = o.empty() ? nullptr : std::make_unique<C>(*o.p_);
        return *this;
    }
    Sparse& operator=(Sparse&&) noexcept = default;
    Sparse& operator=(C c) {
        p_ = c.empty() ? nullptr : std::make_unique<C>(std::move(c));
        return *this;
    }
    Sparse& operator=(std::initializer_list<value_type> l) { return *this = C(l); }

    const C& get() const noexcept { return p_ ? *p_ : none(); }
    // Iterators taken while p_ was null belong to the shared none() object, not to the container
    // made here, so take them again after the first change.
    C& edit() {
        if (!p_) p_ = std::make_unique<C>();
        return *p_;
    }
    operator const C&() const noexcept { return get(); }

    bool empty() const noexcept { return !p_ || p_->empty(); }
    size_type size() const noexcept { return p_ ? p_->size() : 0; }
    void clear() noexcept { p_.reset(); }

    // While empty the iterators are those of a container that stays empty.
    const_iterator begin() const noexcept { return get().begin(); }
    const_iterator end() const noexcept { return get().end(); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    // Does not allocate, so a loop over an empty object through a non-const reference leaves it
    // empty.
    iterator begin() noexcept { return p_ ? p_->begin() : none().begin(); }
    iterator end() noexcept { return p_ ? p_->end() : none().end(); }

    template <class K>
    auto find(const K& k) const {
        return get().find(k);
    }
    template <class K>
    auto find(const K& k) {
        // Gives the same end as end() while p_ is null, so the usual comparison with end() still
        // works.
        return p_ ? p_->find(k) : none().end();
    }
    template <class K>
    bool contains(const K& k) const {
        return p_ && p_->contains(k);
    }
    template <class K>
    size_type count(const K& k) const {
        return p_ ? p_->count(k) : 0;
    }
    template <class K>
    decltype(auto) at(const K& k) const {
        return get().at(k);
    }
    template <class K>
    decltype(auto) operator[](K&& k) {
        // A container with keys is created on demand and inserts a missing key as C does. A
        // sequence is only indexed, so p_ must be set and k in range.
        if constexpr (requires { typename C::key_type; })
            return edit()[std::forward<K>(k)];
        else
            return (*p_)[k];
    }
    template <class K>
    decltype(auto) operator[](const K& k) const {
        return get()[k];
    }
    template <class... A>
    decltype(auto) emplace(A&&... a) {
        return edit().emplace(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) try_emplace(A&&... a) {
        return edit().try_emplace(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) insert_or_assign(A&&... a) {
        return edit().insert_or_assign(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) insert(A&&... a) {
        return edit().insert(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) emplace_back(A&&... a) {
        return edit().emplace_back(std::forward<A>(a)...);
    }
    template <class V>
    void push_back(V&& v) {
        edit().push_back(std::forward<V>(v));
    }
    decltype(auto) front() const { return get().front(); }
    decltype(auto) back() const { return get().back(); }
    // The constraint keeps arguments that convert to const_iterator out of this overload: those
    // erase by position, others by key.
    template <class K>
    size_type erase(const K& k) requires(!std::is_convertible_v<const K&, const_iterator>) {
        return p_ ? p_->erase(k) : 0;
    }
    // Needs an iterator to a real element, which implies p_ is set. Erasing the last one keeps the
    // allocation.
    iterator erase(const_iterator it) { return p_->erase(it); }
    iterator erase(iterator it) { return p_->erase(it); }
    // With p_ null the only range is the empty one, so there is nothing to erase.
    iterator erase(const_iterator first, const_iterator last) { return p_ ? p_->erase(first, last) : end(); }

    // Compares through get(), so a null p_ equals an allocated but empty container.
    friend bool operator==(const Sparse& a, const Sparse& b) { return a.get() == b.get(); }
    friend bool operator==(const Sparse& a, const C& b) { return a.get() == b; }

  private:
    static C& none() noexcept {
        // One object for all Sparse<C> of the same C. It must stay empty: an element put here
        // would show up in every one whose p_ is null.
        static C empty;
        return empty;
    }
    std::unique_ptr<C> p_;
};

}  // namespace wexa_base
