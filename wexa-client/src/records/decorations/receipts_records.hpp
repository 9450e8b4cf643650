// Receipt switches and the receipts still to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::receipts {

struct ConversationReceipts {
    std::optional<bool> delivered;
    std::optional<bool> read;

    WEXA_JSON_OUT_OF_LINE(ConversationReceipts);
    bool operator==(const ConversationReceipts&) const = default;
};

struct ReceiptSettings {
    bool delivered = true;
    bool read = false;
    std::map<std::string, ConversationReceipts> conversations;
    std::uint64_t updated = 0;  // Unix ms of the last local change

    WEXA_JSON_OUT_OF_LINE(ReceiptSettings);
    bool operator==(const ReceiptSettings&) const = default;

    // The effective switches of a conversation: its override when present, else the global one.
    bool sends_read(std::string_view conversation) const;
    bool sends_delivered(std::string_view conversation) const;
};

using PendingReceipts = std::map<std::string, std::set<std::string>>;  // conversation to message ids
// Receipts still to send per conversation; ids past this are not queued.
inline constexpr std::size_t kMaxPending = 2000;

struct ReceiptsState {
    ReceiptSettings settings;
    PendingReceipts pending_delivered;
    PendingReceipts pending_read;
    std::uint64_t last_flush = 0;  // when the last flush began; never saved

    WEXA_JSON_OUT_OF_LINE(ReceiptsState);
    bool operator==(const ReceiptsState&) const = default;
};

}  // namespace wexa_client::receipts
