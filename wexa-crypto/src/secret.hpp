// Owned secret bytes that are wiped (the whole allocation, not just the used part) when freed or shrunk,
// and the constant-time comparison used for anything secret-dependent.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wexa-base/src/bytes.hpp"

namespace wexa_crypto {

// Overwrites the bytes in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Constant-time in the contents; unequal lengths compare unequal (lengths are not secret).
bool ct_equal(wexa_base::ByteView a, wexa_base::ByteView b) noexcept;

// An allocator that wipes each block before returning it, so every reallocation of a growing buffer
// also wipes the block left behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe({reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)});
        std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

class SecretBuffer {
  public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t size) : bytes_(size, 0) {}
    explicit SecretBuffer(wexa_base::ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBuffer(const SecretBuffer&) = default;
    SecretBuffer& operator=(const SecretBuffer& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    SecretBuffer(SecretBuffer&&) noexcept = default;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_.swap(other.bytes_);
        }
        return *this;
    }
    ~SecretBuffer() { clear(); }

    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint8_t* begin() noexcept { return bytes_.data(); }
    std::uint8_t* end() noexcept { return bytes_.data() + bytes_.size(); }
    const std::uint8_t* begin() const noexcept { return bytes_.data(); }
    const std::uint8_t* end() const noexcept { return bytes_.data() + bytes_.size(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

    std::span<std::uint8_t> span() noexcept { return bytes_; }
    wexa_base::ByteView view() const noexcept { return bytes_; }
    operator wexa_base::ByteView() const noexcept { return bytes_; }
    // A fixed-size view; the size must match (checked by the caller, asserted here).
    template <std::size_t N>
    std::span<const std::uint8_t, N> fixed() const noexcept {
        assert(bytes_.size() == N);
        return std::span<const std::uint8_t, N>(bytes_.data(), N);
    }

    // Replaces the contents, wiping the old ones.
    void assign(wexa_base::ByteView bytes);
    void append(wexa_base::ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    // Growing zero-fills; shrinking wipes the dropped tail.
    void resize(std::size_t size);
    // Wipes the whole capacity and empties the buffer.
    void clear() noexcept;

    // Constant time in the contents.
    friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
        return ct_equal(a.view(), b.view());
    }

  private:
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

}  // namespace wexa_crypto
