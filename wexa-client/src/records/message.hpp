// One message of a conversation as the client keeps it and the front end draws it.
#pragma once

#include "wexa-base/src/boxed.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/sparse.hpp"
#include "wexa-client/src/records/attachments/records.hpp"
#include "wexa-client/src/records/decorations/rich_records.hpp"
#include "wexa-client/src/records/team/workspace_records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexa_client {

namespace json = wexa_base::json;

// Written with its always-present five keys and then only the fields that carry something; read with the
// strict keys exact and every other key lenient. A history holds these by the hundred thousand, so the
// members most messages leave out are boxed (a pointer while absent or empty) and the flags sit together; the
// order of the members is not the order of the keys (json_fields).
struct Message {
    std::string id;
    std::string from;
    std::string body;
    std::uint64_t ts = 0;
    // When it came to this device (own sends: when this device sent it); none in records kept before
    // it was noted, which count their stamp.
    std::optional<std::uint64_t> arrival;
    bool mine = false;
    bool forwarded = false;
    bool read = false;
    bool mentions_me = false;
    bool deleted = false;
    std::uint32_t replies = 0;
    // Own scheduled messages that went out late because the home was unreachable: how late, in whole
    // seconds (at least 1); 0 otherwise.
    std::uint32_t late_s = 0;
    std::optional<std::uint64_t> ttl;
    std::optional<std::uint64_t> expires_ms;
    std::optional<std::uint64_t> edited;
    wexa_base::Boxed<attachments::Attachment> att;
    wexa_base::Boxed<rich::ReplyRef> reply;
    wexa_base::Boxed<std::string> system;
    wexa_base::Boxed<std::string> thread;
    wexa_base::Boxed<workspace::TaskRequest> request;
    wexa_base::Boxed<workspace::TaskAnswer> answer;
    wexa_base::Boxed<std::string> request_blocked;
    wexa_base::Boxed<std::string> deleted_by;
    wexa_base::Sparse<std::map<std::string, rich::Reaction>> reactions;
    wexa_base::Sparse<std::map<std::string, std::uint64_t>> delivered;
    wexa_base::Sparse<std::map<std::string, std::uint64_t>> read_by;
    wexa_base::Sparse<std::vector<std::string>> mentions;
    // Own messages: member accounts the send found with no device in the conversation.
    wexa_base::Sparse<std::vector<std::string>> undelivered;

    WEXA_JSON_OUT_OF_LINE(Message);
    bool operator==(const Message&) const = default;
};

// The JSON text form (compact, fields in table order).
std::string write_message(const Message& m);
// The JSON value form: the same keys, written later in ascending key order.
json::Value message_value(const Message& m);
wexa_base::Result<Message> read_message(std::string_view text);
wexa_base::Result<Message> read_message_value(const json::Value& v);

}  // namespace wexa_client
