// The limits of attachment records, the outgoing note check, and the cleaning of MIME types and file
// names; received records are checked by Attachment::sanitized.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-client/src/records/attachments/records.hpp"
#include "wexa-client/src/records/error.hpp"

namespace wexa_client::attachments {

inline constexpr std::uint64_t kMaxSize = 104857600;  // 100 MiB of plaintext
inline constexpr std::size_t kMaxCaption = 8192;
inline constexpr std::size_t kMaxThumb = 24576;
inline constexpr std::uint64_t kMaxNoteMs = 1800000;  // 30 minutes
inline constexpr std::size_t kMaxWave = 128;
inline constexpr std::uint64_t kDefaultExpiryS = 2592000;  // 30 days
inline constexpr std::uint64_t kMaxExpiryS = 2678400;      // 31 days

std::string sanitize_mime(std::string_view mime);
std::string sanitize_name(std::string_view name);
bool is_audio_mime(std::string_view mime);

// What the send path asks for; in memory only.
struct NewAttachment {
    std::string name;
    std::string mime;
    std::uint64_t size = 0;
    std::optional<wexa_base::Bytes> thumb;
    std::optional<std::string> caption;
    std::optional<std::uint32_t> w;
    std::optional<std::uint32_t> h;
    std::optional<std::uint64_t> dur;
    std::optional<std::string> note;
    std::optional<wexa_base::Bytes> wave;

    struct Note {
        std::optional<std::string> note;
        std::optional<std::string> wave;  // standard padded base64
    };
    // The note and waveform to store, or the refusal of one the MIME type or duration rules out.
    Result<Note> checked_note() const;
};

}  // namespace wexa_client::attachments
