// What a device receives, read through its own sync rounds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"

namespace wexa_client::testing {

// The texts `c` receives in its next sync rounds, until a round brings nothing (six at most).
inline std::vector<std::string> received_texts(const Client& c) {
    std::vector<std::string> out;
    for (int i = 0; i < 6; ++i) {
        auto r = c.sync(0);
        EXPECT_TRUE(r.ok()) << c.device_id() << ": " << r.error().to_string();
        if (!r || r->empty()) break;
        for (const auto& e : *r)
            if (const auto* m = std::get_if<UiEvent::Message>(&e.value)) out.push_back(m->message.body);
    }
    return out;
}

}  // namespace wexa_client::testing
