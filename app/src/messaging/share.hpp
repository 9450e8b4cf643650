// The pending share-in payload: files taken in from the desktop wait here until the page asks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/src/messaging/rich.hpp"
#include "app/src/state/app_handle.hpp"
#include "wexa-base/src/json_fields.hpp"

namespace wexa_app_lib::share {

inline constexpr std::string_view kShareEvent = "wexa://share";

struct SharedIn {
    std::string text;
    std::vector<rich::StagedInfo> items;
    std::string source;                     // "open", "drop", "paste", "share", "android"
    std::optional<std::vector<double>> at;  // [x, y] in logical pixels, for a drop

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("text", &SharedIn::text), j::required("items", &SharedIn::items),
                          j::required("source", &SharedIn::source),
                          j::optional("at", &SharedIn::at, j::Omit::never)};
    }
};

// The payload as the page reads it; `at` is null or [x, y].
std::string to_json(const SharedIn& s);

// Replaces any payload the page has not taken and tells the page.
void put_pending(const App& app, SharedIn payload);
// The payload, once; none when nothing waits.
std::optional<SharedIn> take_pending();

// Keeps the application handle for payloads that arrive later; the desktop has no share bridge, so
// nothing waits before it.
void init(const App& app);

}  // namespace wexa_app_lib::share
