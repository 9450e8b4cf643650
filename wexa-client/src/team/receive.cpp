// Receiving team-log records from the team's group, and the log's catch-up: asking for the whole log,
// answering such a request, and sending it in chunks.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/log_bound.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kReceiveLog = "wexa_client::team_log";
constexpr std::size_t kMaxPayloadRecords = 400;
// Records kept outside a team's chain, in all and of one signing account; records that extend the
// chain do not count. One account fills only its own part.
constexpr std::size_t kMaxWaiting = 5000;
constexpr std::size_t kMaxWaitingEach = 500;
constexpr std::uint64_t kWantEveryMs = 60'000;
constexpr std::string_view kNotApplied = "Your change was not applied: ";

bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool genesis_ok(std::string_view team, const team_log::Body& body, const team_log::Op::Genesis& g,
                std::string_view auth_key) {
    if (!body.prev.empty() || g.nonce.size() > team_log::kMaxNonce) return false;
    const auto id = team_log::team_id_for(body.by, auth_key, g.nonce);
    if (wexa_base::hex(id) != team) return false;
    return !wexa_proto::utf8::trim(g.name).empty() && workspace::plain_text(g.name, workspace::kMaxTitle) &&
           workspace::plain_text(g.topic, workspace::kMaxTopic);
}

wexa_base::Bytes log_payload(std::vector<json::Value> recs, bool want) {
    payload::TeamLog p;
    p.recs = std::move(recs);
    p.want = want;
    return write_payload(Payload{std::move(p)});
}

// What an operation acts on in a state, where it has one account's standing as its target: the part of
// that standing it changes. A lost record means at the head what it meant where signed only when
// that part stood the same in both.
std::optional<std::string> target_of(const team_log::LogState& s, std::string_view actor,
                                     const team_log::Op& op) {
    using team_log::Op;
    if (const auto* r = std::get_if<Op::Role>(&op.value))
        return fmt::format("{}", team_log::rank(s.role(r->account)));
    if (const auto* b = std::get_if<Op::Ban>(&op.value)) return s.bans.contains(b->account) ? "1" : "0";
    if (const auto* a = std::get_if<Op::ChannelAdmin>(&op.value)) {
        auto c = s.channels.find(a->channel);
        if (c == s.channels.end()) return "";
        return std::find(c->second.admins.begin(), c->second.admins.end(), a->account) !=
                       c->second.admins.end()
                   ? "1"
                   : "0";
    }
    if (const auto* t = std::get_if<Op::Transfer>(&op.value))
        return fmt::format("{} {}", team_log::rank(s.role(t->to)), team_log::rank(s.role(actor)));
    return std::nullopt;
}

bool changes(const team_log::LogState& s, std::string_view actor, const team_log::Op& op) {
    team_log::LogState t = s;
    team_log::apply(t, actor, op);
    return !(t == s);
}

// This device's records that the rebuild took out of the chain (the old head's branch down to where it
// meets the chain again). Each stays stored, as on every other device, and is signed again after the
// head only where it means there what it meant where signed: a no-op stays one, a change made
// already is done, and one that would now mean something else is reported.
std::vector<UiEvent> retry_own(Inner& in, const std::string& team, const std::string& old_head) {
    std::vector<UiEvent> events;
    auto& log = in.teams.log.logs[team];
    std::unordered_set<std::string_view> chained(log.chain.begin(), log.chain.end());
    struct Lost {
        std::string by;
        std::string actor;
        team_log::Op op;
    };
    std::vector<Lost> lost;
    std::string fork;
    for (std::string at = old_head; !at.empty() && !chained.contains(at) && lost.size() <= log.recs.size();) {
        auto rec = log.recs.find(at);
        if (rec == log.recs.end()) return events;
        auto body = team_log::body_of(rec->second);
        if (!body) return events;
        at = body->prev;
        fork = body->prev;
        lost.push_back({body->by, team_log::signer_account(*body), std::move(body->op)});
    }
    if (lost.empty()) return events;
    std::reverse(lost.begin(), lost.end());
    // The states along the lost branch, from where it left the chain.
    team_log::LogState then =
        fork.empty() ? team_log::LogState{} : log.state_at(fork).value_or(team_log::LogState{});
    const std::string& me = in.api.device_id();
    const std::string account = in.my_account();
    struct Own {
        team_log::LogState then;
        team_log::Op op;
    };
    std::vector<Own> own;
    for (auto& l : lost) {
        if (l.by == me && !std::holds_alternative<team_log::Op::Genesis>(l.op.value) &&
            changes(then, l.actor, l.op))
            own.push_back({then, l.op});
        team_log::apply(then, l.actor, l.op);
    }
    for (auto& o : own) {
        const team_log::LogState* found = in.log_state(team);
        const team_log::LogState empty;
        const team_log::LogState& now = found ? *found : empty;
        const std::size_t length = in.teams.log.logs[team].chain.size();
        events.push_back(UiEvent{UiEvent::Team{team}});
        // Done already by someone else.
        if (!changes(now, account, o.op)) continue;
        if (auto phrase = team_log::refusal_at(now, length, account, o.op)) {
            // Told which right it lacked: a lost admin role, or the rule's own phrase.
            const bool demoted = o.then.is_admin(account) && !now.is_admin(account);
            in.push_system(team,
                           demoted ? fmt::format("You are no longer an admin of {}", now.name)
                                   : std::string(kNotApplied) + std::string(*phrase),
                           now_ms());
            continue;
        }
        if (target_of(o.then, account, o.op) != target_of(now, account, o.op)) {
            in.push_system(team, std::string(kNotApplied) + "someone changed the same thing first", now_ms());
            continue;
        }
        if (auto again = in.append(team, std::move(o.op)); !again)
            wexa_base::log::warn(kReceiveLog, "team log: re-append: {}", again.error().to_string());
    }
    return events;
}

// A transfer to this account that nobody of it has signed below yet: an ex-owner's late sibling could
// still undo it, and a record of the new owner's below it keeps it. The record changes nothing.
std::vector<UiEvent> sign_below_transfer(Inner& in, const std::string& team) {
    const auto& log = in.teams.log.logs[team];
    const auto steps = log.steps();
    if (!steps) return {};
    const std::string me = in.my_account();
    for (auto it = steps->rbegin(); it != steps->rend(); ++it) {
        if (it->actor == me) return {};
        const auto* t = std::get_if<team_log::Op::Transfer>(&it->op->value);
        if (!t || t->to != me) continue;
        if (auto s = in.append(team, team_log::Op{team_log::Op::Set{}}); !s) {
            wexa_base::log::warn(kReceiveLog, "team log: below a transfer: {}", s.error().to_string());
            return {};
        }
        return {UiEvent{UiEvent::Team{team}}};
    }
    return {};
}

// Only the first member device of another account answers a request for the whole log, and only to
// the device that asked.
Status answer_want(Inner& in, const std::string& team, std::string_view asker) {
    const std::string sender = wexa_proto::account_or_empty(asker);
    if (sender == in.my_account()) return {};
    auto gid = group_id_of(team);
    if (!gid) return fail(Error::NotFound{});
    auto group = in.device.conversation(*gid);
    if (!group) return {};
    std::optional<std::string> responder;
    for (const auto& d : group->members())
        if (auto a = wexa_proto::account_of(d); !a || *a != sender) {
            responder = d;
            break;
        }
    if (!responder || *responder != in.api.device_id()) return {};
    // To the asker alone: the others hold the log, and a whole log to every device after every
    // request would fill their inboxes.
    const auto members = group->members();
    if (std::find(members.begin(), members.end(), asker) == members.end()) return {};
    const std::vector<std::string> to{std::string(asker)};
    if (auto sent = team::send_log_to(in, team, &to); !sent)
        wexa_base::log::warn(kReceiveLog, "team log: {}", sent.error().to_string());
    return {};
}

// What one payload has learnt of its attestations: an envelope found valid at two times is valid at
// every time between, so a device's 400 records cost two checks of its attestation, not 400.
struct Known {
    std::string kid, sig;
    wexa_proto::Attestation statement;
    std::uint64_t lo = 0, hi = 0;  // Unix seconds
};
struct Checks {
    std::set<std::string>* unreachable = nullptr;
    std::map<std::string, Known> known;  // by attestation body
};

std::optional<team_log::Body> check_record(Inner& in, std::string_view team,
                                           const team_log::SignedRecord& rec, Checks& checks) {
    if (rec.body.size() > team_log::kMaxBody || rec.sig.size() > team_log::kMaxSig) return std::nullopt;
    auto read = team_log::body_of(rec);
    if (!read || read->v != 1 || read->team != team) return std::nullopt;
    team_log::Body body = std::move(*read);
    const std::uint64_t secs = std::max<std::uint64_t>(std::min(body.ts, now_ms()) / 1000, 1);

    const wexa_proto::SignedAttestation& env = body.att;
    auto known = checks.known.find(env.body);
    if (known != checks.known.end() && (known->second.kid != env.kid || known->second.sig != env.sig ||
                                        secs < known->second.lo || secs > known->second.hi))
        known = checks.known.end();
    if (known == checks.known.end()) {
        auto home = env.unverified_home();
        if (!home) return std::nullopt;
        if (checks.unreachable && checks.unreachable->contains(*home)) return std::nullopt;
        auto keys = in.home_keys_for(*home, env.kid);
        if (!keys) {
            if (checks.unreachable) checks.unreachable->insert(*home);
            return std::nullopt;
        }
        auto statement = env.verify(*keys, secs);
        if (!statement) return std::nullopt;
        Known k{env.kid, env.sig, std::move(statement).value(), secs, secs};
        const std::uint64_t now_s = std::max<std::uint64_t>(now_ms() / 1000, 1);
        if (now_s > secs && env.verify(*keys, now_s)) k.hi = now_s;
        auto& slot = checks.known[env.body];
        if (slot.kid == k.kid && slot.sig == k.sig) {
            k.lo = std::min(k.lo, slot.lo);
            k.hi = std::max(k.hi, slot.hi);
        }
        slot = std::move(k);
        known = checks.known.find(env.body);
    }
    const wexa_proto::Attestation& att = known->second.statement;
    if (att.device_id() != body.by) return std::nullopt;
    if (!team_log::signature_ok(rec, body)) return std::nullopt;

    const auto& logs = in.teams.log.logs;
    const auto log = logs.find(std::string(team));
    if (const auto* g = std::get_if<team_log::Op::Genesis>(&body.op.value)) {
        // Only the creating device can sign one; a later one would replace the whole log.
        if (log != logs.end() && !log->second.chain.empty()) return std::nullopt;
        if (!genesis_ok(team, body, *g, att.auth_key)) return std::nullopt;
        return body;
    }
    if (body.prev.size() != 64 || !is_hex(body.prev)) return std::nullopt;
    // Stamps grow along a chain; an older one is a record made for a place it was not signed at.
    if (log != logs.end())
        if (auto prev = log->second.recs.find(body.prev); prev != log->second.recs.end())
            if (auto before = team_log::body_of(prev->second); before && body.ts <= before->ts)
                return std::nullopt;
    return body;
}

}  // namespace

std::optional<team_log::Body> Inner::verify_record(std::string_view team, const team_log::SignedRecord& rec,
                                                   std::set<std::string>* unreachable) {
    Checks checks{unreachable, {}};
    return check_record(*this, team, rec, checks);
}

Result<std::vector<UiEvent>> Inner::on_team_log(std::string_view conversation, std::string_view sender,
                                                const std::vector<json::Value>& recs, bool want) {
    std::vector<UiEvent> events;
    const std::string team(conversation);
    {
        const std::string account = wexa_proto::account_or_empty(sender);
        auto c = conversations.find(team);
        if (c == conversations.end() || !c->second.active || recs.size() > kMaxPayloadRecords ||
            std::find(c->second.members.begin(), c->second.members.end(), account) == c->second.members.end())
            return events;
    }
    auto& logs = teams.log.logs;
    team::ready_log(*this, team);
    const auto existing = logs.find(team);
    const std::size_t before = existing == logs.end() ? 0 : existing->second.chain.size();
    const std::string old_head = existing == logs.end() ? std::string() : existing->second.head();

    // Where the chain ends as this payload extends it, to tell records that extend it from the rest.
    std::string tip = existing == logs.end() ? std::string() : existing->second.head();
    std::optional<team_log::LogState> tip_state;
    std::size_t tip_len = before;
    std::size_t waiting =
        existing == logs.end() ? 0 : existing->second.recs.size() - existing->second.chain.size();
    auto waiting_of = existing == logs.end() ? std::map<std::string, std::size_t, std::less<>>{}
                                             : existing->second.waiting_by();
    std::set<std::string> unreachable;
    Checks checks{&unreachable, {}};
    struct Fresh {
        std::string id;
        team_log::Body body;
    };
    std::vector<Fresh> fresh;

    for (const auto& element : recs) {
        auto read = json::from_value<team_log::SignedRecord>(element);
        if (!read) continue;
        team_log::SignedRecord rec = std::move(read).value();
        std::string id = team_log::rec_hash(rec.body);
        auto log = logs.find(team);
        if (log != logs.end() && log->second.recs.contains(id)) continue;
        const bool full = log != logs.end() && waiting >= kMaxWaiting;
        if (full) {
            // Only a record that goes on from the chain's end is still taken.
            auto peek = team_log::body_of(rec);
            if (!peek || tip.empty() || peek->prev != tip) break;
        }
        auto body = check_record(*this, team, rec, checks);
        if (!body) continue;

        bool extends = false;
        const std::string actor = team_log::signer_account(*body);
        if (tip.empty() ? std::holds_alternative<team_log::Op::Genesis>(body->op.value) &&
                              (log == logs.end() || log->second.chain.empty())
                        : body->prev == tip) {
            if (!tip_state)
                tip_state = log == logs.end() || tip.empty() ? team_log::LogState{} : log->second.state;
            extends = tip.empty() || !team_log::refusal_at(*tip_state, tip_len, actor, body->op).has_value();
        }
        if (full && !extends) break;
        if (extends) {
            team_log::apply(*tip_state, actor, body->op);
            tip = id;
            ++tip_len;
        } else {
            auto& mine = waiting_of[actor];
            if (mine >= kMaxWaitingEach) continue;
            ++mine;
            ++waiting;
        }
        logs[team].insert(id, std::move(rec));
        fresh.push_back({std::move(id), std::move(*body)});
    }

    if (fresh.empty()) {
        if (before == 0 && !want) want_log(team);
        if (want) WEXA_TRY_VOID(answer_want(*this, team, sender));
        return events;
    }

    team_log::TeamLog& log = logs[team];
    log.rebuild();
    std::unordered_set<std::string_view> chained(log.chain.begin(), log.chain.end());

    struct Refused {
        std::string account;
        std::string phrase;
    };
    std::vector<Refused> refused;
    for (const auto& f : fresh) {
        if (log.chain.empty() || chained.contains(f.id) || !chained.contains(f.body.prev)) continue;
        const team_log::LogState at = log.state_at(f.body.prev).value_or(team_log::LogState{});
        const std::string account = team_log::signer_account(f.body);
        const auto prev = std::find(log.chain.begin(), log.chain.end(), f.body.prev);
        const auto position = static_cast<std::size_t>(prev - log.chain.begin()) + 1;
        if (auto phrase = team_log::refusal_at(at, position, account, f.body.op)) {
            log.recs.erase(f.id);
            refused.push_back({account, std::string(*phrase)});
        }
    }

    auto c = conversations.find(team);
    if (c != conversations.end() && c->second.kind != workspace::ConvKind::team && !log.chain.empty())
        c->second.kind = workspace::ConvKind::team;

    const std::size_t now_len = log.chain.size();
    if (now_len != before) {
        if (before != 0) {
            const std::uint64_t stamp = now_ms();
            for (std::size_t i = std::min(before, now_len); i < now_len; ++i) {
                auto body = team_log::body_of(log.recs.at(log.chain[i]));
                if (!body) continue;
                auto words = team_log::describe(body->op);
                if (words.sentence.empty()) continue;
                push_system(
                    team,
                    fmt::format("{} {}", who(body->by, team_log::signer_account(*body)), words.sentence),
                    stamp);
            }
        }
        sync_team_from_log(team);
        if (before == 0) {
            auto judged = team::judge_early_dirs(*this, team);
            events.insert(events.end(), judged.begin(), judged.end());
        }
        events.push_back(UiEvent{UiEvent::Team{team}});
        events.push_back(UiEvent{UiEvent::Settings{team}});
    }

    for (const auto& r : refused) {
        auto more = refusal(team, team, r.account, r.phrase);
        events.insert(events.end(), more.begin(), more.end());
    }

    auto lost = retry_own(*this, team, old_head);
    events.insert(events.end(), lost.begin(), lost.end());
    if (logs[team].head() != old_head) {
        auto kept = sign_below_transfer(*this, team);
        events.insert(events.end(), kept.begin(), kept.end());
    }

    {
        const auto& now_log = logs[team];
        std::unordered_set<std::string_view> in_chain(now_log.chain.begin(), now_log.chain.end());
        const bool missing = std::any_of(fresh.begin(), fresh.end(), [&](const Fresh& f) {
            return now_log.recs.contains(f.id) && !in_chain.contains(f.id);
        });
        if (now_log.recs.size() > now_log.chain.size() && missing) want_log(team);
    }

    if (want) WEXA_TRY_VOID(answer_want(*this, team, sender));
    return events;
}

void Inner::want_log(std::string_view team) {
    const std::uint64_t now = now_ms();
    const std::string id(team);
    auto& wanted = teams.log.wanted;
    if (auto w = wanted.find(id); w != wanted.end() && (now < w->second ? 0 : now - w->second) < kWantEveryMs)
        return;
    // Noted before sending, so a request that fails also waits its minute.
    wanted[id] = now;
    auto group = device.conversation(group_id_of(id).value_or(wexa_base::Bytes{}));
    if (!group) return;
    if (auto sent = send_app(id, *group, log_payload({}, true)); !sent)
        wexa_base::log::warn(kReceiveLog, "team log request: {}", sent.error().to_string());
}

Status Inner::send_whole_log(std::string_view team) {
    return team::send_log_to(*this, team, nullptr);
}

Status team::send_log_to(Inner& in, std::string_view team, const std::vector<std::string>* devices) {
    const std::string id(team);
    auto log = in.teams.log.logs.find(id);
    if (log == in.teams.log.logs.end()) return {};
    std::vector<json::Value> all;
    all.reserve(log->second.chain.size());
    for (const auto& rec : log->second.chain)
        if (auto r = log->second.recs.find(rec); r != log->second.recs.end())
            all.push_back(json::to_value(r->second));
    if (all.empty()) return {};
    auto gid = group_id_of(id);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(auto group, in.device.conversation(*gid));
    for (std::size_t at = 0; at < all.size(); at += kMaxPayloadRecords) {
        const std::size_t end = std::min(all.size(), at + kMaxPayloadRecords);
        std::vector<json::Value> chunk(
            std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(at)),
            std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
        auto payload = log_payload(std::move(chunk), false);
        if (devices)
            WEXA_TRY_VOID(in.send_subset(id, group, *devices, payload));
        else
            WEXA_TRY_VOID(in.send_app(id, group, payload));
    }
    return {};
}

}  // namespace wexa_client
