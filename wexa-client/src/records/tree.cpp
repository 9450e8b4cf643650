#include "wexa-client/src/records/tree.hpp"

#include "wexa-base/src/json.hpp"

#include <algorithm>

namespace wexa_client::tree {

void LenientTasks::write(json::Writer& w, const std::vector<TreeTask>& tasks) {
    json::Codec<std::vector<TreeTask>>::write(w, tasks);
}

std::vector<TreeTask> lenient_tasks(const json::Value& v) {
    std::vector<TreeTask> tasks;
    if (!v.is_array()) return tasks;
    const auto& arr = v.as_array();
    std::size_t n = std::min(arr.size(), kMaxIncomingTasks);
    for (std::size_t i = 0; i < n; ++i) {
        // A task repeated key counts with its last value, as in any generic value.
        if (auto t = json::from_value<TreeTask>(arr[i].normalized())) tasks.push_back(std::move(t).value());
    }
    return tasks;
}

}  // namespace wexa_client::tree
