// The attachment record: where an encrypted file's blob lives, how to decrypt it and how to show it.
#pragma once

#include "wexa-base/src/json_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace wexa_client::attachments {

namespace json = wexa_base::json;

struct Attachment {
    std::string id;
    std::string key;  // standard padded base64 of the 32-byte file key
    std::string digest;
    std::string name;
    std::string mime;
    std::uint64_t size = 0;
    std::uint64_t ct = 0;
    std::optional<std::string> thumb;
    std::optional<std::uint32_t> w;
    std::optional<std::uint32_t> h;
    std::optional<std::uint64_t> dur;
    std::optional<std::string> caption;
    std::optional<std::string> note;
    std::optional<std::string> wave;
    std::uint64_t expires = 0;
    bool downloaded = false;  // local only
    bool owner = false;       // local only

    WEXA_JSON_OUT_OF_LINE(Attachment);
    bool operator==(const Attachment&) const = default;

    // A received record, accepted and repaired, or none when its id, digest, key, size or length is
    // wrong (sanitize.cpp).
    static std::optional<Attachment> sanitized(Attachment a, std::uint64_t now_s);
    // Drops a note its MIME type or duration does not allow, and a waveform that is not a voice note's.
    static void sanitize_note(Attachment& a);
};

}  // namespace wexa_client::attachments
