// The bounds of the kept early group messages, and their member table.
#include "wexa-client/src/records/messaging/early.hpp"

#include <algorithm>
#include <utility>

#include "wexa-base/src/json.hpp"
#include "wexa-proto/src/identity.hpp"

constexpr auto wexa_client::early::Held::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("message", &Held::message), j::defaulted("at", &Held::at),
                      j::defaulted("from", &Held::from, j::Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::early::Held);

namespace wexa_client::early {

namespace {

// What one share holds within a scope (one group, or all).
struct Tally {
    std::size_t count = 0;
    std::size_t bytes = 0;
};

// The share of each sender seen in one hold(), each worked out once.
class Shares {
  public:
    const std::string& of(const Held& held) {
        auto it = known_.find(held.from);
        if (it == known_.end()) it = known_.emplace(held.from, share_of(held)).first;
        return it->second;
    }

  private:
    std::map<std::string, std::string, std::less<>> known_;
};

// The kept messages of the scope (`only`, or every group when null) by share.
std::map<std::string, Tally> tally(const Hold& h, const std::string* only, Shares& shares) {
    std::map<std::string, Tally> out;
    for (const auto& [id, list] : h) {
        if (only && id != *only) continue;
        for (const auto& m : list) {
            Tally& t = out[shares.of(m)];
            ++t.count;
            t.bytes += m.message.size();
        }
    }
    return out;
}

bool over(const std::map<std::string, Tally>& shares, std::size_t count, std::size_t bytes) {
    Tally all;
    for (const auto& [share, t] : shares) {
        all.count += t.count;
        all.bytes += t.bytes;
    }
    return all.count > count || all.bytes > bytes;
}

// Where the new message stands while others go.
struct Newcomer {
    const std::string& conversation;
    std::size_t index;
    bool kept = true;
};

// Drops the newest message of the largest share of the scope (by count when the count bound is
// passed, else by bytes); with n shares in a scope past its bound, the largest holds more than 1/n
// of it, so no share under its part loses one.
void drop_newest_of_largest(Hold& h, const std::string* only, std::size_t count_bound, Newcomer& n,
                            Shares& cache) {
    const auto shares = tally(h, only, cache);
    std::size_t all = 0;
    for (const auto& [share, t] : shares) all += t.count;
    const bool by_count = all > count_bound;
    auto largest = shares.begin();
    for (auto it = shares.begin(); it != shares.end(); ++it)
        if ((by_count ? it->second.count : it->second.bytes) >
            (by_count ? largest->second.count : largest->second.bytes))
            largest = it;
    // The newcomer is the newest of its share; else the latest stamp, the later of equal ones.
    Hold::iterator group = h.end();
    std::size_t at = 0;
    if (n.kept && cache.of(h[n.conversation][n.index]) == largest->first) {
        group = h.find(n.conversation);
        at = n.index;
    } else {
        for (auto it = h.begin(); it != h.end(); ++it) {
            if (only && it->first != *only) continue;
            for (std::size_t i = 0; i < it->second.size(); ++i)
                if (cache.of(it->second[i]) == largest->first &&
                    (group == h.end() || it->second[i].at >= group->second[at].at)) {
                    group = it;
                    at = i;
                }
        }
    }
    if (group->first == n.conversation && n.kept) {
        if (at == n.index) n.kept = false;
        if (at < n.index) --n.index;
    }
    group->second.erase(group->second.begin() + static_cast<std::ptrdiff_t>(at));
    if (group->second.empty()) h.erase(group);
}

}  // namespace

std::string share_of(const Held& held) {
    if (held.from.empty()) return {};
    auto account = wexa_proto::account_of(held.from);
    return account ? std::move(account).value() : std::string();
}

Kept hold(Hold& h, const std::string& conversation, Held held) {
    Kept out;
    const std::string share = share_of(held);
    // What names no device is kept as naming none.
    if (share.empty()) held.from.clear();
    Shares cache;
    const Tally mine = tally(h, nullptr, cache)[share];
    const std::size_t size = held.message.size();
    if (mine.count + 1 > kPerShare || mine.bytes + size > kShareBytes) {
        out.dropped = 1;
        return out;
    }
    auto& list = h[conversation];
    list.push_back(std::move(held));
    Newcomer n{conversation, list.size() - 1};
    while (over(tally(h, &conversation, cache), kPerGroup, kGroupBytes)) {
        drop_newest_of_largest(h, &conversation, kPerGroup, n, cache);
        ++out.dropped;
    }
    while (over(tally(h, nullptr, cache), kTotal, kTotalBytes)) {
        drop_newest_of_largest(h, nullptr, kTotal, n, cache);
        ++out.dropped;
    }
    out.kept = n.kept;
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
