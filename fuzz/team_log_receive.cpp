// Arbitrary bytes as a team_log payload received in a team's group by a device with no server: each
// record checked, stored and chained, lines, refusals and re-signing. Nothing may crash or hang, the
// chain names only stored records, and the store keeps its limit. Records of other homes are left
// out, so no key document is ever fetched.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace {

using namespace wexa_client;
namespace tl = wexa_client::team_log;

// The seed corpus is signed with these keys.
const std::string kMe = "own@example.org/laptop";
const wexa_base::Bytes kSeed(32, 3);
// Stands for the home server: it signs the attestation in make(), and its public half goes into
// home_keys.
const wexa_base::Bytes kHomeSeed(32, 5);
const std::string kNonce = "n0";

// What one process keeps across inputs: the vault's directory, the client state under test and the
// hex id of the team whose log is fed.
struct World {
    std::filesystem::path dir;
    std::unique_ptr<Inner> in;
    std::string team;
};

// Builds a device whose attestation is signed with kHomeSeed under key id "k1". The same id and
// the matching public key go into home_keys, so the home's key is already at hand.
World make() {
    World w;
    // mkdtemp writes the final name over the X's, so the template has to be a mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-fuzz-XXXXXX").string();
    w.dir = ::mkdtemp(tmpl.data());
    auto key = wexa_proto::DeviceKey::from_secret(kSeed).value();
    wexa_proto::Attestation a;
    a.v = 1;
    a.user = "own";
    a.home = "example.org";
    a.device = "laptop";
    a.auth_key = key.public_b64();
    a.mls_key = wexa_proto::b64(wexa_base::Bytes(32, 7));
    a.issued = 1;
    a.expires = 4'000'000'000;
    const std::string body = wexa_base::json::write(a);
    auto sig = wexa_crypto::ed25519::sign(kHomeSeed, wexa_proto::attestation_signed_bytes(body));
    auto endpoints = net::Endpoints::assemble("http://127.0.0.1:1", {});
    endpoints.attesters["example.org"] = {"http://127.0.0.1:1"};
    // Derived from the founder's address, key and nonce, so only a founding with these same values
    // gives this id. It has to come before the key is moved into the Api below.
    w.team = wexa_base::hex(tl::team_id_for(kMe, key.public_b64(), kNonce));
    w.in =
        std::make_unique<Inner>(Inner{.device = wexa_core::Device::create(kMe).value(),
                                      .api = net::Api("http://127.0.0.1:1", kMe, net::http(), std::move(key)),
                                      .endpoints = std::move(endpoints),
                                      .vault = vault::Vault(w.dir, wexa_base::Bytes(32, 9)),
                                      .attestation = {body, "k1", wexa_proto::b64(*sig)}});
    w.in->home_keys["example.org"] = wexa_proto::HomeKeys{
        "example.org", {{"k1", wexa_proto::b64(wexa_crypto::ed25519::from_seed(kHomeSeed)->pub)}}};
    return w;
}

// True only for a record that reads, whose body reads, and whose home is missing or not
// example.org. Unreadable records give false and stay in, so on_team_log still meets them.
bool elsewhere(const json::Value& element) {
    auto rec = json::from_value<tl::SignedRecord>(element);
    if (!rec) return false;
    auto body = tl::body_of(*rec);
    if (!body) return false;
    auto home = body->att.unverified_home();
    return !home || *home != "example.org";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once per process; the resets below keep one input's log and messages from reaching the
    // next.
    static World w = make();
    auto p = read_payload(wexa_base::ByteView(data, size));
    if (!p) return 0;
    auto* log = std::get_if<Payload::TeamLog>(&p->value);
    if (!log) return 0;
    std::vector<json::Value> recs;
    for (auto& e : log->recs)
        if (!elsewhere(e)) recs.push_back(std::move(e));

    Inner& in = *w.in;
    in.teams.log = {};
    in.messages.clear();
    ConversationInfo c;
    c.id = w.team;
    c.kind = workspace::ConvKind::group;
    c.active = true;
    // Both accounts are members because either may be the sender: an odd number of records comes
    // from the peer's device, an even number, zero included, from kMe.
    c.members = {"own@example.org", "peer@example.org"};
    in.conversations[w.team] = c;
    (void)in.on_team_log(w.team, recs.size() % 2 ? std::string("peer@example.org/pc") : kMe, recs, log->want);

    for (const auto& [team, stored] : in.teams.log.logs) {
        for (const auto& id : stored.chain)
            if (!stored.recs.contains(id)) std::abort();
        // Checked for each team on its own: 5400 stored records pass, 5401 abort.
        if (stored.recs.size() > 5000 + 400) std::abort();
    }
    return 0;
}
