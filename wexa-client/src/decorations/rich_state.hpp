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
#include "wexa-client/src/decorations/profile_records.hpp"
#include "wexa-client/src/decorations/receipts_records.hpp"
#include "wexa-client/src/records/conv.hpp"
#include "wexa-client/src/records/key_package.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/outbox.hpp"

namespace wexa_client::rich {

struct SavedItem {
    std::string conversation;
    std::string title;
    std::uint64_t saved_at = 0;  // Unix ms
    Message message;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{
            j::required("conversation", &SavedItem::conversation), j::required("title", &SavedItem::title),
            j::required("saved_at", &SavedItem::saved_at), j::required("message", &SavedItem::message)};
    }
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

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using R = RichState;
        return std::tuple{j::lenient("saved", &R::saved),
                          j::lenient("receipts", &R::receipts),
                          j::lenient("profile", &R::profile),
                          j::lenient("blob_expiries", &R::blob_expiries),
                          j::lenient("blob_deletes", &R::blob_deletes),
                          j::lenient("ttl_announced", &R::ttl_announced),
                          j::lenient("gaps", &R::gaps),
                          j::lenient("outbox", &R::outbox),
                          j::lenient("lost_welcomes", &R::lost_welcomes),
                          j::lenient("own_echoes", &R::own_echoes),
                          j::lenient("unacked", &R::unacked),
                          j::lenient("leavers", &R::leavers),
                          j::lenient("key_packages", &R::key_packages)};
    }
    bool operator==(const RichState&) const = default;
};

}  // namespace wexa_client::rich
