// The command dispatcher with a signed-in client of the test home in its application state.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/src/channel/commands.hpp"
#include "app/src/state/app_state.hpp"
#include "app/tests/dispatch_call.hpp"
#include "wexa-client/tests/home_clients.hpp"

namespace wexa_app_lib::testing {

struct CommandsHome : wexa_client::testing::HomeClients {
    AppState state;
    commands::Dispatcher d{wexa_base::rt::jobs()};

    void TearDown() override {
        state.slot.reset();
        HomeClients::TearDown();
    }

    commands::Reply call(std::string name, std::string args) {
        return call_command(d, std::move(name), std::move(args));
    }
};

}  // namespace wexa_app_lib::testing
