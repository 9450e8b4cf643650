// The parts of the round's team step that live in their own files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wexa-client/src/records/error.hpp"

namespace wexa_client {
struct Inner;
struct UiEvent;
}  // namespace wexa_client

namespace wexa_client::team {

// Refreshes each active team's own entries and sends its directory when they or, on the group's first
// device, its devices changed; whether the state changed.
bool directory_step(Inner& inner);

// The team's chain in payloads of at most 400 records, addressed to these member devices alone (all
// of them when null); the others only skip the message's generations.
Status send_log_to(Inner& inner, std::string_view team, const std::vector<std::string>* devices);

// Out of the workspace is out of its channels, or they would go on reading every one. Reconciled from
// stored facts (the log's bans, and who another member took out of the workspace): in each channel of
// the team this device holds, the first device of the roster that may remove them by the policing rule
// does, or `first` where it may; when the difference still stands a while later, any device that may.
// A failed commit is retried after the outbox's delay. The channels still pending, in id order.
std::vector<std::string> settle_removals(Inner& inner, std::string_view team, std::string_view first = {});
// The directories kept for a team judged once its metadata, and then its log, came; its events.
std::vector<UiEvent> judge_early_dirs(Inner& inner, std::string_view team);
// Every active team's, once a round.
std::vector<UiEvent> removal_step(Inner& inner);
// Accounts another member took out of the workspace, and accounts let in again.
void note_removed(Inner& inner, std::string_view team, const std::vector<std::string>& accounts);
void note_readmitted(Inner& inner, std::string_view team, const std::vector<std::string>& accounts);
// Rebuilds the team's log where it was only read back from the saved state, so its bound is judged
// on this device as on the others.
void ready_log(Inner& inner, std::string_view team);
// Whether the log of the team governing `conversation` bans the account, or another member took it
// out of the workspace: nobody brings such an account back by undoing a change.
bool barred(const Inner& inner, std::string_view conversation, std::string_view account);

}  // namespace wexa_client::team
