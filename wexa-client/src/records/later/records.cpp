/*
 * Converts reminders and scheduled messages to and from the tagged form in which they travel
 * between the user's devices, and holds the checks and stamps for local changes. The `kind` key
 * written by to_value is what from_value uses to pick the record type. Both kinds of change rely
 * on `updated` growing, which next_updated ensures.
 */
#include "wexa-client/src/records/later/records.hpp"

#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/later/stored.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::later {

namespace json = wexa_base::json;

json::Value Item::to_value() const {
    return std::visit(
        [](const auto& r) {
            json::Value v = json::to_value(r);
            using R = std::decay_t<decltype(r)>;
            // Whatever is not a Reminder is tagged "scheduled", so a third alternative in the
            // variant would need its own branch here and in from_value.
            v.set("kind", std::is_same_v<R, Reminder> ? "reminder" : "scheduled");
            return v.normalized();
        },
        record);
}

Result<Item> Item::from_value(const json::Value& v) {
    // find is called only on an object; any other value ends up in the same error as a missing
    // kind.
    const json::Value* kind = v.is_object() ? v.find("kind") : nullptr;
    if (kind == nullptr || !kind->is_string()) return fail(Error::Protocol{"later record without kind"});
    if (kind->as_string() == "reminder") {
        auto r = json::from_value<Reminder>(v);
        if (!r) return fail(Error::Protocol{"bad reminder"});
        return Item{std::move(*r)};
    }
    if (kind->as_string() == "scheduled") {
        auto s = json::from_value<Scheduled>(v);
        if (!s) return fail(Error::Protocol{"bad scheduled message"});
        return Item{std::move(*s)};
    }
    return fail(Error::Protocol{"unknown later record kind"});
}

bool valid_text(std::string_view text) {
    // The trimmed copy serves only the blank test; the size limit counts the untrimmed bytes.
    return text.size() <= kMaxText && !workspace::trim(text).empty();
}

Status check_at(std::uint64_t at) {
    const std::uint64_t now = wexa_base::rt::process_clock().now_ms();
    // Testing now < at first refuses the present moment and keeps the unsigned difference from
    // wrapping.
    if (now < at && at - now <= kMaxAhead) return {};
    return fail(Error::Refused{"pick a time in the future, at most a year ahead"});
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxId) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

std::uint64_t next_updated(std::uint64_t now, std::uint64_t previous) {
    // If the clock falls behind, with now 1000 and previous 1500, the result is 1501, so the new
    // change still counts as later.
    return std::max(now, previous + 1);
}

void changed_on(Scheduled& s, std::uint64_t now, std::string_view device) {
    s.updated = next_updated(now, s.updated);
    s.by = std::string(device);
}

void warn_left_out(std::string_view target, std::string_view what, std::string_view key,
                   const wexa_base::Status& why) {
    // A damaged key may be long: its start names it well enough.
    constexpr std::size_t kShown = 64;
    // The cut at 64 bytes can split a multi-byte character, so the UTF-8 repair has to come after
    // it.
    wexa_base::log::warn(target, "{} \"{}\" left out: {}", what, json::to_valid_utf8(key.substr(0, kShown)),
                         why.error());
}

}  // namespace wexa_client::later
