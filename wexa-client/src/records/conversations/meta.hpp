// Shared conversation metadata: the in-memory change record and the field order every payload,
// announcement and application follows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-client/src/records/conversation.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/team/workspace_records.hpp"

namespace wexa_client::workspace {

// The six shared fields in the order they are listed, applied and announced.
inline constexpr std::array<std::string_view, 6> kMetaFields{"title",    "kind", "topic",
                                                             "archived", "team", "public"};

// An absent field is left as it is; an empty `team` removes the conversation's team. Never serialised.
struct MetaChange {
    std::optional<std::string> title;
    std::optional<ConvKind> kind;
    std::optional<std::string> topic;
    std::optional<bool> archived;
    std::optional<std::string> team;
    std::optional<bool> public_;

    bool operator==(const MetaChange&) const = default;
};

// The payload of a local change: stamped past every stamp this record holds for the fields it
// carries, and never before `now`.
payload::Meta change_payload(const ConversationInfo& c, const MetaChange& change, std::uint64_t now);
// The re-announcement of every stamped field under the smallest stamp; nothing when none is stamped.
std::optional<payload::Meta> announce_payload(const ConversationInfo& c);

}  // namespace wexa_client::workspace
