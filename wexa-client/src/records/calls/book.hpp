// The calls this device knows about while the program runs, their media keys and ring timers. Nothing
// here is saved: a restart starts with empty books.
#pragma once

#include "wexa-base/src/bytes.hpp"
#include "wexa-client/src/records/calls/records.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-crypto/src/secret.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wexa_client::calls {

struct FrameKey {
    std::string pid;
    std::uint8_t index = 0;
    std::string key;

    WEXA_JSON_OUT_OF_LINE(FrameKey);
    bool operator==(const FrameKey&) const = default;
};

struct CallKeys {
    std::uint64_t epoch = 0;
    std::uint8_t send_index = 0;
    std::vector<FrameKey> keys;
    std::string verify;

    WEXA_JSON_OUT_OF_LINE(CallKeys);
    bool operator==(const CallKeys&) const = default;
};

struct CallJoin {
    CallInfo call;
    std::string url;
    std::string token;
    std::string pid;
    CallKeys keys;

    WEXA_JSON_OUT_OF_LINE(CallJoin);
    bool operator==(const CallJoin&) const = default;
};

struct EpochBase {
    wexa_crypto::SecretBuffer base;  // 32 bytes
    std::uint64_t at = 0;
};

inline constexpr std::size_t kKeptEpochs = 3;
inline constexpr std::uint64_t kRingMs = 45'000;
inline constexpr std::uint64_t kForgetMs = 300'000;
inline constexpr std::uint64_t kSwitchMs = 500;

struct Call {
    CallInfo info;
    std::string room;
    std::string pid;
    std::vector<std::string> busy;
    std::map<std::uint64_t, EpochBase> epochs;
    std::uint64_t ended_at = 0;
    bool answered = false;
};

// A hang-up that could not go when its call ended here (its send saves first, and the save failed):
// sent by the next tick, so the others do not stay in a call this device left.
struct OwedHangup {
    std::string conversation;
    Signal signal;
};
inline constexpr std::size_t kMaxOwed = 32;

// Callers take `mu` for short work only (no network, no disk), always inside the client lock.
struct Book {
    std::mutex mu;
    std::unordered_map<std::string, Call> calls;
    std::vector<OwedHangup> owed;  // oldest first, at most kMaxOwed

    // Needs `mu` held.
    bool in_a_call() const;
};

// One shared book per device id, created empty on first use.
std::shared_ptr<Book> book(std::string_view device);

bool is_hex(std::string_view text, std::size_t n);
std::string hexed(std::size_t n);
std::optional<std::string> account(std::string_view device);
// More than two distinct accounts among the member device ids.
bool is_group(const std::vector<std::string>& members);
// Members whose account differs from `account`; an id that does not parse stays unless `account` is none.
std::vector<std::string> other_accounts(const std::vector<std::string>& members,
                                        const std::optional<std::string>& account);

// Keeps `secret` as the base of `epoch` unless that epoch is held already; keeps the newest three.
void keep_epoch(Call& call, std::uint64_t epoch, wexa_crypto::SecretBuffer secret, std::uint64_t now);
// The page's keys for the kept epochs; "protocol: no key yet" without one.
Result<CallKeys> keys_response(const Call& call, const std::vector<std::string>& pids, std::uint64_t now);
// Drops participants and recorders that are neither `me` nor among `members`.
void drop_departed(Call& call, std::string_view me, const std::vector<std::string>& members);
void remove_participant(Call& call, std::string_view device);

// Twelve digits of v mod 10^12 in three groups of four.
std::string code_text(std::uint64_t v);
std::string duration_label(std::uint64_t ms);
// The conversation line written when a call ends.
std::string end_line(bool video, std::string_view reason, std::uint64_t connected_at, std::uint64_t now);

struct Expired {
    std::string call;
    std::optional<Signal> signal;  // to send before ending the call
    std::string reason;
};
// Expires rings due at `now` and forgets calls ended five minutes ago or more; takes `mu` itself.
std::vector<Expired> tick(Book& book, std::uint64_t now);

}  // namespace wexa_client::calls
