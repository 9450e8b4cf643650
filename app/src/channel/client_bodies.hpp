// Helpers of the command bodies that work on the signed-in client: their answers and attaching them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/src/channel/commands.hpp"
#include "app/src/state/app_state.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/state/client.hpp"

namespace wexa_app_lib::bodies {

using commands::Answer;
using commands::Args;
using BodyResult = wexa_base::Result<Answer, std::string>;

template <class T>
BodyResult json_of(const T& value) {
    return Answer::of_json(wexa_base::json::write(value));
}

inline BodyResult done(const wexa_client::Status& s) {
    if (!s) return wexa_base::fail(e(s.error()));
    return Answer::null();
}

template <class T>
BodyResult answer(const wexa_client::Result<T>& r) {
    if (!r) return wexa_base::fail(e(r.error()));
    return json_of(*r);
}

// A body that runs on a copy of the signed-in client; "not signed in" without one.
template <class F>
void on_client(commands::Dispatcher& d, AppState& state, std::string_view name, F body) {
    AppState* st = &state;
    d.attach(name, [st, body](const Args& a) -> BodyResult {
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        return body(*c, a);
    });
}

}  // namespace wexa_app_lib::bodies
