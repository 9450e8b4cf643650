// The text cleaners every feature uses on user-visible text, the roster digest of a conversation, and
// the repair and merge of conversation records. Pure functions: no lock, no client state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-client/src/records/conversation.hpp"
#include "wexa-client/src/records/error.hpp"

namespace wexa_core {
class Conversation;
}  // namespace wexa_core

namespace wexa_client::workspace {

inline constexpr std::size_t kMaxTitle = 80;
inline constexpr std::size_t kMaxTopic = 250;
inline constexpr std::size_t kPreviewChars = 60;
inline constexpr std::size_t kMaxPinIdBytes = 64;
inline constexpr std::size_t kMaxPins = 100;
inline constexpr std::size_t kMaxMetaKeys = 508;

// Code points; a byte that is not well-formed UTF-8 counts as one.
std::size_t char_count(std::string_view text);
// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
// The first `n` characters.
std::string_view first_chars(std::string_view text, std::size_t n);

// At most `max` characters and no control character (C0, DEL, C1).
bool plain_text(std::string_view text, std::size_t max);
// Trimmed, the leading run of "#" removed once, trimmed again; "names are 1..80 characters" otherwise.
Result<std::string> clean_title(std::string_view text);
// Trimmed; empty means no topic; "topics are at most 250 characters" otherwise.
Result<std::string> clean_topic(std::string_view text);
// Trimmed and ASCII-lower-cased when that is "user@home".
std::optional<std::string> clean_account(std::string_view text);
// "*", an account, or "@" and a user-group handle of 1..32 bytes [a-z0-9._-].
std::optional<std::string> clean_mention(std::string_view text);
// The first 60 characters, and "…" when there were more.
std::string short_preview(std::string_view text);

// Standard base64 of SHA-256 over the member device ids, sorted by bytes and joined by ",".
std::string devices_digest(std::vector<std::string> members);
std::string devices_digest(const wexa_core::Conversation& group);

// Repairs a stored or received record: cuts the topic, keeps only well-formed pins (at most 100),
// cleans the preferences and team fields, and turns a direct conversation of 3 or more into a group.
void sanitize_conversation(ConversationInfo& c);

// Folds a record from another device of this account into the local one, field by field, each only
// when the incoming stamp is strictly newer.
void merge_conversation(ConversationInfo& local, const ConversationInfo& incoming);

}  // namespace wexa_client::workspace
