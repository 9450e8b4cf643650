/*
 * Builds lists for display from the messages held in Inner: each view walks them, copies what
 * matches and orders it by time. The views that take a mutable Inner sweep expired messages before
 * they look anything up, while my_threads and activity take it const and do not sweep. Search
 * takes two steps: search_words splits and lower-cases the query, and search_messages expects
 * words in that form.
 */
#include "wexa-client/src/later/views.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client::findings {

namespace {

// An id that account_of refuses gives "", so the mention is still listed, with an empty `by`.
std::string account_or_empty(std::string_view device_id) {
    auto a = wexa_proto::account_of(device_id);
    return a ? std::move(a).value() : std::string();
}

// Stable, so entries with equal keys stay in the order they were collected.
template <class T, class Key>
void newest_first(std::vector<T>& v, Key key) {
    std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) > key(b); });
}

}  // namespace

std::vector<Message> thread(Inner& inner, std::string_view conversation, std::string_view root) {
    (void)inner.expire_messages();
    // Looked up after the sweep, which may change the stored messages.
    auto list = inner.messages.find(std::string(conversation));
    if (list == inner.messages.end()) return {};
    std::vector<Message> roots, replies;
    for (const auto& m : list->second) {
        if (m.id == root)
            roots.push_back(m);
        else if (m.thread == root)
            replies.push_back(m);
    }
    // Only the replies are sorted, which keeps the root first even if a reply carries an earlier
    // time: a root at 100 with replies at 120 and 90 comes out as 100, 90, 120. If the root is not
    // stored, the replies stand alone.
    std::stable_sort(replies.begin(), replies.end(),
                     [](const Message& a, const Message& b) { return a.ts < b.ts; });
    roots.insert(roots.end(), std::make_move_iterator(replies.begin()),
                 std::make_move_iterator(replies.end()));
    for (auto& m : roots) inner.decorate(m);
    return roots;
}

std::vector<ThreadSummary> my_threads(const Inner& inner) {
    std::vector<ThreadSummary> out;
    for (const auto& [conv, list] : inner.messages) {
        if (!inner.conversations.contains(conv)) continue;
        std::map<std::string, ThreadSummary> groups;
        std::map<std::string, bool> replied;  // root to whether the user replied in it
        for (const auto& m : list) {
            if (!m.thread) continue;
            auto& s = groups[*m.thread];
            // An empty root marks a summary that groups[] has just created.
            if (s.root.empty()) {
                s.conversation = conv;
                s.root = *m.thread;
            }
            if (s.replies < std::numeric_limits<std::uint32_t>::max()) ++s.replies;
            if (!m.mine && !m.read && s.unread < std::numeric_limits<std::uint32_t>::max()) ++s.unread;
            // Messages without a thread were skipped above, so a root that nobody answered gets no
            // summary.
            s.last_ts = std::max(s.last_ts, m.ts);
            if (m.mine) replied[*m.thread] = true;
        }
        for (auto& [root, s] : groups) {
            auto r = std::find_if(list.begin(), list.end(), [&](const Message& m) { return m.id == root; });
            const bool stored = r != list.end();
            // When the root is not stored, its author cannot be told from here, so the thread is
            // listed only if the user replied in it.
            if (!(stored && r->mine) && !replied.contains(root)) continue;
            if (stored) s.preview = workspace::short_preview(r->body);
            out.push_back(std::move(s));
        }
    }
    newest_first(out, [](const ThreadSummary& s) { return s.last_ts; });
    return out;
}

std::vector<ActivityItem> activity(const Inner& inner, std::size_t limit) {
    const std::string me = inner.my_account();
    std::vector<ActivityItem> out;
    for (const auto& [conv, list] : inner.messages) {
        if (!inner.conversations.contains(conv)) continue;
        // Reactions are compared with the newest time among the read messages of the conversation.
        // With read messages at 100 and 140, a reaction at 150 is unread and one at 140 is not;
        // with none read the mark stays 0.
        std::uint64_t read_mark = 0;
        for (const auto& m : list)
            if (m.read) read_mark = std::max(read_mark, m.ts);
        for (const auto& m : list) {
            if (m.mentions_me && !m.mine)
                out.push_back({conv, m.id, "mention", account_or_empty(m.from), "", m.ts, !m.read});
            if (!m.mine) continue;
            for (const auto& [account, reaction] : m.reactions)
                if (account != me)
                    out.push_back({conv, m.id, "reaction", account, reaction.emoji, reaction.ts,
                                   reaction.ts > read_mark});
        }
    }
    newest_first(out, [](const ActivityItem& a) { return a.ts; });
    // Cut after sorting, so the oldest entries fall away; a limit of 600 still gives at most 500.
    if (out.size() > std::min(limit, kMaxActivity)) out.resize(std::min(limit, kMaxActivity));
    return out;
}

std::vector<std::string> search_words(std::string_view query) {
    namespace utf8 = wexa_proto::utf8;
    const std::string_view q = utf8::trim(query);
    // The minimum applies to the whole query, not to each word: "a" gives nothing, but "a b" has 3
    // characters and gives two one-letter words.
    if (workspace::char_count(q) < 2) return {};
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        // Runs of white space must not yield empty words, since an empty word would be found in
        // every message.
        if (!word.empty()) words.push_back(utf8::lower(word));
        word.clear();
    };
    for (std::size_t i = 0; i < q.size();) {
        const std::size_t start = i;
        const auto cp = utf8::next(q, i);
        if (cp && utf8::is_white_space(*cp))
            flush();
        else
            word.append(q.substr(start, i - start));
    }
    // The trimmed query does not end in white space, so the last word is still waiting here.
    flush();
    return words;
}

std::vector<SearchHit> search_messages(Inner& inner, const std::vector<std::string>& words,
                                       const std::optional<std::string>& conversation, std::size_t limit) {
    // all_of is true for no words, so without this return every message would match.
    if (words.empty()) return {};
    (void)inner.expire_messages();
    // Points into inner.messages so that only the hits returned are copied. The stored messages
    // must not change until the copies below are made, which is why the sweep comes first.
    struct Match {
        const std::string* conversation;
        const Message* message;
    };
    std::vector<Match> matches;
    // One text and its lower-cased form, reused for every message.
    std::string text, lowered;
    for (const auto& [conv, list] : inner.messages) {
        if (conversation && conv != *conversation) continue;
        if (!inner.conversations.contains(conv)) continue;
        for (const auto& m : list) {
            if (m.system || m.deleted) continue;
            text.assign(m.body);
            // The space stops a word from matching across the join: body "re" and file name
            // "port.pdf" do not match "report".
            text += ' ';
            if (m.att) text += m.att->name;
            wexa_proto::utf8::lower_into(text, lowered);
            const bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
                return lowered.find(w) != std::string::npos;
            });
            if (all) matches.push_back({&conv, &m});
        }
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.message->ts > b.message->ts; });
    matches.resize(std::min({matches.size(), limit, kMaxSearchHits}));
    std::vector<SearchHit> hits;
    hits.reserve(matches.size());
    for (const auto& match : matches) {
        hits.push_back({*match.conversation, *match.message});
        inner.decorate(hits.back().message);
    }
    return hits;
}

std::vector<Message> conversation_files(Inner& inner, std::string_view conversation) {
    (void)inner.expire_messages();
    auto list = inner.messages.find(std::string(conversation));
    if (list == inner.messages.end()) return {};
    std::vector<Message> out;
    for (const auto& m : list->second)
        if (m.att && !m.deleted) out.push_back(m);
    newest_first(out, [](const Message& m) { return m.ts; });
    return out;
}

}  // namespace wexa_client::findings
