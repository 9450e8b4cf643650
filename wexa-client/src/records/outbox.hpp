// Unsent messages kept across restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/team/workspace_records.hpp"

namespace wexa_client::outbox {

// The rich extras a later attempt composes again.
struct OutRich {
    std::optional<std::string> thread;
    std::vector<std::string> mentions;
    std::optional<workspace::TaskRequest> request;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::optional("thread", &OutRich::thread, j::Omit::never),
                          j::defaulted("mentions", &OutRich::mentions),
                          j::optional("request", &OutRich::request, j::Omit::never)};
    }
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

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using P = PendingUpload;
        constexpr auto n = j::Omit::never;
        return std::tuple{j::required("tmp", &P::tmp),
                          j::required("key", &P::key),
                          j::required("digest", &P::digest),
                          j::required("ct", &P::ct),
                          j::required("name", &P::name),
                          j::required("mime", &P::mime),
                          j::required("size", &P::size),
                          j::optional("thumb", &P::thumb, n),
                          j::optional("w", &P::w, n),
                          j::optional("h", &P::h, n),
                          j::optional("dur", &P::dur, n),
                          j::optional("caption", &P::caption, n),
                          j::defaulted("forwarded", &P::forwarded),
                          j::optional("ttl", &P::ttl, n),
                          j::optional("blob", &P::blob, n),
                          j::optional("note", &P::note, n),
                          j::optional("wave", &P::wave, n)};
    }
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

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using I = OutboxItem;
        constexpr auto n = j::Omit::never;
        return std::tuple{j::required("id", &I::id),
                          j::required("conversation", &I::conversation),
                          j::required("created", &I::created),
                          j::defaulted("tries", &I::tries),
                          j::defaulted("next_try", &I::next_try),
                          j::defaulted("error", &I::error),
                          j::optional("text", &I::text, n),
                          j::optional("reply_to", &I::reply_to, n),
                          j::optional("upload", &I::upload, n),
                          j::lenient("rich", &I::rich)};
    }
    bool operator==(const OutboxItem&) const = default;
};

}  // namespace wexa_client::outbox
