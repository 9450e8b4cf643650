// One task of an automated system account's task tree, and the tolerant reader of an incoming task list.
#pragma once

#include "wexa-base/src/json_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wexa_client::tree {

namespace json = wexa_base::json;

struct TreeTask {
    std::string id;
    std::optional<std::string> parent;
    std::string title;
    std::string status;
    std::string kind;
    std::string host;
    std::string owner;
    std::uint64_t created = 0;
    std::uint64_t updated = 0;
    std::string last;
    std::optional<std::string> slug;
    std::optional<std::string> thread;

    WEXA_JSON_OUT_OF_LINE(TreeTask);
    bool operator==(const TreeTask&) const = default;
};

// At most this many elements of an incoming list are read.
inline constexpr std::size_t kMaxIncomingTasks = 1000;

// An array gives the tasks that read among its first 1000 elements, in order; anything else gives none.
std::vector<TreeTask> lenient_tasks(const json::Value& v);

// Field codec for an incoming "tasks" list: written as an array of tasks, read by lenient_tasks.
struct LenientTasks {
    static void write(json::Writer& w, const std::vector<TreeTask>& tasks);
    static wexa_base::Status read(const json::Value& v, std::vector<TreeTask>& out) {
        out = lenient_tasks(v);
        return {};
    }
};

}  // namespace wexa_client::tree
