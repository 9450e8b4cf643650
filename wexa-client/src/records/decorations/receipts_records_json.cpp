// The member tables and codecs of the records of receipts_records.hpp.
#include "wexa-client/src/records/decorations/receipts_records.hpp"

#include "wexa-base/src/json.hpp"

// Stores the receipt switches and the receipts still to send. The per-conversation overrides nest
// in the settings, and the settings in the state; the state bundle carries the settings alone,
// without the pending receipts.
constexpr auto wexa_client::receipts::ConversationReceipts::json_fields() {
    namespace j = wexa_base::json;
    // No value is a third state beside true and false: it means that the conversation follows the
    // global switch.
    return std::tuple{j::optional("delivered", &ConversationReceipts::delivered, j::Omit::never),
                      j::optional("read", &ConversationReceipts::read, j::Omit::never)};
}
WEXA_JSON_DEFINE(wexa_client::receipts::ConversationReceipts);

constexpr auto wexa_client::receipts::ReceiptSettings::json_fields() {
    namespace j = wexa_base::json;
    using S = ReceiptSettings;
    return std::tuple{j::defaulted("delivered", &S::delivered), j::defaulted("read", &S::read),
                      j::lenient("conversations", &S::conversations), j::defaulted("updated", &S::updated)};
}
WEXA_JSON_DEFINE(wexa_client::receipts::ReceiptSettings);

constexpr auto wexa_client::receipts::ReceiptsState::json_fields() {
    namespace j = wexa_base::json;
    using S = ReceiptsState;
    // `last_flush` is left out on purpose and starts at 0 after a load, yet the defaulted
    // operator== still compares it.
    return std::tuple{j::lenient("settings", &S::settings),
                      j::lenient("pending_delivered", &S::pending_delivered),
                      j::lenient("pending_read", &S::pending_read)};
}
WEXA_JSON_DEFINE(wexa_client::receipts::ReceiptsState);
