/*
 * Encodes and decodes message framing, with reader and writer of each struct walking the same
 * fields in the same order. Some fields exist only for certain senders or content types, so a
 * reader has to know the type before it reaches them, and the writer applies the same test.
 * MlsMessage picks its body by wire format, while PublicMessage and AuthenticatedContent wrap a
 * FramedContent whose content type decides whether a confirmation tag follows. Readers stop at the
 * first failure and may leave the object partly filled.
 */
#include "wexa-mls/src/framing.hpp"

namespace wexa_mls {

void Sender::tls_write(tls::Writer& w) const {
    w.u8(static_cast<std::uint8_t>(type));
    if (type == SenderType::Member || type == SenderType::External) w.u32(index);
}

bool Sender::tls_read(tls::Reader& r) {
    std::uint8_t t = 0;
    if (!r.u8(t)) return false;
    if (t < 1 || t > 4) return r.fail("unknown sender type");
    type = static_cast<SenderType>(t);
    // The two new-member types carry no index, so a reused object would otherwise keep its old
    // one.
    index = 0;
    if (type == SenderType::Member || type == SenderType::External) return r.u32(index);
    return true;
}

void write_content_body(tls::Writer& w, const ContentBody& b) {
    if (const auto* app = std::get_if<ApplicationData>(&b)) {
        w.opaque(app->data);
    } else if (const auto* p = std::get_if<Proposal>(&b)) {
        tls::write(w, *p);
    } else {
        tls::write(w, std::get<Commit>(b));
    }
}

// The type comes from the caller because the body does not contain it. Each case parses into a
// local, so b keeps its old value if parsing fails.
bool read_content_body(tls::Reader& r, ContentType type, ContentBody& b) {
    switch (type) {
        case ContentType::Application: {
            ApplicationData app;
            if (!r.opaque(app.data)) return false;
            b = std::move(app);
            return true;
        }
        case ContentType::Proposal: {
            Proposal p;
            if (!tls::read(r, p)) return false;
            b = std::move(p);
            return true;
        }
        case ContentType::Commit: {
            Commit c;
            if (!tls::read(r, c)) return false;
            b = std::move(c);
            return true;
        }
    }
    return r.fail("unknown content type");
}

bool read_content_type(tls::Reader& r, ContentType& type) {
    std::uint8_t t = 0;
    if (!r.u8(t)) return false;
    // Tested before the cast, so type holds only a named enumerator on success.
    if (t < 1 || t > 3) return r.fail("unknown content type");
    type = static_cast<ContentType>(t);
    return true;
}

void FramedContent::tls_write(tls::Writer& w) const {
    w.opaque(group_id);
    w.u64(epoch);
    tls::write(w, sender);
    w.opaque(authenticated_data);
    // Derived from the variant rather than stored: a Proposal is alternative 1 and is written as
    // 2.
    w.u8(static_cast<std::uint8_t>(content_type()));
    write_content_body(w, body);
}

bool FramedContent::tls_read(tls::Reader& r) {
    // Needed only to choose the parser; afterwards the body's alternative implies it.
    ContentType type{};
    return r.opaque(group_id) && r.u64(epoch) && tls::read(r, sender) && r.opaque(authenticated_data) &&
           read_content_type(r, type) && read_content_body(r, type, body);
}

void FramedContentAuthData::write(tls::Writer& w, ContentType type) const {
    w.opaque(signature);
    if (type == ContentType::Commit) w.opaque(confirmation_tag);
}

bool FramedContentAuthData::read(tls::Reader& r, ContentType type) {
    if (!r.opaque(signature)) return false;
    // Cleared so that a reused object does not carry a commit's tag into another content type.
    confirmation_tag.clear();
    if (type == ContentType::Commit) return r.opaque(confirmation_tag);
    return true;
}

namespace {
bool read_wire_format(tls::Reader& r, WireFormat& wf) {
    std::uint16_t v = 0;
    if (!r.u16(v)) return false;
    if (v < 1 || v > 5) return r.fail("unknown wire format");
    wf = static_cast<WireFormat>(v);
    return true;
}
}  // namespace

void AuthenticatedContent::tls_write(tls::Writer& w) const {
    w.u16(static_cast<std::uint16_t>(wire_format));
    tls::write(w, content);
    auth.write(w, content.content_type());
}

bool AuthenticatedContent::tls_read(tls::Reader& r) {
    // The order is binding: auth can be read only once content has revealed its type.
    return read_wire_format(r, wire_format) && tls::read(r, content) && auth.read(r, content.content_type());
}

void PublicMessage::tls_write(tls::Writer& w) const {
    tls::write(w, content);
    auth.write(w, content.content_type());
    if (content.sender.type == SenderType::Member) w.opaque(membership_tag);
}

bool PublicMessage::tls_read(tls::Reader& r) {
    if (!tls::read(r, content) || !auth.read(r, content.content_type())) return false;
    membership_tag.clear();
    if (content.sender.type == SenderType::Member) return r.opaque(membership_tag);
    return true;
}

void PrivateMessage::tls_write(tls::Writer& w) const {
    w.opaque(group_id);
    w.u64(epoch);
    w.u8(static_cast<std::uint8_t>(content_type));
    w.opaque(authenticated_data);
    w.opaque(encrypted_sender_data);
    w.opaque(ciphertext);
}

bool PrivateMessage::tls_read(tls::Reader& r) {
    return r.opaque(group_id) && r.u64(epoch) && read_content_type(r, content_type) &&
           r.opaque(authenticated_data) && r.opaque(encrypted_sender_data) && r.opaque(ciphertext);
}

void MlsMessage::tls_write(tls::Writer& w) const {
    w.u16(version);
    w.u16(static_cast<std::uint16_t>(wire_format()));
    std::visit([&](const auto& m) { tls::write(w, m); }, body);
}

namespace {
template <class T>
bool read_body(tls::Reader& r, MlsMessage& m) {
    // Parses into a fresh value, so m.body changes only on success.
    T v{};
    if (!tls::read(r, v)) return false;
    m.body = std::move(v);
    return true;
}
}  // namespace

bool MlsMessage::tls_read(tls::Reader& r) {
    WireFormat wf{};
    if (!r.u16(version)) return false;
    // Checked first, since the rest of the layout is known only for this version.
    if (version != kMls10) return r.fail("unsupported protocol version");
    if (!read_wire_format(r, wf)) return false;
    switch (wf) {
        case WireFormat::PublicMessage:
            return read_body<PublicMessage>(r, *this);
        case WireFormat::PrivateMessage:
            return read_body<PrivateMessage>(r, *this);
        case WireFormat::Welcome:
            return read_body<Welcome>(r, *this);
        case WireFormat::GroupInfo:
            return read_body<GroupInfo>(r, *this);
        case WireFormat::KeyPackage:
            return read_body<KeyPackage>(r, *this);
    }
    // read_wire_format has already limited wf to the five cases, so this just ends the function.
    return r.fail("unknown wire format");
}

// Builds the bytes a content signature covers. The wire format is among them, so a signature made
// for a private message does not verify for a public one. The context is appended raw, without a
// length of its own.
Bytes framed_content_tbs(WireFormat wf, const FramedContent& content, ByteView context) {
    tls::Writer w;
    w.u16(kMls10);
    w.u16(static_cast<std::uint16_t>(wf));
    tls::write(w, content);
    if (content.sender.type == SenderType::Member || content.sender.type == SenderType::NewMemberCommit)
        w.raw(context);
    return w.take();
}

}  // namespace wexa_mls
