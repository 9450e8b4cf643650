// Team logs for tests: a device whose request key comes from a fixed seed, its signed records, and a
// stored log with a one-record chain and whatever state a test needs (reading never re-verifies).
#pragma once

#include <string>
#include <string_view>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client::testing {

inline const wexa_base::Bytes kLogSeed(32, 0x42);

// An attestation body naming the device and the public key of `seed`; the home's signature is not real.
inline wexa_proto::SignedAttestation log_attestation(std::string_view device,
                                                     const wexa_base::Bytes& seed = kLogSeed) {
    wexa_proto::Attestation a;
    a.v = 1;
    const auto at = device.find('@'), slash = device.find('/');
    a.user = std::string(device.substr(0, at));
    a.home = std::string(device.substr(at + 1, slash - at - 1));
    a.device = std::string(device.substr(slash + 1));
    a.auth_key = wexa_proto::b64(wexa_crypto::ed25519::from_seed(seed)->pub);
    a.mls_key = wexa_proto::b64(wexa_base::Bytes(32, 7));
    a.issued = 1;
    a.expires = 4'000'000'000;
    return {wexa_base::json::write(a), "k1", wexa_proto::b64(wexa_base::Bytes(64, 1))};
}

// The body of an operation by `device` after `prev`, signed with `seed`.
inline team_log::SignedRecord log_record(std::string_view team, std::string_view prev,
                                         std::string_view device, team_log::Op op, std::uint64_t ts = 1000,
                                         const wexa_base::Bytes& seed = kLogSeed) {
    team_log::Body b;
    b.team = std::string(team);
    b.prev = std::string(prev);
    b.by = std::string(device);
    b.att = log_attestation(device, seed);
    b.ts = ts;
    b.op = std::move(op);
    return *team_log::sign_record(team_log::write_body(b), seed);
}

// The team's log as a saved store holds it: a genesis by carol as its one chained record, and `state`.
inline team_log::TeamLog& store_log(Inner& in, std::string_view team, team_log::LogState state) {
    auto rec =
        log_record(team, "", "carol@x.test/pc", team_log::Op{team_log::Op::Genesis{"n", state.name, ""}});
    team_log::TeamLog log;
    const std::string id = team_log::rec_hash(rec.body);
    log.recs.emplace(id, std::move(rec));
    log.chain = {id};
    log.state = std::move(state);
    return in.teams.log.logs[std::string(team)] = std::move(log);
}

}  // namespace wexa_client::testing
