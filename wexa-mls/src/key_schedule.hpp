// The epoch key schedule, transcript hashes and the exporter.
#pragma once

#include "wexa-mls/src/framing.hpp"
#include "wexa-mls/src/suite.hpp"

namespace wexa_mls {

// The secrets an epoch keeps after its key schedule ran (the joiner, welcome and epoch secrets are
// consumed on the way and not kept).
struct EpochSecrets {
    Secret sender_data_secret;
    Secret encryption_secret;
    Secret exporter_secret;
    Secret external_secret;
    Secret confirmation_key;
    Secret membership_key;
    Secret resumption_psk;
    Secret epoch_authenticator;
    Secret init_secret;  // the next epoch's
    WEXA_TLS_FIELDS(sender_data_secret, encryption_secret, exporter_secret, external_secret, confirmation_key,
                    membership_key, resumption_psk, epoch_authenticator, init_secret)
};

struct KeyScheduleResult {
    Secret joiner_secret;
    Secret welcome_secret;
    EpochSecrets epoch;
};

// From the previous epoch's init secret. An empty psk_secret means no PSKs (all zeros).
KeyScheduleResult key_schedule(const CipherSuite& suite, ByteView init_secret, ByteView commit_secret,
                               ByteView psk_secret, ByteView group_context);
// From a joiner secret, as a new member does.
KeyScheduleResult key_schedule_from_joiner(const CipherSuite& suite, ByteView joiner_secret,
                                           ByteView psk_secret, ByteView group_context);
Secret welcome_secret(const CipherSuite& suite, ByteView joiner_secret, ByteView psk_secret);
// The key and nonce that encrypt the GroupInfo of a Welcome.
struct WelcomeKey {
    Secret key;
    Secret nonce;
};
WelcomeKey welcome_key(const CipherSuite& suite, ByteView welcome_secret);

// MLS-Exporter(label, context, length); lengths above 65535 fail with Errc::Limit.
Result<Secret> export_secret(const CipherSuite& suite, ByteView exporter_secret, ByteView label,
                             ByteView context, std::size_t length);

// confirmed = Hash(interim_before || wire_format || FramedContent || signature<V>)
Bytes confirmed_transcript_hash(const CipherSuite& suite, ByteView interim_before,
                                const AuthenticatedContent& ac);
// interim = Hash(confirmed || confirmation_tag<V>)
Bytes interim_transcript_hash(const CipherSuite& suite, ByteView confirmed, ByteView confirmation_tag);

}  // namespace wexa_mls
