// The bounds of the kept early group messages, and their member table.
#include "wexa-client/src/records/messaging/early.hpp"

#include <algorithm>
#include <utility>

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::early::Held::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("message", &Held::message), j::defaulted("at", &Held::at)};
}
WEXA_JSON_DEFINE(wexa_client::early::Held);

namespace wexa_client::early {

namespace {

std::size_t early_bytes(const std::vector<Held>& list) {
    std::size_t n = 0;
    for (const auto& m : list) n += m.message.size();
    return n;
}

}  // namespace

Kept hold(Hold& h, const std::string& conversation, Held held) {
    Kept out;
    if (held.message.size() > kGroupBytes) return out;
    auto& list = h[conversation];
    list.push_back(std::move(held));
    out.kept = true;
    std::size_t group_bytes = early_bytes(list);
    while (list.size() > kPerGroup || group_bytes > kGroupBytes) {
        group_bytes -= list.front().message.size();
        list.erase(list.begin());
        ++out.dropped;
    }
    std::size_t count = 0, bytes = 0;
    for (const auto& [id, l] : h) {
        count += l.size();
        bytes += early_bytes(l);
    }
    while (count > kTotal || bytes > kTotalBytes) {
        // The oldest of all but the new message, which is the last of its list.
        auto oldest = h.end();
        for (auto it = h.begin(); it != h.end(); ++it) {
            if (it->second.size() <= (it->first == conversation ? 1u : 0u)) continue;
            if (oldest == h.end() || it->second.front().at < oldest->second.front().at) oldest = it;
        }
        if (oldest == h.end()) break;
        auto& l = oldest->second;
        --count;
        bytes -= l.front().message.size();
        l.erase(l.begin());
        ++out.dropped;
        if (l.empty()) h.erase(oldest);
    }
    return out;
}

std::size_t expire(Hold& h, std::uint64_t now_ms) {
    std::size_t gone = 0;
    for (auto it = h.begin(); it != h.end();) {
        gone += std::erase_if(it->second, [&](const Held& m) { return m.at + kKeepMs <= now_ms; });
        it = it->second.empty() ? h.erase(it) : std::next(it);
    }
    return gone;
}

std::vector<Held> take(Hold& h, const std::string& conversation) {
    auto it = h.find(conversation);
    if (it == h.end()) return {};
    std::vector<Held> out = std::move(it->second);
    h.erase(it);
    return out;
}

}  // namespace wexa_client::early
