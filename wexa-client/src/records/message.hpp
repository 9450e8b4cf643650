// One message of a conversation as the client keeps it and the front end draws it.
#pragma once

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/attachments/records.hpp"
#include "wexa-client/src/decorations/rich_records.hpp"
#include "wexa-client/src/team/workspace_records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexa_client {

namespace json = wexa_base::json;

// Written with its always-present five keys and then only the fields that carry something; read with the
// strict keys exact and every other key lenient.
struct Message {
    std::string id;
    std::string from;
    std::string body;
    std::uint64_t ts = 0;
    bool mine = false;
    std::optional<std::uint64_t> ttl;
    std::optional<std::uint64_t> expires_ms;
    std::optional<attachments::Attachment> att;
    std::optional<rich::ReplyRef> reply;
    bool forwarded = false;
    std::map<std::string, rich::Reaction> reactions;
    std::map<std::string, std::uint64_t> delivered;
    std::map<std::string, std::uint64_t> read_by;
    std::optional<std::string> system;
    bool read = false;
    std::optional<std::string> thread;
    std::uint32_t replies = 0;
    std::vector<std::string> mentions;
    bool mentions_me = false;
    std::optional<workspace::TaskRequest> request;
    std::optional<workspace::TaskAnswer> answer;
    std::optional<std::string> request_blocked;
    std::optional<std::uint64_t> edited;
    bool deleted = false;
    std::optional<std::string> deleted_by;

    static constexpr auto json_fields() {
        using json::lenient;
        using json::Omit;
        using json::required;
        using M = Message;
        return std::tuple{required("id", &M::id),
                          required("from", &M::from),
                          required("body", &M::body),
                          required("ts", &M::ts),
                          required("mine", &M::mine),
                          json::optional("ttl", &M::ttl),
                          lenient("expires_ms", &M::expires_ms, Omit::if_absent),
                          lenient("att", &M::att, Omit::if_absent),
                          lenient("reply", &M::reply, Omit::if_absent),
                          json::defaulted("forwarded", &M::forwarded, Omit::if_default),
                          lenient("reactions", &M::reactions, Omit::if_empty),
                          lenient("delivered", &M::delivered, Omit::if_empty),
                          lenient("read_by", &M::read_by, Omit::if_empty),
                          lenient("system", &M::system, Omit::if_absent),
                          json::defaulted("read", &M::read, Omit::if_default),
                          lenient("thread", &M::thread, Omit::if_absent),
                          lenient("replies", &M::replies, Omit::if_default),
                          lenient("mentions", &M::mentions, Omit::if_empty),
                          lenient("mentions_me", &M::mentions_me, Omit::if_default),
                          lenient("request", &M::request, Omit::if_absent),
                          lenient("answer", &M::answer, Omit::if_absent),
                          lenient("request_blocked", &M::request_blocked, Omit::if_absent),
                          lenient("edited", &M::edited, Omit::if_absent),
                          lenient("deleted", &M::deleted, Omit::if_default),
                          lenient("deleted_by", &M::deleted_by, Omit::if_absent)};
    }
    bool operator==(const Message&) const = default;
};

// The JSON text form (compact, fields in table order).
std::string write_message(const Message& m);
// The JSON value form: the same keys, written later in ascending key order.
json::Value message_value(const Message& m);
wexa_base::Result<Message> read_message(std::string_view text);
wexa_base::Result<Message> read_message_value(const json::Value& v);

}  // namespace wexa_client
