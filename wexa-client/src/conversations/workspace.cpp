/*
 * Cleans the text that people type into titles, topics, accounts, mentions and previews, and keeps
 * conversation records within their limits. The text helpers step with utf8::next, so their limits
 * count characters and a cut does not split one. sanitize_conversation repairs one record in
 * place, while merge_conversation brings an incoming copy into the local one, taking a field only
 * when its stamp is newer. Both end by turning a direct conversation that has grown to three
 * members into a group.
 */
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-base/src/ascii.hpp"

#include <algorithm>

#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client::workspace {
namespace {

namespace utf8 = wexa_proto::utf8;

using wexa_base::ascii::lower;

bool valid_pin_id(std::string_view id) {
    return !id.empty() && id.size() <= kMaxPinIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// Capitals are left out because clean_mention lowers the text before it tests the bytes.
bool valid_handle_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// This goes one way only: a group that shrinks to two members stays a group.
void direct_to_group(ConversationInfo& c) {
    if (c.kind == ConvKind::direct && c.members.size() >= 3) c.kind = ConvKind::group;
}

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // The loop ends only because utf8::next moves i forward on each call, so that must hold for
    // malformed bytes too.
    for (std::size_t i = 0; i < text.size(); ++n) utf8::next(text, i);
    return n;
}

std::string_view trim(std::string_view text) {
    // The bounds start crossed, so text of nothing but white space leaves begin above end and
    // gives an empty view. For two spaces, "ab" and a space, begin becomes 2 and end 4. Bytes that
    // yield no code point count as text and are kept.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        auto cp = utf8::next(text, i);
        if (cp && utf8::is_white_space(*cp)) continue;
        begin = std::min(begin, at);
        end = i;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

// The result is a view into the caller's text, so it must not outlive it.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) utf8::next(text, i);
    return text.substr(0, i);
}

bool plain_text(std::string_view text, std::size_t max) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        auto cp = utf8::next(text, i);
        // The limit is tested on reaching a character at index max: with max 3, a fourth character
        // fails at n == 3 and the rest is not read. Empty text passes.
        if (n >= max || (cp && utf8::is_control(*cp))) return false;
    }
    return true;
}

Result<std::string> clean_title(std::string_view text) {
    std::string_view t = trim(text);
    // For a title of only "#" characters the search gives npos, and the min turns that into the
    // full length, which leaves an empty title to be refused below. "## dev" becomes " dev" here,
    // which is why a second trim follows.
    t.remove_prefix(std::min(t.find_first_not_of('#'), t.size()));
    t = trim(t);
    if (t.empty() || !plain_text(t, kMaxTitle))
        return fail(Error::Refused{fmt::format("names are 1..{} characters", kMaxTitle)});
    return std::string(t);
}

Result<std::string> clean_topic(std::string_view text) {
    std::string_view t = trim(text);
    if (!plain_text(t, kMaxTopic))
        return fail(Error::Refused{fmt::format("topics are at most {} characters", kMaxTopic)});
    return std::string(t);
}

std::optional<std::string> clean_account(std::string_view text) {
    std::string t = lower(trim(text));
    if (!wexa_proto::parse_account(t)) return std::nullopt;
    return t;
}

std::optional<std::string> clean_mention(std::string_view text) {
    std::string t = lower(trim(text));
    if (t == "*" || wexa_proto::parse_account(t)) return t;
    // That is "@" followed by 1 to 32 handle bytes; a lone "@" is refused.
    if (t.size() >= 2 && t.size() <= 33 && t.front() == '@' &&
        std::all_of(t.begin() + 1, t.end(), valid_handle_byte))
        return t;
    return std::nullopt;
}

std::string short_preview(std::string_view text) {
    std::string out(first_chars(text, kPreviewChars));
    if (out.size() < text.size()) out += "\u2026";
    return out;
}

std::string devices_digest(std::vector<std::string> members) {
    // Sorting the by-value copy makes the digest independent of member order: "b", "a" and "a",
    // "b" both hash "a,b".
    std::sort(members.begin(), members.end());
    std::string joined;
    for (const auto& m : members) {
        if (!joined.empty()) joined += ',';
        joined += m;
    }
    return wexa_proto::b64(wexa_crypto::sha256(wexa_base::as_bytes(joined)));
}

std::string devices_digest(const wexa_core::Conversation& group) {
    return devices_digest(group.members());
}

void sanitize_conversation(ConversationInfo& c) {
    c.topic = std::string(first_chars(c.topic, kMaxTopic));
    // Malformed ids go before the cap is applied, so they do not use up places that valid pins
    // could keep.
    std::erase_if(c.pins, [](const std::string& id) { return !valid_pin_id(id); });
    if (c.pins.size() > kMaxPins) c.pins.resize(kMaxPins);
    c.prefs = ConvPrefs::sanitized(std::move(c.prefs));
    team::sanitize(c);
    direct_to_group(c);
}

void merge_conversation(ConversationInfo& local, const ConversationInfo& incoming) {
    // A missing stamp reads as 0 and newer is strict, so on a tie, or when neither side has a
    // stamp, the local value stays.
    const auto stamp = [](const ConversationInfo& c, const std::string& key) -> std::uint64_t {
        auto it = c.meta_ts.find(key);
        return it == c.meta_ts.end() ? 0 : it->second;
    };
    const auto newer = [&](const std::string& key) { return stamp(incoming, key) > stamp(local, key); };

    // These fields must be merged before the loop over meta_ts below, which raises the local
    // stamps; after it, newer would no longer see the incoming values as newer.
    if (newer("kind")) local.kind = incoming.kind;
    if (newer("topic")) local.topic = std::string(first_chars(incoming.topic, kMaxTopic));
    if (newer("archived")) local.archived = incoming.archived;
    // A newer team with an invalid id clears the local team instead of keeping the old one.
    if (newer("team"))
        local.team = incoming.team && team::valid_team_id(*incoming.team) ? incoming.team : std::nullopt;
    if (newer("public")) local.public_ = incoming.public_;

    ConversationInfo repaired = incoming;
    team::sanitize(repaired);
    for (auto& [id, entry] : repaired.team_dir) {
        // A known id can be replaced even when the directory is full; the limit only holds back
        // new ids.
        auto it = local.team_dir.find(id);
        if (it != local.team_dir.end()) {
            if (entry.beats(it->second)) it->second = std::move(entry);
        } else if (local.team_dir.size() < team::kMaxDirEntries) {
            local.team_dir.emplace(id, std::move(entry));
        }
    }

    static constexpr std::string_view kPin = "pin:";
    for (const auto& [key, ts] : incoming.meta_ts) {
        if (ts <= stamp(local, key)) continue;
        if (local.meta_ts.size() >= kMaxMetaKeys) continue;
        if (key.starts_with(kPin)) {
            const std::string id = key.substr(kPin.size());
            // The id is removed first in either case, so a pin that is set again moves to the end
            // of the list instead of appearing twice.
            std::erase(local.pins, id);
            const bool pinned =
                std::find(incoming.pins.begin(), incoming.pins.end(), id) != incoming.pins.end();
            if (pinned && local.pins.size() < kMaxPins) local.pins.push_back(id);
        }
        local.meta_ts[key] = ts;
    }

    // The prefs carry their own stamp and are replaced as a whole, never field by field.
    if (incoming.prefs.updated > local.prefs.updated) local.prefs = ConvPrefs::sanitized(incoming.prefs);
    direct_to_group(local);
}

}  // namespace wexa_client::workspace
