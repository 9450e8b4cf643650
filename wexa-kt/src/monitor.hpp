// Watches the log for devices of one account whose auth key this device does not know.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wexa-base/src/result.hpp"
#include "wexa-kt/src/error.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_kt {

struct Alert {
    std::string device;    // device id of the attestation
    std::string auth_key;  // as written in the attestation
    std::string kid;       // the home key that signed it
    std::uint64_t index{};
    std::uint64_t issued{};
    bool operator==(const Alert&) const = default;
};

// A failed scan still hands back what it found before the break: those leaves are consumed and are not
// read again, so dropping their alerts would hide a device.
struct ScanFailure {
    Error error;
    std::vector<Alert> alerts;
};

class Monitor {
  public:
    template <class Keys>
    Monitor(std::string account, const Keys& known, std::uint64_t next)
        : account_(std::move(account)), known_(known.begin(), known.end()), next_(next) {}

    // Leaves in the order received, each its index with its attestation, and the home keys by home. Only
    // a break in the index sequence fails; leaves that do not check out are skipped.
    wexa_base::Result<std::vector<Alert>, ScanFailure> scan(
        const std::vector<std::pair<std::uint64_t, wexa_proto::SignedAttestation>>& leaves,
        const std::map<std::string, wexa_proto::HomeKeys>& home_keys);

    const std::string& account() const { return account_; }
    const std::set<std::string>& known() const { return known_; }
    std::uint64_t next() const { return next_; }

  private:
    std::string account_;
    std::set<std::string> known_;
    std::uint64_t next_;
};

}  // namespace wexa_kt
