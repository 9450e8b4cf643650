// Read-only views over the stored messages: a thread, the user's threads, the activity feed and a
// conversation's files. The caller holds the lock; every result is a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client::findings {

inline constexpr std::size_t kMaxActivity = 500;
inline constexpr std::size_t kMaxSearchHits = 500;

struct ThreadSummary {
    std::string conversation;
    std::string root;
    std::string preview;  // "" when the root is not stored
    std::uint32_t replies = 0;
    std::uint32_t unread = 0;
    std::uint64_t last_ts = 0;

    WEXA_JSON_OUT_OF_LINE(ThreadSummary);
    bool operator==(const ThreadSummary&) const = default;
};

struct ActivityItem {
    std::string conversation;
    std::string message;
    std::string kind;  // "mention" or "reaction"
    std::string by;
    std::string emoji;
    std::uint64_t ts = 0;
    bool unread = false;

    WEXA_JSON_OUT_OF_LINE(ActivityItem);
    bool operator==(const ActivityItem&) const = default;
};

struct SearchHit {
    std::string conversation;
    Message message;

    WEXA_JSON_OUT_OF_LINE(SearchHit);
    bool operator==(const SearchHit&) const = default;
};

// The lower-cased words of a search; none when the trimmed query has fewer than 2 characters.
std::vector<std::string> search_words(std::string_view query);
// Messages whose body and file name hold every word, the newest min(limit, 500) first; decorated.
// Only `conversation` when one is given. Sweeps expired messages first, without saving.
std::vector<SearchHit> search_messages(Inner& inner, const std::vector<std::string>& words,
                                       const std::optional<std::string>& conversation, std::size_t limit);
// The root, then its replies by `ts`; decorated. Sweeps expired messages first, without saving.
std::vector<Message> thread(Inner& inner, std::string_view conversation, std::string_view root);
// Threads the user started or replied in, newest `last_ts` first.
std::vector<ThreadSummary> my_threads(const Inner& inner);
// Mentions of the user and reactions to the user's messages, the newest min(limit, 500).
std::vector<ActivityItem> activity(const Inner& inner, std::size_t limit);
// Messages with a file, not deleted, newest first. Sweeps first, without saving.
std::vector<Message> conversation_files(Inner& inner, std::string_view conversation);

}  // namespace wexa_client::findings
