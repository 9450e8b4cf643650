// The member tables and codecs of the records of workspace_records.hpp.
#include "wexa-client/src/records/team/workspace_records.hpp"

#include "wexa-base/src/json.hpp"

// The strings are the names used in the JSON, so a C++ member can be renamed freely while its
// string has to stay.
constexpr auto wexa_client::workspace::TaskOption::json_fields() {
    return std::tuple{json::required("key", &TaskOption::key), json::required("label", &TaskOption::label),
                      json::defaulted("style", &TaskOption::style)};
}
// Has to follow the table: a function with a deduced return type cannot be used before its body is
// seen.
WEXA_JSON_DEFINE(wexa_client::workspace::TaskOption);

// Reading checks the shape alone; limits and option styles are left to problem and sanitized.
constexpr auto wexa_client::workspace::TaskRequest::json_fields() {
    return std::tuple{json::required("task", &TaskRequest::task),
                      json::required("title", &TaskRequest::title),
                      json::defaulted("options", &TaskRequest::options),
                      json::optional("expires", &TaskRequest::expires, json::Omit::never),
                      json::defaulted("free_text", &TaskRequest::free_text)};
}
WEXA_JSON_DEFINE(wexa_client::workspace::TaskRequest);

// The note is marked never to be omitted, so an answer without one still shows the member.
constexpr auto wexa_client::workspace::TaskAnswer::json_fields() {
    return std::tuple{json::required("by", &TaskAnswer::by), json::required("key", &TaskAnswer::key),
                      json::optional("note", &TaskAnswer::note, json::Omit::never),
                      json::required("ts", &TaskAnswer::ts)};
}
WEXA_JSON_DEFINE(wexa_client::workspace::TaskAnswer);

// The mute time has its own codec, MuteDe, because it may arrive as a float: 1500.9 reads as 1500
// and a string as absent. Text and people are not cleaned here; that is the work of sanitized.
constexpr auto wexa_client::workspace::ConvPrefs::json_fields() {
    using json::lenient;
    using json::Omit;
    return std::tuple{lenient("hidden", &ConvPrefs::hidden),
                      lenient("starred", &ConvPrefs::starred),
                      lenient("section", &ConvPrefs::section),
                      lenient("notify", &ConvPrefs::notify),
                      json::defaulted<MuteDe>("mute_until", &ConvPrefs::mute_until),
                      lenient("people", &ConvPrefs::people),
                      lenient("updated", &ConvPrefs::updated)};
}
WEXA_JSON_DEFINE(wexa_client::workspace::ConvPrefs);
