// Unsent messages kept across restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/team/workspace_records.hpp"

namespace wexa_client::outbox {

// The rich extras a later attempt composes again.
struct OutRich {
    std::optional<std::string> thread;
    std::vector<std::string> mentions;
    std::optional<workspace::TaskRequest> request;

    WEXA_JSON_OUT_OF_LINE(OutRich);
    bool operator==(const OutRich&) const = default;
};

// An attachment encrypted into a staged file, waiting for its upload.
struct PendingUpload {
    std::string tmp;
    std::string key;
    std::string digest;
    std::uint64_t ct = 0;
    std::string name;
    std::string mime;
    std::uint64_t size = 0;
    std::optional<std::string> thumb;
    std::optional<std::uint32_t> w;
    std::optional<std::uint32_t> h;
    std::optional<std::uint64_t> dur;
    std::optional<std::string> caption;
    bool forwarded = false;
    std::optional<std::uint64_t> ttl;
    std::optional<std::pair<std::string, std::uint64_t>> blob;  // blob id and expiry once uploaded
    std::optional<std::string> note;
    std::optional<std::string> wave;

    WEXA_JSON_OUT_OF_LINE(PendingUpload);
    bool operator==(const PendingUpload&) const = default;
};

struct OutboxItem {
    std::string id;
    std::string conversation;
    std::uint64_t created = 0;  // Unix ms when queued
    std::uint32_t tries = 0;
    std::uint64_t next_try = 0;  // Unix seconds
    std::string error;
    std::optional<std::string> text;
    std::optional<std::string> reply_to;
    std::optional<PendingUpload> upload;
    std::optional<OutRich> rich;

    WEXA_JSON_OUT_OF_LINE(OutboxItem);
    bool operator==(const OutboxItem&) const = default;
};

}  // namespace wexa_client::outbox
