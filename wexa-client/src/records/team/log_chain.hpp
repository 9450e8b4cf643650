// One team's log: every stored record, the chain chosen among them and the state after it, plus the
// words that describe an operation. Pure computations on values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/team/log_rules.hpp"
#include "wexa-client/src/records/team/log_signed.hpp"

namespace wexa_client::team_log {

struct TeamLog {
    std::map<std::string, SignedRecord> recs;  // by record id, chained or not
    std::vector<std::string> chain;            // accepted ids in chain order
    LogState state;                            // after the chain

    WEXA_JSON_OUT_OF_LINE(TeamLog);
    // The derived cache does not count.
    bool operator==(const TeamLog& o) const { return recs == o.recs && chain == o.chain && state == o.state; }

    // Stores a record under its id unless that id is there; true when it was new. Records added this
    // way let the next rebuild start from where they attach instead of from the genesis; records added
    // to or removed from `recs` directly make it start from the genesis. `chain` and `state` are
    // rebuild's to set.
    bool insert(std::string id, SignedRecord rec);
    // Recomputes chain and state from `recs` alone: from the genesis of lowest id, at each point the
    // child that the fork rule (log_chain.cpp) picks among those the rules and the chain's bound
    // allow. Equal to a full recomputation every time.
    void rebuild();
    // The state right after a chained record; nothing for an id outside the chain.
    std::optional<LogState> state_at(std::string_view id) const;
    // The last chained id, or "".
    std::string head() const;
    // Whether chain and state come from a rebuild on this device, not only from a saved store (whose
    // state lacks what is derived, such as each member's share).
    bool rebuilt() const;
    // How many readable stored records outside the chain each account signed, as the last rebuild
    // read them.
    std::map<std::string, std::size_t, std::less<>> waiting_by() const;

    // A chained record as the last rebuild read it.
    struct Step {
        std::string_view actor;
        std::uint64_t ts = 0;
        const Op* op = nullptr;
    };
    // The chain's records in order, valid until the log next changes; nothing when the chain was not
    // rebuilt on this device (a log as loaded), whose bodies the caller then reads itself.
    std::optional<std::vector<Step>> steps() const;

    // What rebuild keeps between calls; shared by copies until one of them rebuilds.
    struct Cache;

  private:
    bool incremental();
    void full();
    void walk(std::size_t from);
    void checkpoint();
    std::shared_ptr<Cache> cache_;
    std::vector<std::string> fresh_;  // inserted since the last rebuild
};

struct Description {
    std::string kind;
    std::string sentence;  // without a subject; empty when nothing applies
    bool operator==(const Description&) const = default;
};

Description describe(const Op& op);

}  // namespace wexa_client::team_log
