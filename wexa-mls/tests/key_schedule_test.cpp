/*
 * Replays published vectors through the key schedule, the exporter and the transcript hashes. The
 * epochs of one vector form a chain: each takes the init secret left by the one before, along with
 * its own commit secret, PSK secret and group context. The transcript test likewise goes from the
 * earlier interim hash to the confirmed hash and on to the next interim hash.
 */
#include <gtest/gtest.h>

#include "wexa-mls/src/key_schedule.hpp"
#include "wexa-mls/tests/vectors.hpp"

namespace wexa_mls {
namespace {

using test::bytes;
using test::hex;

TEST(KeySchedule, Vectors) {
    int ran = 0;
    for (const auto& c : test::load_vectors("key-schedule.json")) {
        // Vectors for suites that are not run are skipped; the count at the end keeps a skipped
        // set from passing as a success.
        if (!test::runs_suite(c)) continue;
        ++ran;
        auto suite = *CipherSuite::get(c.at("cipher_suite").get<std::uint16_t>());
        Bytes init = hex(c.at("initial_init_secret"));
        // Counts up with the loop and enters the group context, so the vector's epochs must be
        // taken in order from 0.
        std::uint64_t epoch = 0;
        for (const auto& e : c.at("epochs")) {
            SCOPED_TRACE(epoch);
            GroupContext gc{kMls10,
                            suite.id(),
                            hex(c.at("group_id")),
                            epoch,
                            hex(e.at("tree_hash")),
                            hex(e.at("confirmed_transcript_hash")),
                            {}};
            Bytes gc_bytes = encode(gc);
            // Checked before use because these bytes feed the schedule: a wrong encoding would
            // make the derived secrets differ without showing why.
            ASSERT_EQ(gc_bytes, hex(e.at("group_context")));

            KeyScheduleResult ks =
                key_schedule(suite, init, hex(e.at("commit_secret")), hex(e.at("psk_secret")), gc_bytes);
            EXPECT_EQ(bytes(ks.joiner_secret), hex(e.at("joiner_secret")));
            EXPECT_EQ(bytes(ks.welcome_secret), hex(e.at("welcome_secret")));
            const EpochSecrets& s = ks.epoch;
            // Each secret is paired with its key in the JSON, so one loop can compare them and
            // name the one that differs. The pointers refer into `ks`, which lives until the end
            // of this pass.
            const std::pair<const Secret*, const char*> outputs[] = {
                {&s.sender_data_secret, "sender_data_secret"},
                {&s.encryption_secret, "encryption_secret"},
                {&s.exporter_secret, "exporter_secret"},
                {&s.epoch_authenticator, "epoch_authenticator"},
                {&s.external_secret, "external_secret"},
                {&s.confirmation_key, "confirmation_key"},
                {&s.membership_key, "membership_key"},
                {&s.resumption_psk, "resumption_psk"},
                {&s.init_secret, "init_secret"},
            };
            for (const auto& [secret, name] : outputs) EXPECT_EQ(bytes(*secret), hex(e.at(name))) << name;

            // A joiner gets the same epoch from the joiner secret alone.
            KeyScheduleResult joined =
                key_schedule_from_joiner(suite, ks.joiner_secret, hex(e.at("psk_secret")), gc_bytes);
            EXPECT_EQ(bytes(joined.epoch.epoch_authenticator), hex(e.at("epoch_authenticator")));

            // The external key pair is derived from the epoch's external secret; the vector gives
            // its public half, so that is what is compared.
            auto external = suite.derive_key_pair(s.external_secret);
            ASSERT_TRUE(external.ok());
            EXPECT_EQ(external->public_key, hex(e.at("external_pub")));

            // The exporter label is used as the text it is written as, not hex-decoded.
            const auto& ex = e.at("exporter");
            auto out = export_secret(suite, s.exporter_secret, test::text(ex.at("label")),
                                     hex(ex.at("context")), ex.at("length").get<std::size_t>());
            ASSERT_TRUE(out.ok());
            EXPECT_EQ(bytes(*out), hex(ex.at("secret")));

            // Carries this epoch's init secret into the next pass. Without it, each epoch from the
            // second on would start from the wrong secret.
            init = bytes(s.init_secret);
            ++epoch;
        }
    }
    // Two of the suites in the file must have run.
    EXPECT_EQ(ran, 2);
}

// MLS writes the output length in a 16-bit field, so 65535 is the largest request that fits; 65536
// must give a limit error, not a length wrapped round to 0.
TEST(KeySchedule, ExporterLengthLimit) {
    auto suite = *CipherSuite::get(kSuiteXWing);
    Bytes secret(32, 1);
    auto max = export_secret(suite, secret, test::bytes(wexa_base::as_bytes("label")), {}, 65535);
    ASSERT_TRUE(max.ok());
    EXPECT_EQ(max->size(), 65535u);
    auto over = export_secret(suite, secret, test::bytes(wexa_base::as_bytes("label")), {}, 65536);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code, Errc::Limit);
}

TEST(TranscriptHashes, Vectors) {
    int ran = 0;
    for (const auto& c : test::load_vectors("transcript-hashes.json")) {
        if (!test::runs_suite(c)) continue;
        ++ran;
        auto suite = *CipherSuite::get(c.at("cipher_suite").get<std::uint16_t>());
        auto ac = decode<AuthenticatedContent>(hex(c.at("authenticated_content")));
        ASSERT_TRUE(ac.ok()) << ac.error().text;
        // The confirmation tag used below exists for commits, so another content type would make
        // the remaining checks meaningless.
        ASSERT_EQ(ac->content.content_type(), ContentType::Commit);
        Bytes confirmed = confirmed_transcript_hash(suite, hex(c.at("interim_transcript_hash_before")), *ac);
        EXPECT_EQ(confirmed, hex(c.at("confirmed_transcript_hash_after")));
        // The tag is a MAC over the new confirmed hash under the confirmation key, which links the
        // transcript to the key schedule.
        EXPECT_TRUE(suite.verify_mac(hex(c.at("confirmation_key")), confirmed, ac->auth.confirmation_tag));
        // The interim hash adds the tag to the confirmed hash and is the input for the next
        // commit's confirmed hash.
        EXPECT_EQ(interim_transcript_hash(suite, confirmed, ac->auth.confirmation_tag),
                  hex(c.at("interim_transcript_hash_after")));
    }
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace wexa_mls
