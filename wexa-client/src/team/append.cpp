// Appending this device's own records to a team's log.
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/log_bound.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client {

Status Inner::append(std::string_view team, team_log::Op op) {
    std::vector<team_log::Op> ops;
    ops.push_back(std::move(op));
    return append_all(team, std::move(ops));
}

Status Inner::append_all(std::string_view team, std::vector<team_log::Op> ops) {
    const std::string id(team);
    auto& logs = teams.log.logs;
    payload::TeamLog p;
    // A ban withdraws: it goes while a member's keys changed, or the banned member stays in force.
    bool withdraws = false;
    for (auto& op : ops) {
        if (const auto* ban = std::get_if<team_log::Op::Ban>(&op.value); ban && ban->on) withdraws = true;
        std::string prev;
        std::uint64_t ts = now_ms();
        team::ready_log(*this, id);
        if (auto found = logs.find(id); found != logs.end() && !found->second.chain.empty()) {
            // Every caller judged the rules already; the bound is the chain's, so judged here for all.
            if (auto past = team_log::past_bound(found->second.state, my_account()))
                WEXA_TRY_VOID(permit(false, "not allowed: " + std::string(*past)));
            prev = found->second.head();
            // Stamps along the chain always grow, also when this clock is behind the last signer's.
            if (auto rec = found->second.recs.find(prev); rec != found->second.recs.end())
                if (auto body = team_log::body_of(rec->second)) ts = std::max(ts, body->ts + 1);
        }

        team_log::Body body;
        body.team = id;
        body.prev = std::move(prev);
        body.by = api.device_id();
        body.att = attestation;
        body.ts = ts;
        body.op = std::move(op);
        std::string text = team_log::write_body(body);
        if (text.size() > team_log::kMaxBody) return fail(Error::Refused{"that change is too big"});
        auto signed_rec = team_log::sign_record(std::move(text), api.key().secret());
        if (!signed_rec) return fail(Error::Crypto{"the request key cannot sign"});

        team_log::TeamLog& log = logs[id];
        const std::string rec_id = team_log::rec_hash(signed_rec->body);
        // The same id is the same body, so a record already there is the same one.
        if (!log.insert(rec_id, *signed_rec)) log.recs[rec_id] = *signed_rec;
        log.rebuild();
        p.recs.push_back(json::to_value(*signed_rec));
    }
    if (p.recs.empty()) return {};
    sync_team_from_log(id);

    const wexa_base::Bytes bytes = write_payload(Payload{std::move(p)});
    auto gid = group_id_of(id);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(auto group, device.conversation(*gid));
    WEXA_TRY_VOID(send_app(id, group, bytes, withdraws ? Carries::withdrawal : Carries::content));
    return save();
}

}  // namespace wexa_client
