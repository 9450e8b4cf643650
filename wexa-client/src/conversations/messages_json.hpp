// The `messages` answer written straight from the stored list.
#pragma once

#include <string>
#include <string_view>

namespace wexa_client {

class Client;

// The stored list after the expiry sweep as a JSON array, each message as the front end sees it (task
// state decorated, attachment key blank), written under the lock from the stored records; only a
// message that differs from its stored form is copied. Nothing is saved.
std::string messages_json(const Client& client, std::string_view conversation);

}  // namespace wexa_client
