// The signed records of a team's log: the envelope, the body it signs, the operation union, the record
// id and the derivation of team ids. A body travels as the text it was signed as; nothing writes a body
// again after signing, and ids and signatures are always taken over that text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/team/log_rules.hpp"
#include "wexa-client/src/records/team/log_signed.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_client::team_log {

// A received body above this is refused unread, and the appender never makes one.
inline constexpr std::size_t kMaxBody = 0x12000;
inline constexpr std::size_t kMaxSig = 200;
inline constexpr std::size_t kMaxNonce = 64;
inline constexpr std::string_view kSignPrefix = "QGGZ-DLKP-SYN-h7\n";

// One operation on a team; in JSON an object whose "op" names the variant. Optional fields are written
// as null when they hold nothing.
struct Op {
    struct Genesis {
        static constexpr std::string_view json_tag = "genesis";
        std::string nonce;
        std::string name;
        std::string topic;
        WEXA_JSON_OUT_OF_LINE(Genesis);
        bool operator==(const Genesis&) const = default;
    };
    struct Role {
        static constexpr std::string_view json_tag = "role";
        std::string account;
        TeamRole role = TeamRole::member;
        WEXA_JSON_OUT_OF_LINE(Role);
        bool operator==(const Role&) const = default;
    };
    struct Transfer {
        static constexpr std::string_view json_tag = "transfer";
        std::string to;
        WEXA_JSON_OUT_OF_LINE(Transfer);
        bool operator==(const Transfer&) const = default;
    };
    struct Set {
        static constexpr std::string_view json_tag = "set";
        std::optional<std::string> name;
        std::optional<std::string> topic;
        std::optional<TeamSettings> settings;
        WEXA_JSON_OUT_OF_LINE(Set);
        bool operator==(const Set&) const = default;
    };
    struct Ban {
        static constexpr std::string_view json_tag = "ban";
        std::string account;
        bool on = false;
        WEXA_JSON_OUT_OF_LINE(Ban);
        bool operator==(const Ban&) const = default;
    };
    struct Channel {
        static constexpr std::string_view json_tag = "channel";
        std::string id;
        bool created = false;
        std::optional<bool> public_;
        std::optional<bool> archived;
        std::optional<Allowed> posting;
        WEXA_JSON_OUT_OF_LINE(Channel);
        bool operator==(const Channel&) const = default;
    };
    struct ChannelAdmin {
        static constexpr std::string_view json_tag = "channel_admin";
        std::string channel;
        std::string account;
        bool on = false;
        WEXA_JSON_OUT_OF_LINE(ChannelAdmin);
        bool operator==(const ChannelAdmin&) const = default;
    };
    struct Group {
        static constexpr std::string_view json_tag = "group";
        std::string handle;
        std::vector<std::string> members;  // empty: the group is deleted
        WEXA_JSON_OUT_OF_LINE(Group);
        bool operator==(const Group&) const = default;
    };

    static constexpr std::string_view json_tag_key = "op";
    WEXA_JSON_OUT_OF_LINE_UNION(Op);
    std::variant<Genesis, Role, Transfer, Set, Ban, Channel, ChannelAdmin, Group> value;
    bool operator==(const Op&) const = default;
};

struct Body {
    std::uint8_t v = 1;
    std::string team;
    std::string prev;  // the id of the record this one follows; empty in a genesis
    std::string by;    // the signing device
    wexa_proto::SignedAttestation att;
    std::uint64_t ts = 0;  // Unix ms
    Op op;

    WEXA_JSON_OUT_OF_LINE(Body);
    bool operator==(const Body&) const = default;
};

// The record id of a body text: lower-case hex of its SHA-256.
std::string rec_hash(std::string_view text);
// The 16 bytes whose hex is the id of a team made by this device with this request key and nonce.
std::array<std::uint8_t, 16> team_id_for(std::string_view device_id, std::string_view key_b64,
                                         std::string_view nonce);
// The account of the body's signing device; empty when "by" is no device id.
std::string signer_account(const Body& body);
// The body read strictly from the record's text, or nothing (a body above kMaxBody included).
std::optional<Body> body_of(const SignedRecord& rec);
// The body text written once, compact, in table order: what the appender signs and carries.
std::string write_body(const Body& body);

// kSignPrefix, then the body text.
wexa_base::Bytes signed_text(std::string_view body);
// The record of a body text signed with a 32-byte request-key seed; nothing for a seed of another size.
std::optional<SignedRecord> sign_record(std::string body, wexa_base::ByteView seed);
// Whether `sig` is a signature of the record's body by the request key that `body.att` attests; `body`
// is the record's own body as read.
bool signature_ok(const SignedRecord& rec, const Body& body);

}  // namespace wexa_client::team_log
