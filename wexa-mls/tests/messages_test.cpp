/*
 * Runs stored wire-format vectors through the decoders and encoders and checks that no byte
 * changes on the way. A table pairs each vector field with a checker, usually built by round_trip,
 * and wire adds a look at the decoded message's wire format and content type. A second test
 * damages known messages at the end and expects decoding to fail.
 */
#include <gtest/gtest.h>

#include <functional>

#include "wexa-mls/src/framing.hpp"
#include "wexa-mls/src/ratchet_tree.hpp"
#include "wexa-mls/tests/vectors.hpp"

namespace wexa_mls {
namespace {

using test::hex;

// Decodes as T and re-encodes; the bytes must come back unchanged.
template <class T>
std::function<void(const Bytes&)> round_trip(std::function<void(const T&)> check = {}) {
    // The check is captured by value because the returned function outlives this call.
    return [check](const Bytes& in) {
        auto v = decode<T>(in);
        // A failed ASSERT leaves only this lambda, so the caller's loop still runs the remaining
        // fields.
        ASSERT_TRUE(v.ok()) << v.error().text;
        // Comparing hex rather than raw bytes makes a mismatch readable in the test output.
        EXPECT_EQ(test::to_hex(encode(*v)), test::to_hex(in));
        if (check) check(*v);
    };
}

std::function<void(const MlsMessage&)> wire(WireFormat wf, std::optional<ContentType> ct = {}) {
    return [wf, ct](const MlsMessage& m) {
        EXPECT_EQ(m.wire_format(), wf);
        if (ct) {
            // std::get throws if the body is not a PublicMessage, so a content type may be passed
            // only together with WireFormat::PublicMessage.
            EXPECT_EQ(std::get<PublicMessage>(m.body).content.content_type(), *ct);
        }
    };
}

TEST(Messages, Vectors) {
    const std::vector<std::pair<std::string, std::function<void(const Bytes&)>>> fields = {
        {"mls_welcome", round_trip<MlsMessage>(wire(WireFormat::Welcome))},
        {"mls_group_info", round_trip<MlsMessage>(wire(WireFormat::GroupInfo))},
        {"mls_key_package", round_trip<MlsMessage>(wire(WireFormat::KeyPackage))},
        {"ratchet_tree",
         [](const Bytes& in) {
             // The tree has its own decode and encode members, so it cannot go through round_trip.
             auto t = RatchetTree::decode(in);
             ASSERT_TRUE(t.ok()) << t.error().text;
             EXPECT_EQ(test::to_hex(t->encode()), test::to_hex(in));
         }},
        {"group_secrets", round_trip<GroupSecrets>()},
        {"add_proposal", round_trip<Add>()},
        {"update_proposal", round_trip<Update>()},
        {"remove_proposal", round_trip<Remove>()},
        {"pre_shared_key_proposal", round_trip<PreSharedKey>()},
        {"re_init_proposal", round_trip<ReInit>()},
        {"external_init_proposal", round_trip<ExternalInit>()},
        {"group_context_extensions_proposal", round_trip<GroupContextExtensions>()},
        {"commit", round_trip<Commit>()},
        {"public_message_application",
         round_trip<MlsMessage>(wire(WireFormat::PublicMessage, ContentType::Application))},
        {"public_message_proposal",
         round_trip<MlsMessage>(wire(WireFormat::PublicMessage, ContentType::Proposal))},
        {"public_message_commit",
         round_trip<MlsMessage>(wire(WireFormat::PublicMessage, ContentType::Commit))},
        {"private_message", round_trip<MlsMessage>(wire(WireFormat::PrivateMessage))},
    };
    auto cases = test::load_vectors("messages.json");
    ASSERT_FALSE(cases.empty());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        for (const auto& [name, run] : fields) {
            SCOPED_TRACE(name);
            run(hex(cases[i].at(name)));
        }
    }
}

TEST(Messages, TruncatedOrExtendedMessagesAreRefused) {
    auto cases = test::load_vectors("messages.json");
    for (const char* name :
         {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_commit", "private_message"}) {
        SCOPED_TRACE(name);
        Bytes in = hex(cases[0].at(name));
        Bytes longer = in;
        longer.push_back(0);
        EXPECT_EQ(decode<MlsMessage>(longer).error().text, "trailing bytes");
        // The step grows with the message so that at most 64 prefixes are tried: 640 bytes give a
        // step of 11 and 59 cuts, from 0 to 638. The empty input is the first one.
        for (std::size_t cut = 0; cut < in.size(); cut += 1 + in.size() / 64)
            EXPECT_FALSE(decode<MlsMessage>(ByteView(in).first(cut)).ok()) << cut;
    }
}

}  // namespace
}  // namespace wexa_mls
