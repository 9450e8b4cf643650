/*
 * Writes and reads the primitives of the TLS encoding: big-endian integers, vector length headers
 * and raw bytes. Reader methods return false on failure and keep the first reason in a string
 * shared with nested readers, so callers can stop at the first false. Writer methods report no
 * failure; an oversized vector only sets a flag, which the caller has to query through
 * overflowed().
 */
#include "wexa-mls/src/codec.hpp"

#include <algorithm>

namespace wexa_mls::tls {

void Writer::u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
}
void Writer::u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
}
void Writer::u64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
}

// The top two bits give the header size: 00 for 1 byte, 01 for 2, 10 for 4. For example 300 is
// 0x012c and is written as 41 2c.
void Writer::varint(std::size_t n) {
    if (n <= 0x3f) {
        u8(static_cast<std::uint8_t>(n));
    } else if (n <= 0x3fff) {
        u16(static_cast<std::uint16_t>(0x4000 | n));
    } else if (n <= kMaxVectorLength) {
        u32(static_cast<std::uint32_t>(0x80000000u | n));
    } else {
        overflow_ = true;
        u8(0xff);  // never decodes
    }
}

// Expects the 4 bytes that vec() set aside at start, with the body behind them. A 10-byte body
// needs a 1-byte header, so it moves down 3 bytes and the buffer shrinks by 3.
void Writer::close_vec(std::size_t start) {
    const std::size_t n = out_.size() - start - 4;
    std::uint8_t header[4];
    std::size_t len = 0;
    if (n <= 0x3f) {
        header[len++] = static_cast<std::uint8_t>(n);
    } else if (n <= 0x3fff) {
        header[len++] = static_cast<std::uint8_t>(0x40 | (n >> 8));
        header[len++] = static_cast<std::uint8_t>(n);
    } else if (n <= kMaxVectorLength) {
        for (int s = 24; s >= 0; s -= 8) header[len++] = static_cast<std::uint8_t>(n >> s);
        header[0] |= 0x80;
    } else {
        overflow_ = true;
        header[len++] = 0xff;  // never decodes
    }
    std::copy(header, header + len, out_.begin() + static_cast<std::ptrdiff_t>(start));
    if (len < 4) {
        auto body = out_.begin() + static_cast<std::ptrdiff_t>(start + 4);
        // The ranges overlap; a forward copy works because the destination begins before the
        // source.
        std::copy(body, out_.end(), out_.begin() + static_cast<std::ptrdiff_t>(start + len));
        out_.resize(out_.size() - (4 - len));
    }
}

// The reason must not be empty, since failed() tests for text.
bool Reader::fail(std::string why) {
    if (err_->empty()) *err_ = std::move(why);
    return false;
}

// Once any reader sharing the error has failed, no more bytes are handed out. The view points into
// the input, which must outlive it.
bool Reader::raw(std::size_t n, ByteView& out) {
    if (failed()) return false;
    // Comparing with what remains avoids the overflow that pos_ + n could hit for a huge n.
    if (remaining() < n) return fail("truncated");
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
}

bool Reader::u8(std::uint8_t& v) {
    ByteView b;
    if (!raw(1, b)) return false;
    v = b[0];
    return true;
}
bool Reader::u16(std::uint16_t& v) {
    ByteView b;
    if (!raw(2, b)) return false;
    v = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    return true;
}
bool Reader::u32(std::uint32_t& v) {
    ByteView b;
    if (!raw(4, b)) return false;
    v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    return true;
}
bool Reader::u64(std::uint64_t& v) {
    ByteView b;
    if (!raw(8, b)) return false;
    v = 0;
    for (auto x : b) v = (v << 8) | x;
    return true;
}

bool Reader::varint(std::size_t& n) {
    std::uint8_t first = 0;
    if (!u8(first)) return false;
    unsigned prefix = first >> 6;
    if (prefix == 3) return fail("bad length prefix");
    std::size_t len = std::size_t{1} << prefix;
    std::size_t v = first & 0x3f;
    for (std::size_t i = 1; i < len; ++i) {
        std::uint8_t b = 0;
        if (!u8(b)) return false;
        v = (v << 8) | b;
    }
    // Each length has one valid form: 2 bytes need at least 64 (1 << 6), 4 bytes at least 16384 (1
    // << 14). So 40 05, which carries 5, is refused.
    if (prefix >= 1 && v < (std::size_t{1} << (8 * (len / 2) - 2))) return fail("non-minimal length");
    n = v;
    return true;
}

bool Reader::opaque(Bytes& out) {
    std::size_t n = 0;
    if (!varint(n)) return false;
    ByteView b;
    if (!raw(n, b)) return false;
    out.assign(b.begin(), b.end());
    return true;
}

// This reader moves past the whole vector at once, whatever inner goes on to read. inner reports
// into the outermost reader's string, so that reader must outlive it.
bool Reader::sub(Reader& inner) {
    std::size_t n = 0;
    if (!varint(n)) return false;
    ByteView b;
    if (!raw(n, b)) return false;
    inner.data_ = b;
    inner.pos_ = 0;
    inner.err_ = err_;
    return true;
}

}  // namespace wexa_mls::tls
