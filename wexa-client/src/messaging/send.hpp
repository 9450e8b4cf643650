// What a message of the user's own carries besides its text, and the small attachment rules the send
// path needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-client/src/attachments/records.hpp"
#include "wexa-client/src/decorations/rich_records.hpp"
#include "wexa-client/src/team/workspace_records.hpp"

namespace wexa_client {

// The MLS group id of a conversation id (its lower-case hex); none for any other text.
std::optional<wexa_base::Bytes> group_id_of(std::string_view conversation);

}  // namespace wexa_client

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

// The time a message with this timer disappears: none without one; saturating.
std::optional<std::uint64_t> expiry_ms(std::uint64_t ts, std::optional<std::uint64_t> ttl);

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

// The body shown by applications without task cards.
std::string task_fallback_body(const TaskRequest& r, std::string_view text);

}  // namespace wexa_client::workspace

namespace wexa_client::attachments {

// The copy that leaves the device: the local flags cleared.
Attachment wire(const Attachment& a);
// The plain-text body that accompanies an attachment.
std::string fallback_body(const Attachment& a);
// The blob's lifetime on the server under a message timer.
std::optional<std::uint64_t> blob_ttl(std::optional<std::uint64_t> ttl);
// Blob ids name files in the attachment cache: exactly 64 hex characters.
bool valid_blob_id(std::string_view id);

}  // namespace wexa_client::attachments
