// The team-log store kept in the saved client state: every team's log, pending undos, leavers, strike
// counts, audit rows and catch-up bookkeeping. Each field reads on its own, and inside a field a
// record that does not read is dropped alone, so one bad entry never costs its neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/tracked_map.hpp"
#include "wexa-client/src/records/team/log_chain.hpp"

namespace wexa_client::team_log {

inline constexpr std::size_t kMaxAudit = 2000;
inline constexpr std::size_t kMaxLeft = 10000;

// A pending undo of an unauthorised membership change, keyed by conversation id in the store.
struct Recover {
    std::set<std::string> re_add;  // accounts to add back
    std::set<std::string> drop;    // device ids to remove
    std::string offender;
    std::uint64_t due = 0;  // Unix ms; 0 for at once
    std::uint8_t tries = 0;
    // The devices of `re_add` taken out: the undo is done when they (or devices their accounts
    // gained since) are back, not when the account merely kept another device.
    std::set<std::string> removed;

    WEXA_JSON_OUT_OF_LINE(Recover);
    bool operator==(const Recover&) const = default;
};

struct AuditEntry {
    std::uint64_t ts = 0;  // Unix ms
    std::string by;
    std::string action;
    std::string detail;
    std::string conversation;

    WEXA_JSON_OUT_OF_LINE(AuditEntry);
    bool operator==(const AuditEntry&) const = default;
};

struct LogStore {
    // Each save compares only the logs and rows marked changed (journal_sections.hpp).
    wexa_base::TrackedMap<std::map<std::string, TeamLog>> logs;  // team to its log
    std::map<std::string, Recover> recover;                      // conversation to its pending undo
    std::map<std::string, std::set<std::string>> left;           // conversation to the accounts that left
    std::map<std::string, std::uint32_t> strikes;                // "conversation account" to refused changes
    // Team to its rows, oldest first.
    wexa_base::TrackedMap<std::map<std::string, std::vector<AuditEntry>>> audit;
    std::map<std::string, std::string> log_sent_roster;
    std::map<std::string, std::uint64_t> wanted;  // team to the time of the last whole-log request

    WEXA_JSON_OUT_OF_LINE(LogStore);
    bool operator==(const LogStore&) const = default;
};

}  // namespace wexa_client::team_log
