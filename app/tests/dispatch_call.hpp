// One command through the dispatcher, waiting for its reply.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/src/channel/commands.hpp"

namespace wexa_app_lib::testing {

inline commands::Reply call_command(const commands::Dispatcher& d, std::string name, std::string args) {
    std::promise<commands::Reply> p;
    EXPECT_TRUE(d.dispatch({std::move(name), std::move(args), {}, {}},
                           [&p](commands::Reply r) { p.set_value(std::move(r)); }));
    return p.get_future().get();
}

}  // namespace wexa_app_lib::testing
