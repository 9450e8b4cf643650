// Workspace records embedded in messages, conversations and payloads: conversation kinds, notification
// levels, task requests and answers, and the account's own preferences for one conversation.
#pragma once

#include "wexa-base/src/json_fields.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexa_client::workspace {

namespace json = wexa_base::json;

enum class ConvKind : std::uint8_t { direct, group, channel, team };
enum class NotifyLevel : std::uint8_t { all, mentions, none };
enum class PersonNotify : std::uint8_t { default_, always, never };

struct TaskOption {
    std::string key;
    std::string label;
    std::string style;

    WEXA_JSON_OUT_OF_LINE(TaskOption);
    bool operator==(const TaskOption&) const = default;
};

// A system account's task request card; validation belongs to the task feature, not to reading.
struct TaskRequest {
    std::string task;
    std::string title;
    std::vector<TaskOption> options;
    std::optional<std::uint64_t> expires;
    bool free_text = false;

    WEXA_JSON_OUT_OF_LINE(TaskRequest);
    bool operator==(const TaskRequest&) const = default;

    // The first problem of a received or composed request, or none (task_request.cpp).
    std::optional<std::string> problem() const;
    // None when there is a problem; otherwise the request with unknown option styles made "default".
    static std::optional<TaskRequest> sanitized(TaskRequest request);
    // Whether an answer with this key and note fits: an option's key, or a non-blank typed answer
    // under "text" when free_text is on; a note of more than 1000 characters never fits.
    bool accepts(std::string_view key, const std::optional<std::string>& note) const;
    // The body shown by applications without task cards.
    std::string fallback_body(std::string_view text) const;
};

struct TaskAnswer {
    std::string by;
    std::string key;
    std::optional<std::string> note;
    std::uint64_t ts = 0;

    WEXA_JSON_OUT_OF_LINE(TaskAnswer);
    bool operator==(const TaskAnswer&) const = default;
};

// Reads a mute time without failing on its type: a non-negative integer as it is, a finite non-negative
// float truncated and saturated (the page sends 2^64-1 as 2^64), anything else as absent.
struct MuteDe {
    static void write(json::Writer& w, const std::optional<std::uint64_t>& v);
    static wexa_base::Status read(const json::Value& v, std::optional<std::uint64_t>& out);
};
std::optional<std::uint64_t> mute_de(const json::Value& v);

struct ConvPrefs {
    bool hidden = false;
    bool starred = false;
    std::optional<std::string> section;
    std::optional<NotifyLevel> notify;
    std::optional<std::uint64_t> mute_until;
    std::map<std::string, PersonNotify> people;
    std::uint64_t updated = 0;

    WEXA_JSON_OUT_OF_LINE(ConvPrefs);
    bool operator==(const ConvPrefs&) const = default;

    // A cleaned copy; never fails (workspace_prefs.cpp).
    static ConvPrefs sanitized(ConvPrefs prefs);
};

}  // namespace wexa_client::workspace

template <>
struct wexa_base::json::EnumTags<wexa_client::workspace::ConvKind> {
    using E = wexa_client::workspace::ConvKind;
    static constexpr std::array<std::pair<E, std::string_view>, 4> tags{
        {{E::direct, "direct"}, {E::group, "group"}, {E::channel, "channel"}, {E::team, "team"}}};
};

template <>
struct wexa_base::json::EnumTags<wexa_client::workspace::NotifyLevel> {
    using E = wexa_client::workspace::NotifyLevel;
    static constexpr std::array<std::pair<E, std::string_view>, 3> tags{
        {{E::all, "all"}, {E::mentions, "mentions"}, {E::none, "none"}}};
};

template <>
struct wexa_base::json::EnumTags<wexa_client::workspace::PersonNotify> {
    using E = wexa_client::workspace::PersonNotify;
    static constexpr std::array<std::pair<E, std::string_view>, 3> tags{
        {{E::default_, "default"}, {E::always, "always"}, {E::never, "never"}}};
};
