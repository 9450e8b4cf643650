// Turning FramedContent into signed public messages and encrypted private messages, and back.
#pragma once

#include <array>

#include "wexa-mls/src/framing.hpp"
#include "wexa-mls/src/secret_tree.hpp"

namespace wexa_mls {

// Signs the content as sent in `wf`. For member senders `group_context` is the encoded GroupContext
// of the epoch. A commit's confirmation tag is filled in by the caller afterwards.
Result<AuthenticatedContent> sign_content(const CipherSuite& suite, WireFormat wf, FramedContent content,
                                          ByteView group_context, ByteView signature_private_key);
bool verify_content_signature(const CipherSuite& suite, const AuthenticatedContent& ac,
                              ByteView group_context, ByteView signature_public_key);

// Adds the membership tag for member senders. Application data is never sent in the clear.
Result<PublicMessage> to_public_message(const CipherSuite& suite, const AuthenticatedContent& ac,
                                        ByteView membership_key, ByteView group_context);
// Checks the membership tag of a member sender; the caller then checks the signature.
Result<AuthenticatedContent> from_public_message(const CipherSuite& suite, const PublicMessage& pm,
                                                 ByteView membership_key, ByteView group_context);

// Encrypts with the sender's next key, a fresh reuse guard and zero padding up to a multiple of
// `padding` bytes (0: none).
Result<PrivateMessage> encrypt_private(const CipherSuite& suite, const AuthenticatedContent& ac,
                                       SecretTree& tree, ByteView sender_data_secret, std::size_t padding);

struct DecryptedMessage {
    AuthenticatedContent content;
    // What the sender's ratchet becomes once the message is accepted.
    RatchetStep step;
};

// The decrypted sender data of a private message.
struct SenderData {
    std::uint32_t leaf_index = 0;
    std::uint32_t generation = 0;
    std::array<std::uint8_t, 4> reuse_guard{};
    WEXA_TLS_FIELDS(leaf_index, generation, reuse_guard)
};
Result<SenderData> open_sender_data(const CipherSuite& suite, const PrivateMessage& pm,
                                    ByteView sender_data_secret);

// The sender's leaf index, from the sender data alone.
Result<std::uint32_t> private_message_sender(const CipherSuite& suite, const PrivateMessage& pm,
                                             ByteView sender_data_secret);

// Decrypts without changing the tree; after the signature has been checked the caller consumes the
// key with SecretTree::consume(sender, ratchet, generation).
Result<DecryptedMessage> decrypt_private(const CipherSuite& suite, const PrivateMessage& pm,
                                         const SecretTree& tree, ByteView sender_data_secret,
                                         const RatchetLimits& limits);
// The same with the sender data already opened.
Result<DecryptedMessage> decrypt_private(const CipherSuite& suite, const PrivateMessage& pm,
                                         const SecretTree& tree, const SenderData& sd,
                                         const RatchetLimits& limits);

}  // namespace wexa_mls
