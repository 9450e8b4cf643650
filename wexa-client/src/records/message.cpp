/*
 * Gives the rest of the client message reading and writing as plain functions, as text or as a
 * JSON value.
 */
#include "wexa-client/src/records/message.hpp"

#include "wexa-base/src/json.hpp"

namespace wexa_client {

std::string write_message(const Message& m) {
    return json::write(m);
}

json::Value message_value(const Message& m) {
    return json::to_value(m);
}

wexa_base::Result<Message> read_message(std::string_view text) {
    return json::read<Message>(text);
}

wexa_base::Result<Message> read_message_value(const json::Value& v) {
    // The reader works on a normalized form; `v` itself stays unchanged.
    return json::from_value<Message>(v.normalized());
}

}  // namespace wexa_client
