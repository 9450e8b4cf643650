// Channel bookmarks: the validity rule, sending, receiving and the three commands.
#include "wexa-client/src/records/later/bookmarks.hpp"

#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/later/records.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client {

namespace findings {

namespace {

// Ill-formed UTF-8 counts as a hit too. The loop has no increment of its own because next() moves
// i past what it read.
bool has_space_or_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto cp = wexa_proto::utf8::next(s, i);
        if (!cp || wexa_proto::utf8::is_white_space(*cp) || wexa_proto::utf8::is_control(*cp)) return true;
    }
    return false;
}

}  // namespace

bool Bookmark::valid() const {
    if (!later::valid_id(id)) return false;
    if (workspace::trim(title).empty() || !workspace::plain_text(title, kMaxTitle)) return false;
    // A bookmark points at exactly one target: this refuses both a record with neither link nor
    // message and one with both.
    if (url.has_value() == message.has_value()) return false;
    if (url) {
        if (url->size() > kMaxUrl) return false;
        if (!url->starts_with("https://") && !url->starts_with("http://")) return false;
        return !has_space_or_control(*url);
    }
    return later::valid_id(*message);
}

}  // namespace findings

namespace {

using Marks = std::map<std::string, findings::Bookmark>;

// Records kept per conversation, removals included: any member could otherwise grow every member's
// state without end by removing bookmarks.
constexpr std::size_t kMaxRecords = 500;

std::size_t live_count(const Marks& marks) {
    return static_cast<std::size_t>(
        std::count_if(marks.begin(), marks.end(), [](const auto& kv) { return kv.second.on; }));
}

// Over the bound, the oldest removals go first (by ts, then id). Live ones never exceed kMaxLive, so
// there is always a removal to drop.
void drop_oldest_removed(Marks& marks) {
    // The map runs in id order and the comparison is strict, so of two removals with ts 5, "a" and
    // "b", "a" is erased first.
    while (marks.size() > kMaxRecords) {
        auto oldest = marks.end();
        for (auto it = marks.begin(); it != marks.end(); ++it)
            if (!it->second.on && (oldest == marks.end() || it->second.ts < oldest->second.ts)) oldest = it;
        // With only live records left there is nothing to drop. Returning here also keeps erase()
        // from being handed end().
        if (oldest == marks.end()) return;
        marks.erase(oldest);
    }
}

// Once a conversation is at the bound, every removal dropped is at least as old as the oldest one
// still held, since the oldest always go first: a record not held and no newer than that may be a
// dropped one (a stale live copy from a member who missed its removal) and is not taken.
bool maybe_dropped(const Marks& marks, const findings::Bookmark& b) {
    // Example at the bound, with the oldest held removal at ts 40: a record at 40 finds no older
    // removal and is refused, while one at 41 is taken. If no removal is held, the answer is true
    // for any record.
    if (marks.size() < kMaxRecords) return false;
    for (const auto& [id, held] : marks)
        if (!held.on && held.ts < b.ts) return false;
    return true;
}

}  // namespace

// Sends the items as one payload and leaves the local map alone, so callers store the change
// themselves. Lists longer than kMaxItems have to be split by the caller, because on_bookmarks
// ignores such a payload whole.
Status Inner::send_bookmarks(std::string_view conversation, const std::vector<findings::Bookmark>& items) {
    payload::Bookmarks b;
    for (const auto& item : items) b.items.push_back(json::to_value(item));
    const wexa_base::Bytes bytes = write_payload(Payload{std::move(b)});
    auto gid = group_id_of(conversation);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation group, device.conversation(*gid));
    return send_app(conversation, group, bytes);
}

// Merges another member's records into the map, the newest ts winning for each id. An oversized
// payload, an unknown conversation or a sender who may not post drops everything; after that each
// item is judged alone, so a bad one does not stop the rest. One UI event covers all the changes,
// and none is returned if nothing changed.
std::vector<UiEvent> Inner::on_bookmarks(std::string_view conversation, std::string_view sender,
                                         const std::vector<json::Value>& items) {
    if (items.size() > findings::kMaxItems) return {};
    const std::string conv(conversation);
    if (!conversations.contains(conv)) return {};
    if (auto gov = channel_gov(conversation); gov && !gov->second.can_post(conversation, sender)) return {};
    const std::uint64_t now = now_ms();
    // This creates an empty entry even if no item is taken; find_step passes over empty ones.
    auto& marks = teams.find.bookmarks[conv];
    bool changed = false;
    for (const auto& value : items) {
        auto read = json::from_value<findings::Bookmark>(value);
        if (!read || !read->valid()) continue;
        findings::Bookmark b = std::move(*read);
        // A ts from the future would beat every real change until the clock caught up. With now at
        // 1000, a record stamped 9000 is held as 1000, so a change made at 1001 still replaces it.
        b.ts = std::min(b.ts, now);
        if (!workspace::clean_account(b.by)) b.by = std::string(sender);
        if (auto it = marks.find(b.id); it != marks.end()) {
            // An equal ts keeps the held record, which makes a repeated send of the same record no
            // change at all.
            if (it->second.ts >= b.ts) continue;
            it->second = std::move(b);
        } else {
            if (b.on && live_count(marks) >= findings::kMaxLive) continue;
            if (maybe_dropped(marks, b)) continue;
            // The id is copied out first, since moving b into the map takes b.id with it.
            std::string id = b.id;
            marks.emplace(std::move(id), std::move(b));
            drop_oldest_removed(marks);
        }
        changed = true;
    }
    if (!changed) return {};
    return {UiEvent{UiEvent::Bookmarks{conv}}};
}

// Checks everything, sends, and only then stores the record, so a failed send leaves no bookmark
// that the other members never got. Returns the new id.
Result<std::string> Inner::add_bookmark(std::string_view conversation, std::string_view title,
                                        std::optional<std::string> url, std::optional<std::string> message) {
    WEXA_TRY_VOID(check_can_send(conversation));
    if (message) {
        const Message* m = find_message(conversation, *message);
        // A message can be bookmarked only while it is present, carries an attachment and is not
        // deleted.
        if (m == nullptr || !m->att || m->deleted)
            return fail(Error::Refused{"bookmark a message with a file in this conversation"});
    }
    findings::Bookmark b;
    b.id = rand_hex(8);
    b.title = std::string(workspace::trim(title));
    if (url) b.url = std::string(workspace::trim(*url));
    b.message = std::move(message);
    b.by = my_account();
    b.ts = now_ms();
    if (!b.valid())
        return fail(
            Error::Refused{"a bookmark needs a title (≤ 80 characters) and an http(s) link or a file"});
    auto& marks = teams.find.bookmarks[std::string(conversation)];
    if (live_count(marks) >= findings::kMaxLive) return fail(Error::Refused{"at most 50 bookmarks"});
    WEXA_TRY_VOID(send_bookmarks(conversation, {b}));
    std::string id = b.id;
    marks[id] = std::move(b);
    drop_oldest_removed(marks);
    // Already sent and kept in memory: a failed save is the answer, and the next save writes it.
    WEXA_TRY_VOID(save());
    return id;
}

// A removal is itself a record: the entry stays in the map with on set to false and goes to the
// members like any other change. Erasing it instead would let an old live copy sent by another
// member bring the bookmark back.
Status Inner::remove_bookmark(std::string_view conversation, std::string_view id) {
    WEXA_TRY_VOID(check_can_send(conversation));
    auto c = teams.find.bookmarks.find(std::string(conversation));
    if (c == teams.find.bookmarks.end()) return fail(Error::NotFound{});
    auto it = c->second.find(std::string(id));
    if (it == c->second.end() || !it->second.on) return fail(Error::NotFound{});
    // The change is made on a copy, so the held record is still live if the send fails.
    findings::Bookmark removed = it->second;
    removed.on = false;
    removed.by = my_account();
    // Receivers skip a ts that is not above their own, so the new stamp is worked out from the old
    // ts as well as the clock.
    removed.ts = later::next_updated(now_ms(), removed.ts);
    WEXA_TRY_VOID(send_bookmarks(conversation, {removed}));
    it->second = std::move(removed);
    return save();
}

std::vector<findings::Bookmark> Client::bookmarks(std::string_view conversation) const {
    Guard inner = lock();
    std::vector<findings::Bookmark> out;
    auto c = inner->teams.find.bookmarks.find(std::string(conversation));
    if (c == inner->teams.find.bookmarks.end()) return out;
    for (const auto& [id, b] : c->second)
        if (b.on) out.push_back(b);
    // Records arrive here in id order, and the stable sort keeps that order for equal ts, so the
    // list does not shuffle between calls.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
    return out;
}

Result<std::string> Client::add_bookmark(std::string_view conversation, std::string_view title,
                                         std::optional<std::string> url,
                                         std::optional<std::string> message) const {
    // A blank link counts as none. Left in place, it would clash with a given message, as valid()
    // accepts only one of the two.
    if (url && workspace::trim(*url).empty()) url.reset();
    Guard inner = lock();
    return inner->add_bookmark(conversation, title, std::move(url), std::move(message));
}

Status Client::remove_bookmark(std::string_view conversation, std::string_view id) const {
    Guard inner = lock();
    return inner->remove_bookmark(conversation, id);
}

}  // namespace wexa_client
