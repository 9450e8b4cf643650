// An optional value kept on the heap: one pointer wide while absent, for the large members that records
// held by the ten thousand mostly leave out. It reads and compares as std::optional does; a copy copies
// the value.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace wexa_base {

template <class T>
class Boxed;

namespace detail {
// A value a Boxed<T> is made from or given directly, as std::optional takes one.
template <class T, class U>
concept BoxedValue = !std::is_same_v<std::remove_cvref_t<U>, Boxed<T>> &&
                     !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
                     !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>;
}  // namespace detail

template <class T>
class Boxed {
  public:
    using value_type = T;

    Boxed() noexcept = default;
    Boxed(std::nullopt_t) noexcept {}
    template <class U = T>
    requires(detail::BoxedValue<T, U>&& std::is_convertible_v<U, T>) Boxed(U&& v)
        : p_(std::make_unique<T>(std::forward<U>(v))) {}
    Boxed(const std::optional<T>& o) : p_(o ? std::make_unique<T>(*o) : nullptr) {}
    Boxed(std::optional<T>&& o) : p_(o ? std::make_unique<T>(std::move(*o)) : nullptr) {}
    Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    ~Boxed() = default;

    Boxed& operator=(const Boxed& o) {
        if (this != &o) assign(o.p_.get());
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(std::nullopt_t) noexcept {
        p_.reset();
        return *this;
    }
    template <class U = T>
    requires(detail::BoxedValue<T, U>&& std::is_constructible_v<T, U>&& std::is_assignable_v<T&, U>) Boxed&
    operator=(U&& v) {
        if (p_)
            *p_ = std::forward<U>(v);
        else
            p_ = std::make_unique<T>(std::forward<U>(v));
        return *this;
    }
    template <class... A>
    T& emplace(A&&... a) {
        p_ = std::make_unique<T>(std::forward<A>(a)...);
        return *p_;
    }
    void reset() noexcept { p_.reset(); }

    bool has_value() const noexcept { return p_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    T& operator*() noexcept { return *p_; }
    const T& operator*() const noexcept { return *p_; }
    T* operator->() noexcept { return p_.get(); }
    const T* operator->() const noexcept { return p_.get(); }
    T& value() {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    const T& value() const {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    template <class U>
    T value_or(U&& fallback) const {
        return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
    }
    // A copy where a std::optional is wanted.
    operator std::optional<T>() const& { return p_ ? std::optional<T>(*p_) : std::nullopt; }
    operator std::optional<T>() && { return p_ ? std::optional<T>(std::move(*p_)) : std::nullopt; }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
    }
    friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.p_; }
    // Against a value that compares with T, as std::optional compares.
    template <class U>
    requires(detail::BoxedValue<T, U>&& requires(const T& t, const U& u) {
        { t == u } -> std::convertible_to<bool>;
    }) friend bool
    operator==(const Boxed& a, const U& b) {
        return a.p_ && *a.p_ == b;
    }
    friend bool operator==(const Boxed& a, const std::optional<T>& b) {
        return a.p_ && b ? *a.p_ == *b : !a.p_ && !b;
    }

  private:
    void assign(const T* v) {
        if (!v)
            p_.reset();
        else if (p_)
            *p_ = *v;
        else
            p_ = std::make_unique<T>(*v);
    }

    std::unique_ptr<T> p_;
};

}  // namespace wexa_base
