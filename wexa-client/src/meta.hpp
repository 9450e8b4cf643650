// Shared conversation metadata: the in-memory change record and the field order every payload,
// announcement and application follows.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "wexa-client/src/workspace_records.hpp"

namespace wexa_client::workspace {

// The six shared fields in the order they are listed, applied and announced.
inline constexpr std::array<std::string_view, 6> kMetaFields{"title", "kind", "topic", "archived", "team", "public"};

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

}  // namespace wexa_client::workspace
