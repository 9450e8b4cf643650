// The checks a task-request card passes before it is shown as a card rather than as text.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/team/workspace_records.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/error.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client::workspace {

namespace {

constexpr std::size_t kMaxTitleChars = 120;
constexpr std::size_t kMaxOptions = 8;
constexpr std::size_t kMaxLabelChars = 40;
constexpr std::size_t kMaxNoteChars = 1000;

// The limit counts bytes, which equals characters here because only ASCII is let through. A dot
// passes only where the caller asks for it, as for the task name but not for option keys.
bool token(std::string_view s, std::size_t max, bool dot) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || (dot && c == '.');
        if (!ok) return false;
    }
    return true;
}

// Relies on trim() returning a view into the same buffer, so the pointer difference is the number
// of leading blanks. For "  ab " that is 2, plus the trimmed size 2, which keeps the first 4
// bytes: "  ab".
std::string_view trim_end(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return t;
    // trim() cut both ends; keep the leading part as typed.
    return text.substr(0, static_cast<std::size_t>(t.data() - text.data()) + t.size());
}

}  // namespace

std::optional<std::string> TaskRequest::problem() const {
    if (!token(task, 64, true)) return "task must be [a-z0-9._-]{1,64}";
    // Counted whole: leading blanks count, and stay.
    if (trim(title).empty() || !plain_text(title, kMaxTitleChars))
        return fmt::format("request title must be 1..{} characters", kMaxTitleChars);
    if (options.size() > kMaxOptions) return fmt::format("at most {} options", kMaxOptions);
    if (options.empty() && !free_text) return "a request needs options or a typed answer";
    std::set<std::string> keys;
    for (const auto& o : options) {
        if (!token(o.key, 32, false))
            return fmt::format("option key {} must be [a-z0-9_-]{{1,32}}", wexa_proto::quoted_form(o.key));
        // The key is reserved only while a typed answer is allowed: accepts() tests for it before
        // it looks at the options, so such an option could not be chosen without a note.
        if (o.key == "text" && free_text) return "option key \"text\" is the typed answer";
        // Answers are matched by key alone, so two options sharing one could not be told apart.
        if (!keys.insert(o.key).second)
            return fmt::format("option key {} repeats", wexa_proto::quoted_form(o.key));
        if (trim(o.label).empty() || !plain_text(o.label, kMaxLabelChars))
            return fmt::format("option labels must be 1..{} characters", kMaxLabelChars);
    }
    return std::nullopt;
}

// An unknown style does not reject the request as a problem() does; it only falls back to the
// default look.
std::optional<TaskRequest> TaskRequest::sanitized(TaskRequest request) {
    if (request.problem()) return std::nullopt;
    for (auto& o : request.options)
        if (o.style != "danger" && o.style != "primary" && o.style != "default") o.style = "default";
    return request;
}

// The note's length limit holds for option answers too, though there a note is optional. Without
// free_text, "text" is an ordinary key and must be among the options.
bool TaskRequest::accepts(std::string_view key, const std::optional<std::string>& note) const {
    if (note && char_count(*note) > kMaxNoteChars) return false;
    if (key == "text" && free_text) return note && !trim(*note).empty();
    return std::any_of(options.begin(), options.end(), [&](const TaskOption& o) { return o.key == key; });
}

// A blank text is replaced by the title. Options Yes/yes and No/no plus a typed answer are listed
// as "Yes [yes] · No [no] · a typed answer".
std::string TaskRequest::fallback_body(std::string_view text) const {
    std::string lead = trim(text).empty() ? title : std::string(trim_end(text));
    std::string list;
    for (const auto& o : options) {
        if (!list.empty()) list += " \u00b7 ";
        list += fmt::format("{} [{}]", o.label, o.key);
    }
    if (free_text) {
        if (!list.empty()) list += " \u00b7 ";
        list += "a typed answer";
    }
    return fmt::format("{}\nOptions: {}\n(answer in WEXA 0.11 or later)", lead, list);
}

}  // namespace wexa_client::workspace
