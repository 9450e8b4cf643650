// What a message of the user's own carries besides its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-client/src/records/attachments/attachments.hpp"
#include "wexa-client/src/records/attachments/records.hpp"
#include "wexa-client/src/records/decorations/rich_records.hpp"
#include "wexa-client/src/records/decorations/timers.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/team/workspace_records.hpp"

namespace wexa_client::rich {

inline constexpr std::size_t kMaxBody = 16384;
inline constexpr std::uint64_t kRefreshAfterS = 604800;
inline constexpr std::uint32_t kMaxGap = 200;

// The optional parts of a message handed to compose; in memory only.
struct Extras {
    std::optional<attachments::Attachment> att;
    std::optional<workspace::TaskRequest> request;
    std::vector<std::string> mentions;
    std::optional<ReplyRef> reply;
    std::optional<std::string> id;  // drawn by compose when absent
    std::optional<std::string> thread;
    bool forwarded = false;
};

}  // namespace wexa_client::rich

namespace wexa_client::workspace {

// A rich text as the workspace composer hands it over.
struct Outgoing {
    std::string text;
    std::vector<std::string> mentions;
    std::optional<std::string> reply_to;
    std::optional<std::string> thread;
    std::optional<TaskRequest> request;
};

inline constexpr std::size_t kMaxMentions = 50;

}  // namespace wexa_client::workspace
