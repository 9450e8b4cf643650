#include "wexa-client/src/conversations/contacts.hpp"

namespace wexa_client {

bool Contact::blocked() const {
    for (const auto& [id, device] : devices)
        if (device.changed_to) return true;
    return false;
}

}  // namespace wexa_client
