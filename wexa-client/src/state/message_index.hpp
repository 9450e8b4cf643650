// Where each id first stands in a conversation's message list, so a long history costs no scan per
// incoming message.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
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

    // Builds the list's index now rather than at its first lookup (at open, where nobody waits on it).
    void prepare(std::string_view conversation, const std::vector<Message>& list) {
        (void)entry(conversation, list);
    }

    // Kept up to date by the list's change helpers. `appended` follows a push_back; `changed` an
    // in-place change at `index`.
    void appended(std::string_view conversation, const std::vector<Message>& list);
    void changed(std::string_view conversation, const std::vector<Message>& list, std::size_t index);
    // The list was reordered, shortened or replaced.
    void forget(std::string_view conversation);

    MessageIndex();
    MessageIndex(MessageIndex&&) noexcept;
    MessageIndex& operator=(MessageIndex&&) noexcept;
    ~MessageIndex();

  private:
    struct Entry;
    struct State;
    static bool matches(const Entry& e, const std::vector<Message>& list);
    static void add(Entry& e, const Message& m, std::size_t index);
    Entry* entry(std::string_view conversation, const std::vector<Message>& list);

    // Made at the first lookup; behind a pointer, so that the files holding the client state parse no
    // hash tables.
    std::unique_ptr<State> s_;
};

}  // namespace wexa_client
