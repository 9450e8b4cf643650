// The rich-content state: saved messages, receipts, pictures, blob bookkeeping, delivery gaps and the
// outbox. Every member reads leniently, so one damaged member costs only itself.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/conv.hpp"
#include "wexa-client/src/records/decorations/profile_records.hpp"
#include "wexa-client/src/records/decorations/receipts_records.hpp"
#include "wexa-client/src/records/key_package.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/messaging/early.hpp"
#include "wexa-client/src/records/messaging/resync.hpp"
#include "wexa-client/src/records/outbox.hpp"

namespace wexa_client::rich {

struct SavedItem {
    std::string conversation;
    std::string title;
    std::uint64_t saved_at = 0;  // Unix ms
    Message message;

    WEXA_JSON_OUT_OF_LINE(SavedItem);
    bool operator==(const SavedItem&) const = default;
};

struct RichState {
    std::map<std::string, SavedItem> saved;  // by message id
    receipts::ReceiptsState receipts;
    profile::ProfileState profile;
    std::vector<std::pair<std::string, std::uint64_t>> blob_expiries;  // blob id, Unix seconds
    std::vector<std::string> blob_deletes;
    std::map<std::string, std::string> ttl_announced;
    std::map<std::string, std::uint32_t> gaps;
    std::vector<outbox::OutboxItem> outbox;
    // State added by later features goes after `outbox`, each member lenient.
    std::vector<LostWelcome> lost_welcomes;                // retried by Inner::welcome_step
    std::vector<std::string> own_echoes;                   // hashes of commits sent to this device alone
    std::vector<std::int64_t> unacked;                     // inbox items handled, not yet acknowledged
    std::map<std::string, std::set<std::string>> leavers;  // conversation to leavers still in its group
    KeyPackageStock key_packages;                          // Inner::top_up_key_packages
    std::map<std::string, std::vector<HeldText>> held;     // conversation to texts held back
    std::map<std::string, resync::Ask> resync_asks;        // conversation to this device's open ask
    std::vector<resync::Request> resyncs;                  // other devices' asks, for Inner::resync_step
    std::map<std::string, std::uint64_t> resync_seen;      // "conversation device" to its last ask's stamp
    early::Hold early;                                     // group messages that came before its Welcome

    WEXA_JSON_OUT_OF_LINE(RichState);
    bool operator==(const RichState&) const = default;
};

}  // namespace wexa_client::rich
