/*
 * Answers lookups by id in a conversation's message list from a hash index kept per conversation,
 * and scans lists too short to index. Lookups go through one step that reuses the stored index if
 * it still matches the list, and otherwise builds it again. The list's owner reports appends and
 * in-place changes so that the index is adjusted instead of rebuilt; an index that can't be
 * adjusted is dropped, and the next lookup makes a new one.
 */
#include "wexa-client/src/state/message_index.hpp"

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace wexa_client {

struct MessageIndex::Entry {
    // What the index was built from: a list that differs in any of these is indexed anew.
    const Message* data = nullptr;
    std::size_t size = 0;
    std::string first_id, last_id;
    std::unordered_map<std::string, std::size_t> first;
    // May keep threads that no message names any more, which costs a needless look for replies but
    // hides none.
    std::unordered_set<std::string> threads;
};

struct MessageIndex::State {
    std::map<std::string, Entry, std::less<>> entries;
};

// Defined here, where State is complete, because the unique_ptr must be able to delete it.
MessageIndex::MessageIndex() = default;
MessageIndex::MessageIndex(MessageIndex&&) noexcept = default;
MessageIndex& MessageIndex::operator=(MessageIndex&&) noexcept = default;
MessageIndex::~MessageIndex() = default;

// Constant time: an id changed in the middle of the list goes unseen here, so such changes must be
// reported through changed().
bool MessageIndex::matches(const Entry& e, const std::vector<Message>& list) {
    return e.data == list.data() && e.size == list.size() && !list.empty() && list.front().id == e.first_id &&
           list.back().id == e.last_id;
}

void MessageIndex::add(Entry& e, const Message& m, std::size_t index) {
    // try_emplace leaves an existing id alone, so with duplicates at 3 and 9 the index keeps 3.
    e.first.try_emplace(m.id, index);
    if (m.thread && *m.thread != m.id) e.threads.insert(*m.thread);
}

MessageIndex::Entry* MessageIndex::entry(std::string_view conversation, const std::vector<Message>& list) {
    if (list.size() < kMinIndexed) return nullptr;
    if (!s_) s_ = std::make_unique<State>();
    auto& entries = s_->entries;
    auto it = entries.find(conversation);
    if (it == entries.end()) it = entries.emplace(std::string(conversation), Entry{}).first;
    Entry& e = it->second;
    // The pointer stays good until this conversation's entry is erased; other insertions don't
    // move map nodes.
    if (matches(e, list)) return &e;
    e = Entry{};
    e.first.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) add(e, list[i], i);
    e.data = list.data();
    e.size = list.size();
    e.first_id = list.front().id;
    e.last_id = list.back().id;
    return &e;
}

std::size_t MessageIndex::find(std::string_view conversation, const std::vector<Message>& list,
                               std::string_view id) {
    Entry* e = entry(conversation, list);
    if (!e) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].id == id) return i;
        return npos;
    }
    const auto it = e->first.find(std::string(id));
    if (it == e->first.end()) return npos;
    if (it->second < list.size() && list[it->second].id == id) return it->second;
    // Changed behind the index's back: start again.
    forget(conversation);
    // Recurses once at most, since the rebuilt index agrees with the list.
    return find(conversation, list, id);
}

bool MessageIndex::may_have_replies(std::string_view conversation, const std::vector<Message>& list,
                                    std::string_view id) {
    Entry* e = entry(conversation, list);
    return !e || e->threads.contains(std::string(id));
}

void MessageIndex::appended(std::string_view conversation, const std::vector<Message>& list) {
    if (!s_) return;
    auto& entries = s_->entries;
    auto it = entries.find(conversation);
    if (it == entries.end() || list.empty()) return;
    Entry& e = it->second;
    // Only an index that matched the list just before the push can take the new element.
    const bool was_current = e.size + 1 == list.size() && e.size > 0 && list.front().id == e.first_id &&
                             list[e.size - 1].id == e.last_id;
    if (!was_current) {
        entries.erase(it);
        return;
    }
    // The data pointer wasn't compared above because push_back may have moved the elements; it is
    // refreshed here.
    add(e, list.back(), list.size() - 1);
    e.data = list.data();
    e.size = list.size();
    e.last_id = list.back().id;
}

void MessageIndex::changed(std::string_view conversation, const std::vector<Message>& list,
                           std::size_t index) {
    if (!s_) return;
    auto& entries = s_->entries;
    auto it = entries.find(conversation);
    if (it == entries.end()) return;
    Entry& e = it->second;
    if (!matches(e, list) || index >= list.size()) {
        entries.erase(it);
        return;
    }
    // A changed id or thread keeps the index a superset; lookups verify what they find.
    const Message& m = list[index];
    // The lowest position wins: an id recorded at 70 and now also at 10 moves to 10, while one
    // recorded at 5 stays.
    if (auto f = e.first.find(m.id); f == e.first.end() || f->second > index) e.first[m.id] = index;
    if (m.thread && *m.thread != m.id) e.threads.insert(*m.thread);
    e.first_id = list.front().id;
    e.last_id = list.back().id;
}

void MessageIndex::forget(std::string_view conversation) {
    if (!s_) return;
    if (auto it = s_->entries.find(conversation); it != s_->entries.end()) s_->entries.erase(it);
}

}  // namespace wexa_client
