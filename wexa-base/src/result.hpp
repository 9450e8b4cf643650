// A value or an error, returned by every fallible operation; nothing throws across a layer boundary.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace wexa_base {

// Marks a value as an error, so that Result can tell the two apart even when both have the same
// type, as in Result<std::string>.
template <class E>
struct Unexpected {
    E error;
};

// Decays the argument, so a string literal is held as a const char* and becomes the error type
// when the Result is built.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    // The alternatives are chosen by index, here and below, since T and E may be the same type.
    // `return {};` thus gives a successful default value.
    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Takes whatever T can be built from. Result itself and T are excluded so that copies, moves
    // and plain values go to their own constructors.
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T>) Result(U&& v)
        : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
    template <class G>
    requires std::is_constructible_v<E, G&&> Result(Unexpected<G>&& u)
        : v_(std::in_place_index<1>, E(std::move(u.error))) {}
    template <class G>
    requires std::is_constructible_v<E, const G&> Result(const Unexpected<G>& u)
        : v_(std::in_place_index<1>, E(u.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Check ok() first. With assertions off, std::get still throws std::bad_variant_access on the
    // wrong alternative.
    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    // On a temporary or moved Result the value is moved out, which also lets move-only types
    // through.
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & {
        assert(!ok());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

    template <class U>
    T value_or(U&& fallback) const& {
        // Copies the value and leaves the Result intact; the fallback argument is evaluated by the
        // caller in either case.
        return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::variant<T, E> v_;
};

// Result of an operation with no value.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    // Success is the default state, so `return {};` ends a Status function without error.
    Result() = default;
    template <class G>
    requires std::is_constructible_v<E, G&&> Result(Unexpected<G>&& u)
        : err_(E(std::move(u.error))), failed_(true) {}
    template <class G>
    requires std::is_constructible_v<E, const G&> Result(const Unexpected<G>& u)
        : err_(E(u.error)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { assert(ok()); }
    E& error() & {
        assert(!ok());
        return err_;
    }
    const E& error() const& {
        assert(!ok());
        return err_;
    }
    E&& error() && {
        assert(!ok());
        return std::move(err_);
    }

  private:
    // Exists on success too, so E must be default constructible here.
    E err_{};
    bool failed_ = false;
};

using Status = Result<void, std::string>;

}  // namespace wexa_base

// Propagate an error: WEXA_TRY(auto x, f()); or WEXA_TRY_VOID(g());
#define WEXA_CAT2(a, b) a##b
// The extra step expands __LINE__ before pasting, giving a name such as wexa_try_42 that differs
// from line to line.
#define WEXA_CAT(a, b) WEXA_CAT2(a, b)
// Expands to several statements so that `decl` lives on in the caller's scope; it therefore cannot
// be the body of an if without braces. The expression is evaluated once.
#define WEXA_TRY_IMPL(tmp, decl, expr)                               \
    auto tmp = (expr);                                               \
    if (!tmp.ok()) return ::wexa_base::fail(std::move(tmp).error()); \
    decl = std::move(tmp).value()
#define WEXA_TRY(decl, expr) WEXA_TRY_IMPL(WEXA_CAT(wexa_try_, __LINE__), decl, expr)
// The loop makes this one statement with its own scope, so a fixed variable name will do. The
// enclosing function must return a Result that accepts this error type.
#define WEXA_TRY_VOID(expr)                                                            \
    do {                                                                               \
        auto wexa_try_v = (expr);                                                      \
        if (!wexa_try_v.ok()) return ::wexa_base::fail(std::move(wexa_try_v).error()); \
    } while (0)
