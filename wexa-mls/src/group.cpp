/*
 * Runs one member's view of an MLS group through its epochs. create or join yields the first
 * Group; commit and receive leave the epoch of the object they are called on alone and hand back a
 * successor. Both sides of a commit run apply_proposals and next_epoch, so they arrive at the same
 * tree, context and secrets. Node keys, Update keys and proposals may sit undecoded in cold_, and
 * load_cold has to run before they are used. Received messages spend their key in the secret tree
 * only after the signature has verified.
 */
#include "wexa-mls/src/group.hpp"

#include <algorithm>
#include <set>

#include "wexa-crypto/src/random.hpp"

namespace wexa_mls {

namespace tm = tree_math;

namespace {

Bytes proposal_ref(const CipherSuite& suite, const AuthenticatedContent& ac) {
    return suite.ref_hash("MLS 1.0 Proposal Reference", encode(ac));
}

// The encoded GroupInfo with the ratchet-tree extension, signed. The tree is large, so everything is
// written once into one buffer: the signature's label, the signed part in place, then the signature
// after it with the label dropped.
Result<Bytes> group_info_with_tree(const CipherSuite& cs, const GroupContext& context,
                                   const RatchetTree& tree, const Bytes& confirmation_tag, LeafIndex signer,
                                   ByteView signature_private_key) {
    tls::Writer w;
    w.reserve(tree.encoded_size_hint() + 1024);
    CipherSuite::write_sign_label(w, "GroupInfoTBS");
    const std::size_t tbs_header = w.bytes().size();
    w.vec([&](tls::Writer& tbs) {
        tls::write(tbs, context);
        tbs.vec([&](tls::Writer& extensions) {
            extensions.u16(extension_type::kRatchetTree);
            extensions.vec([&](tls::Writer& data) { tree.encode_into(data); });
        });
        tbs.opaque(confirmation_tag);
        tbs.u32(signer);
    });
    WEXA_TRY(Bytes signature, cs.sign_prepared(signature_private_key, w.bytes()));
    Bytes out = w.take();
    // The signature covers label, length and body together, but a GroupInfo begins at the body.
    // The reader finds how many bytes the variable-length size took: for a body of 20000 bytes it
    // is 4, so the first tbs_header + 4 bytes are erased.
    tls::Reader header(ByteView(out).subspan(tbs_header));
    std::size_t tbs_size = 0;
    if (!header.varint(tbs_size)) return fail(Errc::Invalid, "group info: encoding");
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(tbs_header + header.position()));
    tls::Writer gi(std::move(out));
    gi.opaque(signature);
    return gi.take();
}

// Proposals of a commit after resolving references, with who proposed each.
struct ResolvedProposal {
    Proposal proposal;
    LeafIndex sender;
};

// added lists the new leaf indexes in the order of the Adds, which commit relies on to pair them
// with its key packages. needs_path starts true for an empty list and is set by an Update or
// Remove, so Adds alone may go without a path.
struct Applied {
    RatchetTree tree;
    std::vector<LeafIndex> added;
    bool self_removed = false;
    bool needs_path = false;
};

// Validates the list for a commit by `committer` and applies it in the required order.
Result<Applied> apply_proposals(const CipherSuite& suite, const RatchetTree& before, const GroupContext& ctx,
                                LeafIndex committer, LeafIndex self,
                                const std::vector<ResolvedProposal>& list, std::uint64_t now) {
    Applied out{before, {}, false, list.empty()};
    // Leaves already updated or removed. An Update from leaf 3 together with a Remove of leaf 3 is
    // refused here.
    std::set<LeafIndex> touched;
    // Starts with the signature keys of the current leaves. Removes take keys out before Adds put
    // theirs in, so removing a member and adding it again in one commit passes.
    std::set<Bytes> sig_keys;
    for (LeafIndex i = 0; i < before.leaf_count(); ++i)
        if (const LeafNode* l = before.leaf(i)) sig_keys.insert(l->signature_key);

    // This pass changes no tree and looks leaves up in the tree before the commit, so list order
    // does not affect what a proposal refers to.
    for (const auto& rp : list) {
        if (const auto* u = std::get_if<Update>(&rp.proposal.body)) {
            if (rp.sender == committer) return fail(Errc::Invalid, "commit: update from the committer");
            if (!touched.insert(rp.sender).second) return fail(Errc::Invalid, "commit: leaf changed twice");
            const LeafNode* old = before.leaf(rp.sender);
            if (!old) return fail(Errc::Invalid, "commit: update of a blank leaf");
            WEXA_TRY_VOID(validate_leaf_node(
                suite, u->leaf_node, LeafContext{LeafNodeSource::Update, ctx.group_id, rp.sender, {}}));
            // Keeping the key would defeat the Update, as a holder of the old private key could go
            // on decrypting for this leaf.
            if (u->leaf_node.encryption_key == old->encryption_key)
                return fail(Errc::Invalid, "commit: update keeps the encryption key");
            out.needs_path = true;
        } else if (const auto* r = std::get_if<Remove>(&rp.proposal.body)) {
            if (r->removed == committer) return fail(Errc::Invalid, "commit: committer removes itself");
            if (!before.leaf(r->removed)) return fail(Errc::Invalid, "commit: remove of a blank leaf");
            if (!touched.insert(r->removed).second) return fail(Errc::Invalid, "commit: leaf changed twice");
            out.needs_path = true;
        } else if (std::holds_alternative<Add>(rp.proposal.body)) {
            // checked below, once removals are known
        } else {
            return fail(Errc::Invalid, "commit: unsupported proposal type");
        }
    }
    // Updates are applied first, then Removes, then Adds, whatever the list order. Members have to
    // agree on this, because leaf positions and the tree hash follow from it.
    for (const auto& rp : list)
        if (const auto* u = std::get_if<Update>(&rp.proposal.body))
            out.tree.update_leaf(rp.sender, u->leaf_node);
    for (const auto& rp : list)
        if (const auto* r = std::get_if<Remove>(&rp.proposal.body)) {
            if (r->removed == self) out.self_removed = true;
            sig_keys.erase(before.leaf(r->removed)->signature_key);
            out.tree.blank_leaf_and_path(r->removed);
        }
    out.tree.truncate();
    for (const auto& rp : list)
        if (const auto* a = std::get_if<Add>(&rp.proposal.body)) {
            const KeyPackage& kp = a->key_package;
            WEXA_TRY_VOID(validate_key_package(kp, ctx.cipher_suite, now));
            // Also catches two Adds with the same signature key in one commit.
            if (!sig_keys.insert(kp.leaf_node.signature_key).second)
                return fail(Errc::Invalid, "commit: added member already in the group");
            out.added.push_back(out.tree.add_leaf(kp.leaf_node));
            // A newcomer could not read a wider tree.
            if (out.tree.node_count() > kMaxNodes)
                return fail(Errc::Limit, "commit: more members than a group may have");
        }
    return out;
}

// Pairs each private key with the public key now in the tree. prune_keys compares the two later,
// so the tree passed in must already contain the new path.
std::vector<OwnNodeKey> keys_for(const RatchetTree& tree, const NodeKeys& keys) {
    std::vector<OwnNodeKey> out;
    for (const auto& [node, secret] : keys)
        out.push_back(OwnNodeKey{node, tree.encryption_key(node), secret});
    return out;
}

}  // namespace

// Decodes into locals first, so an error leaves cold_ and the fields as they were. Methods that
// append to these fields must call this beforehand, since a later load would replace what they
// appended. An empty cold_ means the fields are already decoded.
Status Group::load_cold() const {
    if (cold_.empty()) return {};
    std::vector<OwnNodeKey> keys, update_keys;
    std::vector<CachedProposal> proposals;
    tls::Reader r(cold_);
    if (!tls::read(r, keys) || !tls::read(r, update_keys) || !tls::read(r, proposals))
        return fail(Errc::Storage, "group state: " + r.error());
    if (!r.empty()) return fail(Errc::Storage, "group state: trailing bytes");
    keys_ = std::move(keys);
    update_keys_ = std::move(update_keys);
    proposals_ = std::move(proposals);
    cold_ = Secret();
    return {};
}

// Keeps a key only while its node exists, is filled and still shows the matching public key. The
// range test comes first because the others look the node up: after a shrink from 7 nodes to 3, a
// key for node 5 is dropped there.
void Group::prune_keys() {
    std::erase_if(keys_, [&](const OwnNodeKey& k) {
        const RatchetTree& t = tree_.get();
        return k.node >= t.node_count() || t.blank(k.node) || t.encryption_key(k.node) != k.public_key;
    });
}

// Starts a group of one at epoch 0 with the creator at leaf 0. The keys and source in the caller's
// leaf are overwritten and the suite is added to its capabilities if absent, all before signing,
// since the signature covers them.
Result<Group> Group::create(const CipherSuite& suite, Bytes group_id, LeafNode leaf,
                            const SignatureKeyPair& signer) {
    if (group_id.empty() || group_id.size() > 255) return fail(Errc::Invalid, "group id length");
    HpkeKeyPair enc = suite.generate_key_pair();
    if (enc.public_key.empty()) return fail(Errc::Crypto, "key generation failed");
    leaf.encryption_key = enc.public_key;
    leaf.signature_key = signer.public_key;
    leaf.source = LeafNodeSource::KeyPackage;
    auto& cs = leaf.capabilities.cipher_suites;
    if (std::find(cs.begin(), cs.end(), suite.id()) == cs.end()) cs.push_back(suite.id());
    WEXA_TRY_VOID(sign_leaf_node(suite, leaf, signer.private_key, {}, 0));

    Group g;
    g.tree_ = RatchetTree(std::move(leaf));
    g.context_ = GroupContext{kMls10, suite.id(), std::move(group_id), 0, g.tree().tree_hash(suite), {}, {}};
    // There is no earlier epoch to supply an init secret, so a random one starts the chain.
    Secret init = wexa_crypto::random_secret(suite.hash_size());
    KeyScheduleResult ks = key_schedule(suite, init, {}, {}, g.context_bytes());
    g.secrets_ = std::move(ks.epoch);
    // The confirmed transcript hash is still empty, so the tag is a MAC over empty input. The
    // first commit's transcript is chained to the interim hash made from it.
    Bytes tag = suite.mac(g.secrets_.confirmation_key, {});
    g.interim_transcript_hash_ = interim_transcript_hash(suite, {}, tag);
    g.secret_tree_ = SecretTree(suite, g.secrets_.encryption_secret, 1);
    g.own_leaf_ = 0;
    g.keys_.push_back(OwnNodeKey{0, enc.public_key, std::move(enc.private_key)});
    return g;
}

// Derives the successor without changing this object, so a caller can drop it if the confirmation
// tag turns out wrong. The interim hash is left unset because it needs that tag; commit and
// receive fill it in. Cached proposals and Update keys are not carried over.
Result<Group> Group::next_epoch(const CipherSuite& suite, RatchetTree tree, ByteView commit_secret,
                                const AuthenticatedContent& ac, std::vector<OwnNodeKey> keys) const {
    Group n;
    n.context_ = context_;
    n.context_.epoch = context_.epoch + 1;
    // Both hashes must be in the context before key_schedule runs, because context_bytes feeds
    // them into the derivation.
    n.context_.tree_hash = tree.tree_hash(suite);
    n.context_.confirmed_transcript_hash = confirmed_transcript_hash(suite, interim_transcript_hash_, ac);
    n.tree_ = std::move(tree);
    KeyScheduleResult ks = key_schedule(suite, secrets_.init_secret, commit_secret, {}, n.context_bytes());
    n.secrets_ = std::move(ks.epoch);
    n.secret_tree_ = SecretTree(suite, n.secrets_.encryption_secret, n.tree().leaf_count());
    n.own_leaf_ = own_leaf_;
    n.keys_ = std::move(keys);
    n.prune_keys();
    n.active_ = true;
    return n;
}

// Each step feeds the next: proposals and the new path settle the tree, the tree's hash enters the
// context the path is encrypted under, the content is signed, the next epoch is derived, the tag
// is added, and only then is the message encrypted. The successor is returned, so the caller
// chooses when to switch to it.
Result<CommitOutput> Group::commit(const SignatureKeyPair& signer, const std::vector<KeyPackage>& adds,
                                   const std::vector<LeafIndex>& removes, std::uint64_t now,
                                   const GroupConfig& config) {
    if (!active_) return fail(Errc::State, "group is inactive");
    WEXA_TRY(CipherSuite cs, suite());
    WEXA_TRY_VOID(load_cold());

    // Stored Updates of other members go in by reference; Adds and Removes only by value from us.
    std::vector<ProposalOrRef> refs;
    // refs goes on the wire and list is applied here. They are filled in step, so receivers
    // resolving refs in order get the same list.
    std::vector<ResolvedProposal> list;
    // Updates from leaves being removed are left out, because apply_proposals refuses two changes
    // to one leaf. A leaf named twice in removes still reaches it and fails.
    std::set<LeafIndex> removed(removes.begin(), removes.end());
    for (const auto& cp : proposals_)
        if (std::holds_alternative<Update>(cp.proposal.body) && cp.sender != own_leaf_ &&
            !removed.count(cp.sender)) {
            refs.push_back(ProposalOrRef{cp.ref});
            list.push_back({cp.proposal, cp.sender});
        }
    for (LeafIndex r : removes) {
        Proposal p{Remove{r}};
        refs.push_back(ProposalOrRef{p});
        list.push_back({p, own_leaf_});
    }
    for (const auto& kp : adds) {
        Proposal p{Add{kp}};
        refs.push_back(ProposalOrRef{p});
        list.push_back({p, own_leaf_});
    }
    if (!tree_.ok()) return fail(Errc::Storage, "group state: tree unreadable");
    WEXA_TRY(Applied applied, apply_proposals(cs, tree(), context_, own_leaf_, own_leaf_, list, now));

    const LeafNode* own = tree().leaf(own_leaf_);
    if (!own) return fail(Errc::Storage, "group state: own leaf missing");
    LeafNode leaf = *own;
    WEXA_TRY(NewPath path,
             apply_new_path(cs, applied.tree, own_leaf_, leaf, signer.private_key, context_.group_id));
    // Path secrets are bound to the coming epoch: at epoch 7 this context says 8 and holds the new
    // tree hash. The transcript hash stays the old one, since the new one covers the commit that
    // contains this path.
    GroupContext provisional = context_;
    provisional.epoch += 1;
    provisional.tree_hash = applied.tree.tree_hash(cs);
    WEXA_TRY(UpdatePath up,
             encrypt_path(cs, applied.tree, own_leaf_, path, encode(provisional), applied.added));

    FramedContent fc{context_.group_id,
                     context_.epoch,
                     Sender{SenderType::Member, own_leaf_},
                     {},
                     Commit{std::move(refs), std::move(up)}};
    WEXA_TRY(AuthenticatedContent ac, sign_content(cs, WireFormat::PrivateMessage, std::move(fc),
                                                   context_bytes(), signer.private_key));

    // Fresh path keys replace those held for the same nodes; next_epoch prunes others that went
    // stale.
    std::vector<OwnNodeKey> keys = keys_;
    for (auto& k : keys_for(applied.tree, path.keys)) {
        std::erase_if(keys, [&](const OwnNodeKey& o) { return o.node == k.node; });
        keys.push_back(std::move(k));
    }
    // The key schedule needs the joiner secret for the Welcome, so run it here rather than in next_epoch.
    WEXA_TRY(Group next, next_epoch(cs, std::move(applied.tree), path.commit_secret, ac, std::move(keys)));
    // The tag is a MAC under the new epoch's key over a hash that covers this commit, so it has to
    // wait for next_epoch. It must be set before encryption, which sends it, and before the
    // interim hash, which includes it.
    ac.auth.confirmation_tag =
        cs.mac(next.secrets_.confirmation_key, next.context_.confirmed_transcript_hash);
    next.interim_transcript_hash_ =
        interim_transcript_hash(cs, next.context_.confirmed_transcript_hash, ac.auth.confirmation_tag);

    WEXA_TRY(PrivateMessage pm,
             encrypt_private(cs, ac, secret_tree_, secrets_.sender_data_secret, config.padding));
    CommitOutput out{MlsMessage{kMls10, std::move(pm)}, std::nullopt, {}};

    if (!applied.added.empty()) {
        // Repeats the derivation in next_epoch with the same inputs, because that one keeps only
        // the epoch secrets while the Welcome needs the joiner and welcome secrets.
        KeyScheduleResult ks =
            key_schedule(cs, secrets_.init_secret, path.commit_secret, {}, next.context_bytes());
        WEXA_TRY(Bytes gi_bytes,
                 group_info_with_tree(cs, next.context_, next.tree(), ac.auth.confirmation_tag, own_leaf_,
                                      signer.private_key));
        WelcomeKey wk = welcome_key(cs, ks.welcome_secret);
        Welcome w;
        w.cipher_suite = cs.id();
        // Sealed before the loop because this ciphertext is the context for each newcomer's
        // encrypted secrets, tying them to this group info.
        WEXA_TRY(w.encrypted_group_info, cs.seal(wk.key, wk.nonce, {}, gi_bytes));
        for (std::size_t i = 0; i < applied.added.size(); ++i) {
            const KeyPackage& kp = adds[i];
            // From their common ancestor up, newcomer and committer share the path, so that node's
            // secret is enough. With the committer at leaf 0, a newcomer at leaf 1 gets the secret
            // of node 1, and one at leaf 2 that of node 3.
            NodeIndex lca = tm::common_ancestor(tm::leaf_node(applied.added[i]), tm::leaf_node(own_leaf_));
            auto at = std::find(path.nodes.begin(), path.nodes.end(), lca);
            GroupSecrets gs{Bytes(ks.joiner_secret.begin(), ks.joiner_secret.end()), std::nullopt, {}};
            if (at != path.nodes.end()) {
                const Secret& ps = path.path_secrets[static_cast<std::size_t>(at - path.nodes.begin())];
                gs.path_secret = PathSecret{Bytes(ps.begin(), ps.end())};
            }
            Bytes plain = encode(gs);
            auto ct = cs.encrypt_with_label(kp.init_key, "Welcome", w.encrypted_group_info, plain);
            // Wiped before the result is examined, so a failed encryption leaves no secrets in
            // these buffers.
            wexa_crypto::wipe(plain);
            wexa_crypto::wipe(gs.joiner_secret);
            if (gs.path_secret) wexa_crypto::wipe(gs.path_secret->path_secret);
            if (!ct.ok()) return wexa_base::fail(ct.error());
            w.secrets.push_back(EncryptedGroupSecrets{key_package_ref(cs, kp), std::move(ct).value()});
        }
        out.welcome = MlsMessage{kMls10, std::move(w)};
    }
    out.successor = std::move(next);
    return out;
}

std::vector<Bytes> Group::welcome_recipients(const Welcome& welcome) {
    std::vector<Bytes> out;
    for (const auto& s : welcome.secrets) out.push_back(s.new_member);
    return out;
}

// Works in two stages: the init key opens the entry addressed to this key package, and the joiner
// secret inside yields the key for the group info that all newcomers share. The tree, signature
// and confirmation tag are left for join to check.
Result<OpenedWelcome> open_welcome(const Welcome& welcome, const KeyPackage& kp, ByteView init_private_key) {
    if (welcome.cipher_suite != kp.cipher_suite) return fail_suite(welcome.cipher_suite);
    WEXA_TRY(CipherSuite cs, CipherSuite::get(welcome.cipher_suite));
    Bytes ref = key_package_ref(cs, kp);
    const EncryptedGroupSecrets* mine = nullptr;
    for (const auto& s : welcome.secrets)
        if (s.new_member == ref) mine = &s;
    if (!mine) return fail(Errc::Invalid, "welcome: not addressed to this key package");

    WEXA_TRY(Secret gs_bytes, cs.decrypt_with_label(init_private_key, "Welcome", welcome.encrypted_group_info,
                                                    mine->encrypted_group_secrets.kem_output,
                                                    mine->encrypted_group_secrets.ciphertext));
    OpenedWelcome out;
    WEXA_TRY(out.secrets, decode<GroupSecrets>(gs_bytes));
    // A pre-shared key would enter the key schedule, and the derivation below uses none.
    if (!out.secrets.psks.empty()) return fail(Errc::Invalid, "welcome: pre-shared keys are not supported");

    WelcomeKey wk = welcome_key(cs, welcome_secret(cs, out.secrets.joiner_secret, {}));
    auto gi_bytes = cs.open(wk.key, wk.nonce, {}, welcome.encrypted_group_info);
    if (!gi_bytes.ok()) return fail(Errc::Crypto, "welcome: group info decryption failed");
    WEXA_TRY(out.group_info, decode<GroupInfo>(*gi_bytes));
    const GroupContext& gc = out.group_info.group_context;
    if (gc.cipher_suite != cs.id()) return fail_suite(gc.cipher_suite);
    if (gc.version != kMls10) return fail(Errc::Invalid, "welcome: protocol version");
    if (gc.group_id.empty()) return fail(Errc::Invalid, "welcome: empty group id");
    return out;
}

// The checks build on each other: the tree hash ties the tree to the group context, the signer's
// leaf in that tree verifies the group info, and the confirmation tag shows that the derived
// secrets match the committer's. A Group is returned only after all of them.
Result<Group> Group::join(const Welcome& welcome, const KeyPackageBundle& bundle) {
    const KeyPackage& kp = bundle.key_package;
    WEXA_TRY(OpenedWelcome opened, open_welcome(welcome, kp, bundle.init_private_key));
    WEXA_TRY(CipherSuite cs, CipherSuite::get(welcome.cipher_suite));
    GroupSecrets& gs = opened.secrets;
    GroupInfo& gi = opened.group_info;
    Secret joiner(gs.joiner_secret);
    wexa_crypto::wipe(gs.joiner_secret);

    const Extension* te = find_extension(gi.extensions, extension_type::kRatchetTree);
    if (!te) return fail(Errc::Invalid, "welcome: no ratchet tree");
    WEXA_TRY(RatchetTree tree, RatchetTree::decode(te->data));
    if (tree.tree_hash(cs) != gi.group_context.tree_hash) return fail(Errc::Invalid, "welcome: tree hash");
    WEXA_TRY_VOID(tree.validate(cs, gi.group_context.group_id));
    const LeafNode* signer = tree.leaf(gi.signer);
    if (gi.signer >= tree.leaf_count() || !signer)
        return fail(Errc::Invalid, "welcome: signer leaf is blank");
    if (!cs.verify_with_label(signer->signature_key, "GroupInfoTBS", gi.to_be_signed(), gi.signature))
        return fail(Errc::Invalid, "welcome: group info signature");

    std::optional<LeafIndex> own;
    // The Welcome does not name our leaf, so it is found by comparing whole leaf nodes with our
    // key package's.
    for (LeafIndex i = 0; i < tree.leaf_count(); ++i)
        if (tree.leaf(i) && *tree.leaf(i) == kp.leaf_node) own = i;
    if (!own) return fail(Errc::Invalid, "welcome: own leaf not in the tree");

    Group g;
    g.context_ = gi.group_context;
    KeyScheduleResult ks = key_schedule_from_joiner(cs, joiner, {}, g.context_bytes());
    if (!cs.verify_mac(ks.epoch.confirmation_key, g.context_.confirmed_transcript_hash, gi.confirmation_tag))
        return fail(Errc::Invalid, "welcome: confirmation tag");
    g.interim_transcript_hash_ =
        interim_transcript_hash(cs, g.context_.confirmed_transcript_hash, gi.confirmation_tag);
    g.secrets_ = std::move(ks.epoch);
    g.own_leaf_ = *own;
    g.welcomer_ = gi.signer;
    g.keys_.push_back(
        OwnNodeKey{tm::leaf_node(*own), kp.leaf_node.encryption_key, bundle.encryption_private_key});
    // Without a path secret the group starts with the leaf key alone. Otherwise the secret belongs
    // to the common ancestor with the signer, the node commit picked, and the keys above follow
    // from it.
    if (gs.path_secret) {
        NodeIndex lca = tm::common_ancestor(tm::leaf_node(*own), tm::leaf_node(gi.signer));
        WEXA_TRY(NodeKeys nk, keys_from_path_secret(cs, tree, gi.signer, lca, gs.path_secret->path_secret));
        wexa_crypto::wipe(gs.path_secret->path_secret);
        for (auto& k : keys_for(tree, nk)) g.keys_.push_back(std::move(k));
    }
    g.tree_ = std::move(tree);
    g.secret_tree_ = SecretTree(cs, g.secrets_.encryption_secret, g.tree().leaf_count());
    return g;
}

// Sends a proposal and caches it under its reference. Caching has to happen here, because receive
// refuses our own messages when they come back, yet another member's commit may refer to this one.
Result<MlsMessage> Group::propose(const SignatureKeyPair& signer, Proposal proposal,
                                  const GroupConfig& config) {
    if (!active_) return fail(Errc::State, "group is inactive");
    WEXA_TRY(CipherSuite cs, suite());
    WEXA_TRY_VOID(load_cold());
    FramedContent fc{context_.group_id, context_.epoch, Sender{SenderType::Member, own_leaf_}, {}, proposal};
    WEXA_TRY(AuthenticatedContent ac, sign_content(cs, WireFormat::PrivateMessage, std::move(fc),
                                                   context_bytes(), signer.private_key));
    WEXA_TRY(PrivateMessage pm,
             encrypt_private(cs, ac, secret_tree_, secrets_.sender_data_secret, config.padding));
    proposals_.push_back(CachedProposal{proposal_ref(cs, ac), std::move(proposal), own_leaf_});
    return MlsMessage{kMls10, std::move(pm)};
}

// Offers a new leaf key without changing the tree. The old key stays in keys_, since the group
// encrypts to it until the Update is committed. Our own commit skips our Updates, so another
// member has to commit it; receive then finds the private key in update_keys_.
Result<MlsMessage> Group::propose_update(const SignatureKeyPair& signer, const GroupConfig& config) {
    if (!active_) return fail(Errc::State, "group is inactive");
    WEXA_TRY(CipherSuite cs, suite());
    WEXA_TRY_VOID(load_cold());
    HpkeKeyPair k = cs.generate_key_pair();
    if (k.public_key.empty()) return fail(Errc::Crypto, "key generation failed");
    std::optional<LeafNode> own = tree_.leaf(own_leaf_);
    if (!own) return fail(Errc::Storage, "group state: own leaf missing");
    LeafNode leaf = std::move(*own);
    leaf.encryption_key = k.public_key;
    // Set before signing, which binds an Update leaf to this group and leaf index. The parent hash
    // belongs to leaves that come from commits, so it is cleared.
    leaf.source = LeafNodeSource::Update;
    leaf.parent_hash.clear();
    WEXA_TRY_VOID(sign_leaf_node(cs, leaf, signer.private_key, context_.group_id, own_leaf_));
    WEXA_TRY(MlsMessage m, propose(signer, Proposal{Update{std::move(leaf)}}, config));
    // Recorded only once propose has succeeded, so a failed attempt leaves no unused key.
    update_keys_.push_back(
        OwnNodeKey{tm::leaf_node(own_leaf_), std::move(k.public_key), std::move(k.private_key)});
    return m;
}

// Runs without load_cold, because sending application data touches neither node keys nor
// proposals.
Result<MlsMessage> Group::encrypt_application(const SignatureKeyPair& signer, ByteView plaintext,
                                              const GroupConfig& config) {
    if (!active_) return fail(Errc::State, "group is inactive");
    WEXA_TRY(CipherSuite cs, suite());
    FramedContent fc{context_.group_id,
                     context_.epoch,
                     Sender{SenderType::Member, own_leaf_},
                     {},
                     ApplicationData{Bytes(plaintext.begin(), plaintext.end())}};
    WEXA_TRY(AuthenticatedContent ac, sign_content(cs, WireFormat::PrivateMessage, std::move(fc),
                                                   context_bytes(), signer.private_key));
    WEXA_TRY(PrivateMessage pm,
             encrypt_private(cs, ac, secret_tree_, secrets_.sender_data_secret, config.padding));
    // Clears the copy made for framing; the caller's buffer is untouched.
    wexa_crypto::wipe(std::get<ApplicationData>(ac.content.body).data);
    return MlsMessage{kMls10, std::move(pm)};
}

// Returns application data, caches a proposal or turns a commit into a successor. Decryption gives
// back a step instead of advancing secret_tree_, so a message rejected before apply does not use
// up its key. The sender's leaf is taken from the tree as it was before any commit is applied.
Result<Received> Group::receive(const PrivateMessage& pm, const GroupConfig& config, std::uint64_t now) {
    if (!active_) return fail(Errc::State, "group is inactive");
    if (pm.group_id != context_.group_id) return fail(Errc::Invalid, "message for another group");
    if (pm.epoch != context_.epoch) return fail(Errc::State, "message from another epoch");
    WEXA_TRY(CipherSuite cs, suite());
    WEXA_TRY(SenderData sd, open_sender_data(cs, pm, secrets_.sender_data_secret));
    // Nothing is lost by refusing these: propose cached our proposal and commit returned our
    // successor at sending time.
    if (sd.leaf_index == own_leaf_) return fail(Errc::State, "own message echoed back");
    WEXA_TRY(DecryptedMessage d, decrypt_private(cs, pm, secret_tree_, sd, config.limits));
    LeafIndex sender = d.content.content.sender.index;
    std::optional<LeafNode> leaf = tree_.leaf(sender);
    if (!leaf) return fail(Errc::Invalid, "sender leaf is blank");
    Bytes ctx = context_bytes();
    if (!verify_content_signature(cs, d.content, ctx, leaf->signature_key))
        return fail(Errc::Invalid, "message signature");
    LeafNode sender_leaf = std::move(*leaf);

    if (auto* app = std::get_if<ApplicationData>(&d.content.content.body)) {
        secret_tree_.apply(std::move(d.step));
        return Received{Application{std::move(sender_leaf), std::move(app->data)}};
    }
    WEXA_TRY_VOID(load_cold());
    if (auto* p = std::get_if<Proposal>(&d.content.content.body)) {
        // Only proposals that change the proposer's own leaf are ever committed by this member; others
        // are kept so that commits referring to them can be processed.
        switch (p->type()) {
            case ProposalType::Add:
            case ProposalType::Update:
            case ProposalType::Remove:
                break;
            default:
                return fail(Errc::Invalid, "unsupported proposal type");
        }
        // Validated on arrival as well, since our next commit would pick up a bad cached Update
        // and fail on it.
        if (const auto* u = std::get_if<Update>(&p->body))
            WEXA_TRY_VOID(validate_leaf_node(
                cs, u->leaf_node, LeafContext{LeafNodeSource::Update, context_.group_id, sender, {}}));
        secret_tree_.apply(std::move(d.step));
        proposals_.push_back(CachedProposal{proposal_ref(cs, d.content), *p, sender});
        return Received{ProposalStored{std::move(sender_leaf)}};
    }

    const Commit& commit = std::get<Commit>(d.content.content.body);
    std::vector<ResolvedProposal> list;
    for (const auto& por : commit.proposals) {
        if (const auto* p = std::get_if<Proposal>(&por.body)) {
            // By value it would be the committer's own, and the committer's leaf is replaced
            // through the path instead.
            if (p->type() == ProposalType::Update) return fail(Errc::Invalid, "commit: update by value");
            list.push_back({*p, sender});
            continue;
        }
        const Bytes& ref = std::get<Bytes>(por.body);
        // A commit that overtakes its proposal fails here with its key unspent, so it can be
        // received again once the proposal is cached.
        auto it = std::find_if(proposals_.begin(), proposals_.end(),
                               [&](const CachedProposal& c) { return c.ref == ref; });
        if (it == proposals_.end()) return fail(Errc::Invalid, "commit: unknown proposal reference");
        list.push_back({it->proposal, it->sender});
    }
    if (!tree_.ok()) return fail(Errc::Storage, "group state: tree unreadable");
    WEXA_TRY(Applied applied, apply_proposals(cs, tree(), context_, sender, own_leaf_, list, now));
    if (applied.needs_path && !commit.path) return fail(Errc::Invalid, "commit: path required");

    // Keeps its initial value if the commit has no path, as one with only Adds may.
    Secret commit_secret(cs.hash_size());
    std::vector<OwnNodeKey> keys = keys_;
    // Our own Update may have been committed: its leaf key is ours from now on.
    if (const LeafNode* mine = applied.tree.leaf(own_leaf_))
        for (const auto& k : update_keys_)
            if (k.public_key == mine->encryption_key) keys.push_back(k);
    if (commit.path) {
        WEXA_TRY_VOID(validate_leaf_node(cs, commit.path->leaf_node,
                                         LeafContext{LeafNodeSource::Commit, context_.group_id, sender, {}}));
        // Must precede the tree hash and key filter below, which both need the sender's new public
        // keys in the tree.
        WEXA_TRY_VOID(merge_path(cs, applied.tree, sender, *commit.path));
        if (!applied.self_removed) {
            GroupContext provisional = context_;
            provisional.epoch += 1;
            provisional.tree_hash = applied.tree.tree_hash(cs);
            NodeKeys own;
            // Offers only keys that match the merged tree. If our Update was committed, keys holds
            // an old and a new entry for our leaf, and this comparison selects the new one.
            for (const auto& k : keys)
                if (k.node < applied.tree.node_count() && !applied.tree.blank(k.node) &&
                    applied.tree.encryption_key(k.node) == k.public_key)
                    own.emplace(k.node, k.private_key);
            WEXA_TRY(ReceivedPath rp, decrypt_path(cs, applied.tree, sender, own_leaf_, *commit.path, own,
                                                   encode(provisional), applied.added));
            commit_secret = std::move(rp.commit_secret);
            for (auto& k : keys_for(applied.tree, rp.keys)) {
                std::erase_if(keys, [&](const OwnNodeKey& o) { return o.node == k.node; });
                keys.push_back(std::move(k));
            }
        }
    }
    // The handshake key is spent only once the commit has passed every check, so a forged commit
    // leaves the key for the genuine one.
    if (applied.self_removed) {
        secret_tree_.apply(std::move(d.step));
        // A removed member cannot decrypt the path, so next_epoch is not run. The copy keeps this
        // epoch's number but gets the new tree, and with active_ false its operations return State
        // errors.
        Group gone = *this;
        gone.active_ = false;
        gone.tree_ = std::move(applied.tree);
        gone.keys_.clear();
        gone.proposals_.clear();
        return Received{CommitMerged{std::move(sender_leaf), std::move(gone), true}};
    }
    WEXA_TRY(Group next, next_epoch(cs, std::move(applied.tree), commit_secret, d.content, std::move(keys)));
    // A different tree, path secret or transcript would give another key or hash, so a mismatch
    // with the committer shows up here, before the step is applied.
    if (!cs.verify_mac(next.secrets_.confirmation_key, next.context_.confirmed_transcript_hash,
                       d.content.auth.confirmation_tag))
        return fail(Errc::Invalid, "commit: confirmation tag");
    next.interim_transcript_hash_ =
        interim_transcript_hash(cs, next.context_.confirmed_transcript_hash, d.content.auth.confirmation_tag);
    secret_tree_.apply(std::move(d.step));
    return Received{CommitMerged{std::move(sender_leaf), std::move(next), false}};
}

// Reduces the epoch to what receive_late needs. leaves is indexed by leaf number, so blanks keep
// an empty slot: with 4 leaves and leaf 2 blank there are still 4 entries. Of each leaf only the
// credential and signature key are filled in.
PastEpoch Group::as_past_epoch() const {
    PastEpoch p{context_.epoch, context_bytes(), secrets_.sender_data_secret, secret_tree_.whole(), {}};
    const RatchetTree& t = tree();
    p.leaves.reserve(t.leaf_count());
    for (LeafIndex i = 0; i < t.leaf_count(); ++i) {
        const LeafNode* l = t.leaf(i);
        if (!l) {
            p.leaves.emplace_back();
            continue;
        }
        LeafNode kept;
        kept.credential = l->credential;
        kept.signature_key = l->signature_key;
        p.leaves.emplace_back(std::move(kept));
    }
    return p;
}

// Opens application data that arrives after the group has moved on, from the kept record alone.
// The step goes into past once the signature has verified, so the caller has to keep the changed
// record.
Result<Application> Group::receive_late(PastEpoch& past, const CipherSuite& cs, const PrivateMessage& pm,
                                        const GroupConfig& config) {
    if (pm.epoch != past.epoch) return fail(Errc::State, "message from another epoch");
    if (pm.content_type != ContentType::Application) return fail(Errc::State, "late handshake message");
    WEXA_TRY(DecryptedMessage d,
             decrypt_private(cs, pm, past.secret_tree, past.sender_data_secret, config.limits));
    LeafIndex sender = d.content.content.sender.index;
    // The index comes from the message, so its range is tested before it is used.
    if (sender >= past.leaves.size() || !past.leaves[sender])
        return fail(Errc::Invalid, "sender leaf is blank");
    if (!verify_content_signature(cs, d.content, past.context, past.leaves[sender]->signature_key))
        return fail(Errc::Invalid, "message signature");
    past.secret_tree.apply(std::move(d.step));
    return Application{*past.leaves[sender],
                       std::move(std::get<ApplicationData>(d.content.content.body).data)};
}

// The secret belongs to this epoch, so members must be in the same epoch to export equal values.
Result<Secret> Group::exporter(ByteView label, ByteView context, std::size_t length) const {
    if (!active_) return fail(Errc::State, "group is inactive");
    WEXA_TRY(CipherSuite cs, suite());
    return export_secret(cs, secrets_.exporter_secret, label, context, length);
}

// The node keys, Update keys and proposals as stored, whether decoded or not.
void Group::write_cold(tls::Writer& w) const {
    // The kept bytes are the same three vectors in the same order as below, so an untouched group
    // is saved without decoding them.
    if (!cold_.empty()) {
        w.raw(cold_);
        return;
    }
    tls::write(w, keys_);
    tls::write(w, update_keys_);
    tls::write(w, proposals_);
}

// The field order is the format and has to match decode_state. The secret tree is not included;
// decoding takes it as a separate input.
Bytes Group::encode_state() const {
    tls::Writer w;
    std::uint8_t active = active_ ? 1 : 0;
    auto fields = std::tie(context_, tree_, interim_transcript_hash_, secrets_, own_leaf_);
    std::apply([&](const auto&... f) { (tls::write(w, f), ...); }, fields);
    write_cold(w);
    tls::write(w, active);
    return w.take();
}

Result<Group> Group::decode_state(ByteView state, ByteView secret_tree) {
    Group g;
    std::uint8_t active = 0;
    tls::Reader r(state);
    auto fields = std::tie(g.context_, g.tree_, g.interim_transcript_hash_, g.secrets_, g.own_leaf_, g.keys_,
                           g.update_keys_, g.proposals_, active);
    // Reads left to right and stops at the first field that fails.
    bool ok = std::apply([&](auto&... f) { return (tls::read(r, f) && ...); }, fields);
    if (!ok) return fail(Errc::Storage, "group state: " + r.error());
    if (!r.empty()) return fail(Errc::Storage, "group state: trailing bytes");
    if (active > 1) return fail(Errc::Storage, "group state: inconsistent");
    g.active_ = active == 1;
    WEXA_TRY(g.secret_tree_, decode<SecretTree>(secret_tree));
    return g;
}

// Writes a node count where encode_state writes the tree, so each form needs its own decoder.
Bytes Group::encode_state_without_tree() const {
    tls::Writer w;
    std::uint8_t active = active_ ? 1 : 0;
    std::uint32_t node_count = tree_.node_count();
    auto fields = std::tie(context_, node_count, interim_transcript_hash_, secrets_, own_leaf_);
    std::apply([&](const auto&... f) { (tls::write(w, f), ...); }, fields);
    write_cold(w);
    tls::write(w, active);
    return w.take();
}

// Restores a group while leaving tree nodes, keys and proposals for later. The node count must be
// one less than a power of two: 7 passes because 7 & 8 is 0, while 6 fails because 6 & 7 is 6.
Result<Group> Group::decode_state_without_tree(ByteView state, ByteView secret_tree, StoredNodes nodes) {
    Group g;
    std::uint8_t active = 0;
    std::uint32_t node_count = 0;
    tls::Reader r(state);
    auto fields = std::tie(g.context_, node_count, g.interim_transcript_hash_, g.secrets_, g.own_leaf_);
    bool ok = std::apply([&](auto&... f) { return (tls::read(r, f) && ...); }, fields);
    // The keys and proposals are only delimited here; load_cold decodes them when needed.
    const std::size_t cold_start = r.position();
    tls::Reader skipped(ByteView{});
    ok = ok && r.sub(skipped) && r.sub(skipped) && r.sub(skipped);
    // Copied before active is read, because the range ends at the reader's current position.
    if (ok) g.cold_ = Secret(r.consumed_since(cold_start));
    ok = ok && tls::read(r, active);
    if (!ok) return fail(Errc::Storage, "group state: " + r.error());
    if (!r.empty()) return fail(Errc::Storage, "group state: trailing bytes");
    // The count is a tree's width, 2^k - 1; whether every node has a record is checked when it is read.
    if (active > 1 || node_count == 0 || node_count > kMaxNodes || (node_count & (node_count + 1)) != 0)
        return fail(Errc::Storage, "group state: inconsistent");
    g.active_ = active == 1;
    g.tree_ = LazyTree::from_nodes(node_count, std::move(nodes));
    WEXA_TRY(g.secret_tree_, decode<SecretTree>(secret_tree));
    return g;
}

}  // namespace wexa_mls
