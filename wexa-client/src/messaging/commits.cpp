// Ordered MLS commits: a staged commit is merged only once the server has taken it.
#include <algorithm>

#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace {

constexpr std::size_t kMaxOwnEchoes = 64;

std::string echo_key(wexa_base::ByteView blob) {
    return wexa_proto::b64(wexa_crypto::sha256(blob));
}

}  // namespace

Status Inner::sequenced_commit(wexa_core::Conversation& group, std::string_view conversation,
                               const wexa_core::Commit& commit, std::vector<std::string> to) {
    (void)conversation;
    wexa_proto::CommitSeq seq{group.id(), commit.epoch};
    // Addressed to this device alone, the commit comes back to it; that echo is expected.
    bool alone = to.empty();
    if (alone) to.push_back(api.device_id());
    auto sent = api.send(to, commit.commit, seq);
    if (!sent) {
        WEXA_TRY_VOID(group.discard(device));
        return fail(sent.error());
    }
    if (alone) {
        rich.own_echoes.push_back(echo_key(commit.commit));
        if (rich.own_echoes.size() > kMaxOwnEchoes)
            rich.own_echoes.erase(rich.own_echoes.begin(),
                                  rich.own_echoes.end() - static_cast<std::ptrdiff_t>(kMaxOwnEchoes));
    }
    WEXA_TRY_VOID(group.confirm(device));
    return save();
}

bool Inner::take_own_echo(wexa_base::ByteView blob) {
    if (rich.own_echoes.empty()) return false;
    auto it = std::find(rich.own_echoes.begin(), rich.own_echoes.end(), echo_key(blob));
    if (it == rich.own_echoes.end()) return false;
    rich.own_echoes.erase(it);
    return true;
}

}  // namespace wexa_client
