// The test home and its clients on one manual clock, so hours and days pass at once.
#pragma once

#include <cstdint>

#include "wexa-base/src/runtime.hpp"
#include "wexa-client/tests/home_clients.hpp"

namespace wexa_client::testing {

class ClockedHomeClients : public HomeClients {
  protected:
    ClockedHomeClients() = default;
    explicit ClockedHomeClients(std::uint64_t start_ms) : clock_(start_ms) {}

    wexa_home::Options home_options() override {
        auto o = HomeClients::home_options();
        o.clock = &clock_;
        return o;
    }
    void SetUp() override {
        wexa_base::rt::set_clock(&clock_);
        HomeClients::SetUp();
    }
    void TearDown() override {
        HomeClients::TearDown();
        wexa_base::rt::set_clock(nullptr);
    }

    wexa_base::rt::ManualClock clock_;
};

}  // namespace wexa_client::testing
