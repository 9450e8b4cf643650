// Arbitrary bytes as another own device's workspace preferences, a system's task tree, a task request
// and a line of text: nothing may crash, and what the cleaners keep must hold their promises.
#include <cstdlib>
#include <set>
#include <string>
#include <unordered_map>

#include "fuzz/round_trip.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/team/workspace_prefs.hpp"
#include "wexa-client/src/records/team/ws_state.hpp"
#include "wexa-client/src/team/task_tree.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace json = wexa_base::json;
namespace tree = wexa_client::tree;
namespace ws = wexa_client::workspace;

namespace {

// A fixed clock, so that an input gives the same result on each run.
constexpr std::uint64_t kNow = 1'750'000'000'000ULL;

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

// True for trimmed text of at most max characters that decodes throughout and has no control
// characters. Empty text passes, so callers that need content test for it themselves.
bool one_line(std::string_view s, std::size_t max) {
    if (ws::char_count(s) > max || wexa_proto::utf8::trim(s) != s) return false;
    // next() moves i forward itself, which is why the loop has no step of its own.
    for (std::size_t i = 0; i < s.size();) {
        auto cp = wexa_proto::utf8::next(s, i);
        if (!cp || wexa_proto::utf8::is_control(*cp)) return false;
    }
    return true;
}

void prefs(const json::Value& v) {
    auto read = json::from_value<ws::WorkspacePrefs>(v);
    if (!read) return;
    // The strict reading takes its copy first, since the lenient one below consumes the value.
    auto strict = ws::WorkspacePrefs::sanitized(*read);
    auto p = ws::WorkspacePrefs::lenient_sanitized(std::move(*read));
    check(p.keywords.size() <= 50 && p.sections.size() <= 50 && p.systems.size() <= 200);
    for (const auto& k : p.keywords) check(!k.empty() && ws::plain_text(k, 64));
    for (const auto& s : p.sections) check(!s.empty() && ws::plain_text(s, 40));
    if (p.dnd) check(p.dnd->start_min < 1440 && p.dnd->end_min < 1440 && p.dnd->except.size() <= 2000);
    // Cleaning an account key again must change nothing, so each key is already in its clean form.
    for (const auto& [account, grant] : p.systems)
        check(ws::clean_account(account) == account && ws::char_count(grant.label) <= 40);
    if (strict) check(strict->keywords.size() <= 50);
}

void tasks(const json::Value& v) {
    auto repaired = tree::sanitize_tree(tree::lenient_tasks(v), kNow);
    check(repaired.size() <= tree::kMaxTasks);
    std::unordered_map<std::string, std::size_t> at;
    // emplace reports false for an id already present, so this also proves the ids unique.
    for (std::size_t i = 0; i < repaired.size(); ++i) check(at.emplace(repaired[i].id, i).second);
    for (const auto& t : repaired) {
        check(one_line(t.title, 120) && !t.title.empty() && one_line(t.host, 64) && one_line(t.last, 200));
        check(t.created <= kNow && t.updated <= kNow);
        std::size_t depth = 1;
        // Walks up to the root. Each parent must exist, and a cycle cannot hang the loop: depth
        // grows with each step until it passes kMaxDepth and the check aborts.
        for (auto p = t.parent; p; ++depth) {
            auto up = at.find(*p);
            check(up != at.end() && depth <= tree::kMaxDepth);
            p = repaired[up->second].parent;
        }
    }
    // Repair must settle in one pass: a second run over its own result changes nothing.
    check(tree::sanitize_tree(repaired, kNow) == repaired);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Runs before the parse, so input that is not JSON still tests the cleaner.
    check(one_line(tree::clean(text, 64), 64));
    (void)ws::system_label(text);
    auto v = json::parse(text);
    if (!v) return 0;
    prefs(*v);
    tasks(*v);
    // The list may be the whole value or sit under "tasks", so both shapes are tried.
    if (v->is_object())
        if (const auto* list = v->find("tasks")) tasks(*list);
    wexa_fuzz::round_trip<ws::WsState>(text);
    if (auto r = json::from_value<ws::TaskRequest>(*v)) {
        (void)r->problem();
        (void)r->fallback_body(r->title);
        (void)r->accepts("text", r->title);
        if (auto s = ws::TaskRequest::sanitized(*r)) check(!s->problem());
    }
    return 0;
}
