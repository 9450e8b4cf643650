// What the two devices of a link agree on byte for byte: the records kept while a link is under way,
// the request sent in the request drop, the command results, the QR text, the six-digit code, the
// chunk ids and the chunk framing. Pure: no input or output, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_client::link {

inline constexpr std::string_view kQrPrefix = "wexa-link:v1:";
inline constexpr std::size_t kMaxChunks = 64;

// A checked request of a new device, waiting for the user to compare codes.
struct Pending {
    std::string device;
    std::string code;
    std::string b_public;
    std::string auth_key;

    WEXA_JSON_OUT_OF_LINE(Pending);
    bool operator==(const Pending&) const = default;
};

struct Offer {
    std::string link_id;
    std::string secret;  // base64 of the offer key's secret half
    std::string public_;
    std::uint64_t expires = 0;
    std::optional<Pending> request;

    WEXA_JSON_OUT_OF_LINE(Offer);
    bool operator==(const Offer&) const = default;
};

// A conversation the new device could not be added to, reported when its job ends.
struct GivenUp {
    std::string conversation;
    std::string error;

    WEXA_JSON_OUT_OF_LINE(GivenUp);
    bool operator==(const GivenUp&) const = default;
};

struct Job {
    std::string device;
    std::string b_public;
    std::string link_id;
    std::vector<std::string> todo;  // conversations the new device still has to join
    std::uint64_t total = 0;
    bool bundle_sent = false;
    // The chunks were sealed and may be at the server: from then on only those bytes are put, so a
    // retry never mixes slices of two bundles.
    bool sealed = false;
    std::vector<GivenUp> given_up;

    WEXA_JSON_OUT_OF_LINE(Job);
    bool operator==(const Job&) const = default;
};

struct Incoming {
    std::string link_id;
    std::string secret;
    std::string public_;
    std::string a_device;
    std::uint64_t expires = 0;

    WEXA_JSON_OUT_OF_LINE(Incoming);
    bool operator==(const Incoming&) const = default;
};

struct LinkState {
    std::optional<Offer> offer;
    std::vector<Job> jobs;
    std::optional<Incoming> incoming;

    WEXA_JSON_OUT_OF_LINE(LinkState);
    bool operator==(const LinkState&) const = default;
};

// The record inside the request drop; `v` is checked by the receiver.
struct Request {
    std::uint8_t v = 1;
    std::string link_id;
    wexa_proto::SignedAttestation attestation;
    std::string b_public;

    WEXA_JSON_OUT_OF_LINE(Request);
    bool operator==(const Request&) const = default;
};

// Command results, only written.
struct LinkOffer {
    std::string qr;
    std::uint64_t expires = 0;

    WEXA_JSON_OUT_OF_LINE(LinkOffer);
    bool operator==(const LinkOffer&) const = default;
};

struct LinkRequest {
    std::string device;
    std::string code;

    WEXA_JSON_OUT_OF_LINE(LinkRequest);
    bool operator==(const LinkRequest&) const = default;
};

struct LinkStatus {
    enum class State : std::uint8_t { Waiting, Done, Expired };
    State state = State::Waiting;
    std::uint64_t conversations = 0;  // with Done: the numbers imported
    std::uint64_t messages = 0;

    bool operator==(const LinkStatus&) const = default;
};
std::string write_status(const LinkStatus& status);

// The QR text of an offer.
std::string qr_text(std::string_view link_id, std::string_view device_id, std::string_view public_b64);

struct Qr {
    std::string link_id;  // lower case
    std::string device;
    std::string public_b64;  // unchecked
    bool operator==(const Qr&) const = default;
};
// Refused "not a WEXA link code" on any defect.
Result<Qr> parse_qr(std::string_view text);

// The six digits both screens show.
// The code of a digest whose first four bytes read `prefix` (big-endian).
std::string code_digits(std::uint32_t prefix);
std::string code(std::string_view link_id, const wexa_proto::SignedAttestation& a,
                 const wexa_proto::SignedAttestation& b, std::string_view a_public,
                 std::string_view b_public);

std::string chunk_id(std::string_view link_id, std::uint64_t index);

struct Chunk {
    std::uint16_t total = 0;
    wexa_base::ByteView slice;
};
// Protocol "link bundle chunk" when shorter than the header, "link bundle order" for a header that
// is not the expected chunk of 1 to 64.
Result<Chunk> parse_chunk(wexa_base::ByteView bytes, std::uint16_t expected);

}  // namespace wexa_client::link
