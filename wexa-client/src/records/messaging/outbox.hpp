// The outbox rules shared by the sends, the outbox task and the sync round's kick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/outbox.hpp"

namespace wexa_client::outbox {

inline constexpr std::size_t kMaxItems = 200;
inline constexpr std::uint64_t kFirstRetryS = 15;
inline constexpr std::uint64_t kMaxDelayS = 600;

// Transfer progress: bytes done, bytes in all.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

// One blob upload: the staged file, its digest and length, its lifetime on the server.
struct BlobUpload {
    std::filesystem::path path;
    std::string digest;
    std::uint64_t ct = 0;
    std::optional<std::uint64_t> ttl;
    Progress progress;
};
// The blob id and its expiry (Unix seconds), or the client error.
using BlobUploader = std::function<Result<std::pair<std::string, std::uint64_t>>(const BlobUpload&)>;

// Whether a failed attempt is worth retrying: transport failures, 409, 429, 5xx other than 507, and a
// contact's key change, which waits for the user's accept.
bool transient(const Error& e);
// The outbox clock, whole Unix seconds.
std::uint64_t now();
// The wait after a failure, by the tries counted after it.
std::uint64_t delay_s(std::uint32_t tries);

// One item as the outbox list shows it; the content key never leaves.
struct OutboxView {
    std::string id;
    std::string conversation;
    std::uint64_t created = 0;
    std::uint32_t tries = 0;
    std::string error;
    std::optional<std::string> text;
    std::optional<std::string> name;
    std::optional<std::string> mime;
    std::optional<std::uint64_t> size;

    WEXA_JSON_OUT_OF_LINE(OutboxView);
    bool operator==(const OutboxView&) const = default;
};

OutboxView view_of(const OutboxItem& item);

}  // namespace wexa_client::outbox
