// Reminders and scheduled messages: the user's own records, kept in step across their own devices by
// the `updated` time of each record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/error.hpp"

namespace wexa_client::later {

inline constexpr std::size_t kMaxEntries = 500;             // per map, every state counted
inline constexpr std::size_t kMaxText = 16384;              // bytes
inline constexpr std::size_t kMaxNote = 200;                // characters
inline constexpr std::size_t kMaxId = 64;                   // bytes
inline constexpr std::uint64_t kMaxAhead = 31'622'400'000;  // 366 days
inline constexpr std::uint64_t kHandOver = 120'000;         // another device's wait
inline constexpr std::uint64_t kPruneAge = 2'592'000'000;   // 30 days

struct Reminder {
    std::string id;
    std::string conversation;
    std::string message;
    std::uint64_t at = 0;
    std::string note;
    bool done = false;
    bool cancelled = false;
    std::uint64_t updated = 0;

    WEXA_JSON_OUT_OF_LINE(Reminder);
    static constexpr bool json_array_form = false;
    bool pending() const { return !done && !cancelled; }
    bool operator==(const Reminder&) const = default;
};

struct Scheduled {
    std::string id;
    std::string conversation;
    std::string text;
    std::optional<std::string> thread;
    std::uint64_t at = 0;
    std::string device;
    bool sent = false;
    bool cancelled = false;
    std::optional<std::string> error;
    std::uint64_t updated = 0;
    // The device that made the change `updated` stamps; empty when not known. Decides between two
    // copies with the same `updated`, alike on every device.
    std::string by;

    WEXA_JSON_OUT_OF_LINE(Scheduled);
    static constexpr bool json_array_form = false;
    bool pending() const { return !sent && !cancelled && !error; }
    bool operator==(const Scheduled&) const = default;
};

// One record as it travels to the other own devices: its keys and `kind`, sorted.
struct Item {
    std::variant<Reminder, Scheduled> record;

    wexa_base::json::Value to_value() const;
    // Fails on a missing or unknown `kind` or a record that does not read.
    static Result<Item> from_value(const wexa_base::json::Value& v);
};

// 1..16384 bytes, not blank after Unicode white space is trimmed; the text is kept as it is.
bool valid_text(std::string_view text);
// After now and at most 366 days ahead, by the process clock.
Status check_at(std::uint64_t at);
// 1..64 bytes of [A-Za-z0-9_-].
bool valid_id(std::string_view id);
// The larger of now and `previous` + 1: every local change moves `updated` on.
std::uint64_t next_updated(std::uint64_t now, std::uint64_t previous);
// A change made on `device`: `updated` moves on as above and `by` names the device.
void changed_on(Scheduled& s, std::uint64_t now, std::string_view device);

}  // namespace wexa_client::later
