// TLS presentation-language encoding with variable-length vector headers (1, 2 or 4 bytes, minimal).
// Records list their fields once with WEXA_TLS_FIELDS; the same list drives the writer and the reader,
// so a field cannot be written in one order and read in another. Records with a select write
// tls_write/tls_read by hand.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-mls/src/error.hpp"

namespace wexa_mls {

using wexa_base::Bytes;
using wexa_base::ByteView;

namespace tls {

// Largest length a vector header can carry.
inline constexpr std::size_t kMaxVectorLength = (std::size_t{1} << 30) - 1;

class Writer {
  public:
    // Room for a typical message up front, rather than regrowing from nothing byte by byte.
    Writer() { out_.reserve(256); }
    // Continues after bytes already encoded.
    explicit Writer(Bytes start) : out_(std::move(start)) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // A vector header; lengths above kMaxVectorLength mark the writer as overflowed.
    void varint(std::size_t n);
    void opaque(ByteView b) {
        varint(b.size());
        raw(b);
    }
    // A vector<V> whose body the callback writes. The body goes straight into this buffer behind room
    // for the longest header, and moves down once its length (hence its header's) is known.
    template <class F>
    void vec(F&& body) {
        const std::size_t start = out_.size();
        out_.resize(start + 4);
        body(*this);
        close_vec(start);
    }
    void reserve(std::size_t n) { out_.reserve(out_.size() + n); }

    bool overflowed() const { return overflow_; }
    const Bytes& bytes() const& { return out_; }
    Bytes take() { return std::move(out_); }

  private:
    void close_vec(std::size_t start);

    Bytes out_;
    bool overflow_ = false;
};

class Reader {
  public:
    explicit Reader(ByteView data) : data_(data), err_(&own_err_) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool u8(std::uint8_t& v);
    bool u16(std::uint16_t& v);
    bool u32(std::uint32_t& v);
    bool u64(std::uint64_t& v);
    bool raw(std::size_t n, ByteView& out);
    bool varint(std::size_t& n);
    bool opaque(Bytes& out);
    // Reads a vector header and hands out a reader over exactly that many bytes.
    bool sub(Reader& inner);

    bool empty() const { return pos_ == data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }
    ByteView rest() const { return data_.subspan(pos_); }
    std::size_t position() const { return pos_; }
    ByteView consumed_since(std::size_t start) const { return data_.subspan(start, pos_ - start); }

    // Records the first failure and returns false so callers can `return r.fail("...")`.
    bool fail(std::string why);
    bool failed() const { return !err_->empty(); }
    const std::string& error() const { return *err_; }

  private:
    ByteView data_;
    std::size_t pos_ = 0;
    std::string own_err_;
    std::string* err_;  // shared by nested readers, owned by the outermost
};

// ---- generic read/write over the supported shapes ----

template <class T>
concept HasFields = requires(T& t, const T& c) {
    t.tls_tie();
    c.tls_tie();
};
template <class T>
concept HasCustom = requires(T& t, const T& c, Writer& w, Reader& r) {
    c.tls_write(w);
    { t.tls_read(r) } -> std::same_as<bool>;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

template <class T>
void write(Writer& w, const T& v);
template <class T>
bool read(Reader& r, T& v);

template <class T>
void write(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        w.u8(v);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        w.u16(v);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        w.u32(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        w.u64(v);
    } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, wexa_crypto::SecretBuffer>) {
        w.opaque(v);
    } else if constexpr (IsByteArray<T>::value) {
        w.raw(v);
    } else if constexpr (IsVector<T>::value) {
        w.vec([&](Writer& inner) {
            for (const auto& e : v) write(inner, e);
        });
    } else if constexpr (IsOptional<T>::value) {
        w.u8(v.has_value() ? 1 : 0);
        if (v) write(w, *v);
    } else if constexpr (HasCustom<T>) {
        v.tls_write(w);
    } else {
        static_assert(HasFields<T>, "type has no TLS encoding");
        std::apply([&](const auto&... f) { (write(w, f), ...); }, v.tls_tie());
    }
}

template <class T>
bool read(Reader& r, T& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        return r.u8(v);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return r.u16(v);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return r.u32(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return r.u64(v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return r.opaque(v);
    } else if constexpr (std::is_same_v<T, wexa_crypto::SecretBuffer>) {
        ByteView b;
        std::size_t n = 0;
        if (!r.varint(n) || !r.raw(n, b)) return false;
        v.assign(b);
        return true;
    } else if constexpr (IsByteArray<T>::value) {
        ByteView b;
        if (!r.raw(v.size(), b)) return false;
        std::copy(b.begin(), b.end(), v.begin());
        return true;
    } else if constexpr (IsVector<T>::value) {
        Reader inner(ByteView{});
        if (!r.sub(inner)) return false;
        v.clear();
        while (!inner.empty()) {
            std::size_t before = inner.remaining();
            typename T::value_type e{};
            if (!read(inner, e)) return false;
            if (inner.remaining() == before) return r.fail("empty vector element");
            v.push_back(std::move(e));
        }
        return true;
    } else if constexpr (IsOptional<T>::value) {
        std::uint8_t present = 0;
        if (!r.u8(present)) return false;
        if (present == 0) {
            v.reset();
            return true;
        }
        if (present != 1) return r.fail("bad optional marker");
        typename T::value_type e{};
        if (!read(r, e)) return false;
        v = std::move(e);
        return true;
    } else if constexpr (HasCustom<T>) {
        return v.tls_read(r);
    } else {
        static_assert(HasFields<T>, "type has no TLS encoding");
        return std::apply([&](auto&... f) { return (read(r, f) && ...); }, v.tls_tie());
    }
}

}  // namespace tls

// Encodes a record. Only local input can be too long for a vector header; callers that pass such
// input through check lengths first, so encode() itself cannot fail.
template <class T>
Bytes encode(const T& v) {
    tls::Writer w;
    tls::write(w, v);
    return w.take();
}

// Decodes exactly one record: trailing bytes are an error.
template <class T>
Result<T> decode(ByteView b) {
    tls::Reader r(b);
    T v{};
    if (!tls::read(r, v)) return fail(Errc::Decode, r.error());
    if (!r.empty()) return fail(Errc::Decode, "trailing bytes");
    return v;
}

}  // namespace wexa_mls

#define WEXA_TLS_FIELDS(...)          \
    auto tls_tie() {                  \
        return std::tie(__VA_ARGS__); \
    }                                 \
    auto tls_tie() const {            \
        return std::tie(__VA_ARGS__); \
    }
