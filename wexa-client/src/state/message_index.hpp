// Where each id first stands in a conversation's message list, so a long history costs no scan per
// incoming message.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wexa-client/src/records/message.hpp"

namespace wexa_client {

class MessageIndex {
  public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Lists shorter than this are scanned; an index would cost more than it saves.
    static constexpr std::size_t kMinIndexed = 64;

    // The position of the first message with this id, or npos.
    std::size_t find(std::string_view conversation, const std::vector<Message>& list, std::string_view id);
    // False only when no message of the list names `id` as its thread, other than `id` itself.
    bool may_have_replies(std::string_view conversation, const std::vector<Message>& list,
                          std::string_view id);

    // Kept up to date by the list's change helpers. `appended` follows a push_back; `changed` an
    // in-place change at `index`.
    void appended(std::string_view conversation, const std::vector<Message>& list);
    void changed(std::string_view conversation, const std::vector<Message>& list, std::size_t index);
    // The list was reordered, shortened or replaced.
    void forget(std::string_view conversation);

  private:
    struct Entry {
        // What the index was built from: a list that differs in any of these is indexed anew.
        const Message* data = nullptr;
        std::size_t size = 0;
        std::string first_id, last_id;
        std::unordered_map<std::string, std::size_t> first;
        std::unordered_set<std::string> threads;
    };
    static bool matches(const Entry& e, const std::vector<Message>& list);
    static void add(Entry& e, const Message& m, std::size_t index);
    Entry* entry(std::string_view conversation, const std::vector<Message>& list);

    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace wexa_client
