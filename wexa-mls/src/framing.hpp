// Message framing: FramedContent, its authentication data, public and private messages and the
// MLSMessage envelope with its five wire formats.
#pragma once

#include <variant>

#include "wexa-mls/src/group_info.hpp"

namespace wexa_mls {

enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };
enum class SenderType : std::uint8_t { Member = 1, External = 2, NewMemberProposal = 3, NewMemberCommit = 4 };
enum class WireFormat : std::uint16_t {
    PublicMessage = 1,
    PrivateMessage = 2,
    Welcome = 3,
    GroupInfo = 4,
    KeyPackage = 5,
};

struct Sender {
    SenderType type = SenderType::Member;
    std::uint32_t index = 0;  // leaf index (member) or sender index (external)

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const Sender&) const = default;
};

struct ApplicationData {
    Bytes data;
    bool operator==(const ApplicationData&) const = default;
};

// Alternatives in content-type order: the index plus one is the content type.
using ContentBody = std::variant<ApplicationData, Proposal, Commit>;

inline ContentType content_type_of(const ContentBody& b) {
    return static_cast<ContentType>(b.index() + 1);
}
void write_content_body(tls::Writer& w, const ContentBody& b);
bool read_content_body(tls::Reader& r, ContentType type, ContentBody& b);
bool read_content_type(tls::Reader& r, ContentType& type);

struct FramedContent {
    Bytes group_id;
    std::uint64_t epoch = 0;
    Sender sender;
    Bytes authenticated_data;
    ContentBody body;

    ContentType content_type() const { return content_type_of(body); }

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
    Bytes signature;
    Bytes confirmation_tag;  // present for commits only

    void write(tls::Writer& w, ContentType type) const;
    bool read(tls::Reader& r, ContentType type);
    bool operator==(const FramedContentAuthData&) const = default;
};

struct AuthenticatedContent {
    WireFormat wire_format = WireFormat::PrivateMessage;
    FramedContent content;
    FramedContentAuthData auth;

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const AuthenticatedContent&) const = default;
};

struct PublicMessage {
    FramedContent content;
    FramedContentAuthData auth;
    Bytes membership_tag;  // present for member senders only

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
    Bytes group_id;
    std::uint64_t epoch = 0;
    ContentType content_type = ContentType::Application;
    Bytes authenticated_data;
    Bytes encrypted_sender_data;
    Bytes ciphertext;

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const PrivateMessage&) const = default;
};

struct MlsMessage {
    std::uint16_t version = kMls10;
    // Alternatives in wire-format order: the index plus one is the wire format.
    std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;

    WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const MlsMessage&) const = default;
};

// FramedContentTBS; `context` is the encoded GroupContext, required for member and
// new-member-commit senders and ignored otherwise.
Bytes framed_content_tbs(WireFormat wf, const FramedContent& content, ByteView context);

}  // namespace wexa_mls
