/*
 * Builds and checks what two linking devices must compute identically: the QR text, the six-digit
 * code, the chunk ids and the chunk header. Text from the other side goes through parse_qr or
 * parse_chunk, which return either a complete result or an error. Nothing is kept between calls.
 */
#include "wexa-client/src/records/devices/link.hpp"
#include "wexa-base/src/ascii.hpp"
#include "wexa-base/src/json.hpp"

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client::link {

namespace {

constexpr std::size_t kLinkIdSize = 64;
// Hashed first, so the digest cannot equal one made for another purpose from the same fields.
constexpr std::string_view kCodeLabel = "WEXA-LINK-CODE-v1";

bool hex_digit(char c) {
    return wexa_base::ascii::hex_value(c) >= 0;
}

// The four-byte length keeps field borders in the hash: without it, "ab" then "c" would feed the
// same bytes as "a" then "bc".
void feed(wexa_crypto::Sha256& h, std::string_view field) {
    wexa_base::Bytes len;
    wexa_base::put_u32be(len, static_cast<std::uint32_t>(field.size()));
    h.update(len).update(wexa_base::as_bytes(field));
}

}  // namespace

std::string write_status(const LinkStatus& status) {
    wexa_base::json::Writer w;
    w.begin_object();
    w.key("state");
    // The two counts are written only for Done.
    switch (status.state) {
        case LinkStatus::State::Waiting:
            w.string("waiting");
            break;
        case LinkStatus::State::Expired:
            w.string("expired");
            break;
        case LinkStatus::State::Done:
            w.string("done");
            w.key("conversations");
            w.u64(status.conversations);
            w.key("messages");
            w.u64(status.messages);
            break;
    }
    w.end_object();
    return w.take();
}

// The literal start must stay equal to kQrPrefix, which parse_qr looks for.
std::string qr_text(std::string_view link_id, std::string_view device_id, std::string_view public_b64) {
    return fmt::format("wexa-link:v1:{}:{}:{}", link_id, device_id, public_b64);
}

Result<Qr> parse_qr(std::string_view text) {
    const auto refused = [] { return fail(Error::Refused{"not a WEXA link code"}); };
    text = workspace::trim(text);
    if (!text.starts_with(kQrPrefix)) return refused();
    std::string_view rest = text.substr(kQrPrefix.size());
    const auto first = rest.find(':');
    if (first == std::string_view::npos) return refused();
    const auto second = rest.find(':', first + 1);
    if (second == std::string_view::npos) return refused();
    std::string_view link_id = rest.substr(0, first);
    std::string_view device = rest.substr(first + 1, second - first - 1);
    // With the length fixed and only hex digits allowed, lower-casing below gives one spelling per
    // id.
    if (link_id.size() != kLinkIdSize) return refused();
    for (char c : link_id)
        if (!hex_digit(c)) return refused();
    if (!wexa_proto::parse_device(device)) return refused();
    Qr out;
    // The offering device writes lower case; an id upper-cased on the way would name no drop it polls
    // and give a code that never matches.
    out.link_id.reserve(link_id.size());
    for (char c : link_id) out.link_id.push_back(wexa_base::ascii::lower(c));
    out.device = std::string(device);
    // Takes everything after the second colon, further colons included; the key itself is not
    // decoded here.
    out.public_b64 = std::string(rest.substr(second + 1));
    return out;
}

// The order of the fields counts: both devices must pass the same one as `a`, or their codes
// differ.
std::string code(std::string_view link_id, const wexa_proto::SignedAttestation& a,
                 const wexa_proto::SignedAttestation& b, std::string_view a_public,
                 std::string_view b_public) {
    wexa_crypto::Sha256 h;
    for (std::string_view field : {kCodeLabel, link_id, std::string_view(a.body), std::string_view(a.sig),
                                   std::string_view(b.body), std::string_view(b.sig), a_public, b_public})
        feed(h, field);
    const auto d = h.finish();
    // Each byte is widened before the shift, as a plain int could overflow at 24 bits.
    const std::uint32_t n = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                            (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
    return code_digits(n);
}

std::string code_digits(std::uint32_t prefix) {
    // Leading zeros are kept: a prefix of 1000001 leaves 1 and shows as "000001".
    return fmt::format("{:06}", prefix % 1000000);
}

std::string chunk_id(std::string_view link_id, std::uint64_t index) {
    const std::string text = fmt::format("WEXA-LINK-BUNDLE-v1:{}:{}", link_id, index);
    return wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(text)));
}

// The header is two big-endian 16-bit numbers: 00 02 00 05 is index 2 of 5, valid only when
// `expected` is 2. Indexes count from 0, so the highest is 63.
Result<Chunk> parse_chunk(wexa_base::ByteView bytes, std::uint16_t expected) {
    if (bytes.size() < 4) return fail(Error::Protocol{"link bundle chunk"});
    const auto index = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    const auto total = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
    if (index != expected || index >= total || total == 0 || total > kMaxChunks)
        return fail(Error::Protocol{"link bundle order"});
    // The slice is a view into `bytes`, which must outlive it; a chunk of just four bytes gives an
    // empty slice.
    return Chunk{total, bytes.subspan(4)};
}

}  // namespace wexa_client::link
