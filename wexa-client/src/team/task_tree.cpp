/*
 * Turns a list of tasks into a bounded one whose parent links form a forest no deeper than
 * kMaxDepth. A first pass, in input order, drops tasks without a usable id or title, cleans the
 * fields of the others and indexes the kept ones by id. Only then are the parent links walked,
 * since a parent may come later in the list or have been dropped. A bad optional field costs the
 * task that field, not its place.
 */
#include "wexa-client/src/team/task_tree.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "wexa-proto/src/utf8.hpp"

namespace wexa_client::tree {

namespace {

namespace utf8 = wexa_proto::utf8;

constexpr std::size_t kMaxTitle = 120;
constexpr std::size_t kMaxField = 64;
constexpr std::size_t kMaxLast = 200;
constexpr std::size_t kMaxKind = 16;
constexpr std::size_t kMaxId = 64;

constexpr std::string_view kStatuses[] = {"pending", "running", "blocked", "done", "failed", "cancelled"};

bool alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool lower_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

template <class Ok>
bool word(std::string_view s, std::size_t max, Ok ok) {
    // The empty check is needed because all_of is true for an empty range. Sizes are in bytes.
    return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), ok);
}

bool id_ok(std::string_view s) {
    return word(s, kMaxId, [](char c) { return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}
bool slug_ok(std::string_view s) {
    return word(s, kMaxId, [](char c) { return lower_digit(c) || c == '.' || c == '_' || c == '-'; });
}
bool thread_ok(std::string_view s) {
    return word(s, kMaxId, [](char c) { return alnum(c) || c == '_' || c == '-'; });
}
bool kind_ok(std::string_view s) {
    return word(s, kMaxKind, [](char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == '_'; });
}

std::string_view trim_end(std::string_view s) {
    std::string_view t = utf8::trim(s);
    return t.empty() ? t : s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

void keep_if(std::optional<std::string>& v, bool (*ok)(std::string_view)) {
    if (v && !ok(*v)) v.reset();
}

// The depth walk of the kept tasks: broken cycles, dangling parents and chains deeper than kMaxDepth
// become roots. Each task is settled once.
void settle_parents(std::vector<TreeTask>& tasks,
                    const std::unordered_map<std::string_view, std::size_t>& index) {
    // Zero means not settled yet; a root has depth 1.
    std::vector<std::size_t> depth(tasks.size(), 0);
    std::vector<char> on_path(tasks.size(), 0);
    std::vector<std::size_t> path;
    for (std::size_t z = 0; z < tasks.size(); ++z) {
        if (depth[z] != 0) continue;
        path.assign(1, z);
        on_path[z] = 1;
        std::size_t count = 0;
        for (;;) {
            const std::size_t u = path.back();
            // The climb met a task settled by an earlier walk. It leaves the path so its depth
            // stays as it is, and the count goes on from there for the tasks below it.
            if (depth[u] != 0) {
                path.pop_back();
                on_path[u] = 0;
                count = depth[u];
                break;
            }
            auto& parent = tasks[u].parent;
            if (!parent) break;
            auto p = index.find(*parent);
            // A parent already on the path closes a cycle, and the link that closes it is the one
            // cut. With A under B and B under A, a walk from A makes B the root and A its child.
            if (p == index.end() || on_path[p->second]) {
                parent.reset();
                break;
            }
            path.push_back(p->second);
            on_path[p->second] = 1;
        }
        // The path was gathered from child to ancestor, so going backwards hands out depths from
        // the top down.
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            // The first task past the limit becomes a root and those below it stay attached. Were
            // the limit 3, a chain a, b, c, d, e would split into a-b-c and d-e.
            if (++count > kMaxDepth) {
                tasks[*it].parent.reset();
                count = 1;
            }
            depth[*it] = count;
            // A flag left set would make a later walk take a sound link to this task for a cycle.
            on_path[*it] = 0;
        }
    }
}

}  // namespace

// Makes one line of at most max code points. Line breaks and tabs become spaces so the words
// around them stay apart; runs of spaces are not merged.
std::string clean(std::string_view text, std::size_t max) {
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        auto cp = utf8::next(text, i);
        if (!cp) continue;  // an ill-formed byte is dropped like a control character
        if (*cp == U'\t' || *cp == U'\n' || *cp == U'\r')
            line.push_back(' ');
        else if (!utf8::is_control(*cp))
            line.append(text.substr(at, i - at));
    }
    std::string_view t = utf8::trim(line);
    std::size_t end = 0;
    // n counts code points while end moves in bytes, so a multi-byte character is never split.
    for (std::size_t n = 0; n < max && end < t.size(); ++n) utf8::next(t, end);
    // The cut can fall right after a blank: "ab cd" at max 3 gives "ab ", trimmed here to "ab".
    return std::string(trim_end(t.substr(0, end)));
}

std::vector<TreeTask> sanitize_tree(std::vector<TreeTask> tasks, std::uint64_t now) {
    std::vector<TreeTask> out;
    // Reserved once, so the views of the kept ids stay valid.
    out.reserve(std::min(tasks.size(), kMaxTasks));
    std::unordered_map<std::string_view, std::size_t> taken;
    taken.reserve(out.capacity());
    for (auto& t : tasks) {
        if (out.size() >= kMaxTasks) break;
        // Of tasks with the same id the first kept one wins; one dropped for its empty title does
        // not block a later one.
        if (!id_ok(t.id) || taken.contains(t.id)) continue;
        t.title = clean(t.title, kMaxTitle);
        if (t.title.empty()) continue;
        if (std::find(std::begin(kStatuses), std::end(kStatuses), t.status) == std::end(kStatuses))
            t.status = "unknown";
        if (!kind_ok(t.kind)) t.kind.clear();
        if (t.parent && (!id_ok(*t.parent) || *t.parent == t.id)) t.parent.reset();
        t.host = clean(t.host, kMaxField);
        t.owner = clean(t.owner, kMaxField);
        t.created = std::min(t.created, now);
        t.updated = std::min(t.updated, now);
        t.last = clean(t.last, kMaxLast);
        keep_if(t.slug, slug_ok);
        keep_if(t.thread, thread_ok);
        out.push_back(std::move(t));
        // Keyed by the id in its final place, after the move, as a view of t.id would not outlast
        // this call.
        taken.emplace(out.back().id, out.size() - 1);
    }
    settle_parents(out, taken);
    return out;
}

}  // namespace wexa_client::tree
