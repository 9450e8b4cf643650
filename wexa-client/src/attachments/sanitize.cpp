/*
 * Cleans attachment records and outgoing notes before the rest of the client relies on them. A
 * received record goes through Attachment::sanitized, which rejects it outright when its ids, key
 * or sizes are wrong, but only repairs or drops its descriptive parts. An outgoing request goes
 * through NewAttachment::checked_note, which refuses with a message instead of dropping. Both
 * paths share the same MIME, duration and waveform limits. Notes are compared with exact
 * lower-case MIME types, so sanitize_mime has to run before any note check.
 */
#include "wexa-client/src/attachments/sanitize.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/records/attachments/image_mime.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client::attachments {

namespace {

constexpr std::string_view kOctet = "application/octet-stream";
constexpr std::size_t kMaxMime = 100;
constexpr std::size_t kMaxName = 200;
// The base64 length of a full waveform: 128 bytes make 43 groups of three, the last one padded,
// and 43 * 4 = 172.
constexpr std::size_t kMaxWaveText = 172;

bool hex_id(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Expects a MIME type already cleaned by sanitize_mime, since the comparison is exact. An unknown
// note kind matches nothing and so counts as unacceptable.
bool note_accepts(std::string_view note, std::string_view mime) {
    if (note == "gif") return mime == "image/gif" || mime == "image/webp" || mime == "video/mp4";
    if (note == "voice") return is_audio_mime(mime);
    if (note == "video") return mime == "video/mp4" || mime == "video/webm";
    return false;
}

// A missing duration fails just as zero does, so a voice or video note cannot go without one.
bool timed(std::optional<std::uint64_t> dur) {
    return dur && *dur >= 1 && *dur <= kMaxNoteMs;
}

bool dropped_char(char32_t c) {
    switch (c) {
        case U'"':
        case U'*':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|':
            return true;
        default:
            break;
    }
    return wexa_proto::utf8::is_control(c) || wexa_proto::utf8::is_direction(c);
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max) {
    // Cutting at a fixed byte could split a multi-byte character. With 199 ASCII bytes followed by
    // a two-byte character and a limit of 200, the step to 201 passes the limit and the result is
    // the first 199 bytes.
    if (s.size() <= max) return s;
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        wexa_proto::utf8::next(s, i);
        if (i > max) return s.substr(0, at);
        end = i;
    }
    return s.substr(0, end);
}

// Windows reserves these device names whatever their case or extension, so only the part before
// the first dot is compared: "con.txt" gives "CON" and matches, "console.txt" does not.
bool reserved_stem(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

}  // namespace

bool is_audio_mime(std::string_view mime) {
    return mime == "audio/ogg" || mime == "audio/mp4" || mime == "audio/aac" || mime == "audio/webm" ||
           mime == "audio/mpeg";
}

std::string sanitize_mime(std::string_view mime) {
    std::string m(workspace::trim(mime));
    for (char& c : m)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Parameters after the first semicolon go, so " Image/PNG; q=1" ends as "image/png". The
    // trimmed view points into m, so it is copied to a new string before m is assigned.
    m = std::string(workspace::trim(std::string_view(m).substr(0, m.find(';'))));
    // The slash may be neither first nor last, which leaves text on both sides of it. Anything
    // that fails becomes the generic octet-stream type, so the result is never empty.
    std::size_t slash = m.find('/');
    bool ok = m.size() <= kMaxMime && slash != std::string::npos && slash != 0 && slash + 1 != m.size() &&
              std::all_of(m.begin(), m.end(), [](char c) {
                  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '+' || c == '-' || c == '.' || c == '/' || c == '_';
              });
    return ok ? m : std::string(kOctet);
}

std::string sanitize_name(std::string_view name) {
    std::string kept;
    kept.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        std::size_t at = i;
        auto cp = wexa_proto::utf8::next(name, i);
        // Only decoded characters can be dropped; bytes that do not decode are copied as they
        // stand.
        if (cp && dropped_char(*cp)) continue;
        kept.append(name.substr(at, i - at));
    }
    // Characters are dropped first because that can expose new leading spaces or dots: "
    // ../a:b.txt" becomes " ..ab.txt" and then "ab.txt". The second trim removes spaces that stood
    // behind the dots.
    std::string_view s = workspace::trim(kept);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    s = workspace::trim(s);
    s = cut_bytes(s, kMaxName);
    // A name made only of dropped characters, dots or spaces ends here, so callers always get a
    // non-empty name.
    if (s.empty()) return "file";
    if (reserved_stem(s)) return "_" + std::string(s);
    return std::string(s);
}

void Attachment::sanitize_note(Attachment& a) {
    // The order matters: the waveform test below reads a.note, so a note dropped for its MIME type
    // or duration takes its waveform with it.
    if (a.note && !note_accepts(*a.note, a.mime)) a.note.reset();
    if (a.note && *a.note != "gif" && !timed(a.dur)) a.note.reset();
    if (a.wave) {
        // The text length is checked before decoding to bound the work. The decoded size still
        // needs its own check, because 172 characters without padding decode to 129 bytes, one
        // over the limit.
        bool keep = a.note == "voice" && a.wave->size() <= kMaxWaveText;
        if (keep) {
            auto bytes = wexa_base::unb64(*a.wave);
            keep = bytes && !bytes->empty() && bytes->size() <= kMaxWave;
        }
        if (!keep) a.wave.reset();
    }
}

std::optional<Attachment> Attachment::sanitized(Attachment a, std::uint64_t now_s) {
    // These checks guard what is needed to identify and decrypt the file, so a failure discards
    // the whole record. Later failures only cost the part concerned.
    if (!hex_id(a.id) || !hex_id(a.digest)) return std::nullopt;
    auto key = wexa_base::unb64(a.key);
    if (!key || key->size() != 32) return std::nullopt;
    if (a.size < 1 || a.size > kMaxSize || a.ct != encrypted_size(a.size)) return std::nullopt;
    a.mime = sanitize_mime(a.mime);
    a.name = sanitize_name(a.name);
    if (a.caption && a.caption->size() > kMaxCaption) a.caption.reset();
    if (a.thumb) {
        auto bytes = wexa_base::unb64(*a.thumb);
        if (!bytes || bytes->size() < 3 || bytes->size() > kMaxThumb || !image_mime(*bytes)) a.thumb.reset();
    }
    // Zero means no expiry was given and gets the 30-day default. Other values are capped at 31
    // days from now, while an earlier time, even a past one, stays as it is.
    a.expires = a.expires == 0 ? now_s + kDefaultExpiryS : std::min(a.expires, now_s + kMaxExpiryS);
    // Both flags are cleared whatever the incoming record said, so a sender cannot set them.
    a.downloaded = false;
    a.owner = false;
    sanitize_note(a);
    return a;
}

Result<NewAttachment::Note> NewAttachment::checked_note() const {
    const std::string m = sanitize_mime(mime);
    const Error bad_wave =
        Error::Refused{fmt::format("a waveform is 1 to {} samples of a voice message", kMaxWave)};
    if (!note) {
        if (wave) return fail(Error::Refused{"a waveform belongs to a voice message"});
        return Note{};
    }
    // An unknown note kind is refused here too. The kind is written as JSON, which quotes and
    // escapes caller-supplied text in the message.
    if (!note_accepts(*note, m))
        return fail(Error::Refused{fmt::format("a {} message cannot be a {} file",
                                               wexa_base::json::write(wexa_base::json::Value(*note)), m)});
    // Returns before the duration check, so a gif note needs no duration.
    if (*note == "gif") {
        if (wave) return fail(bad_wave);
        return Note{*note, std::nullopt};
    }
    if (!timed(dur))
        return fail(Error::Refused{fmt::format("voice and video messages are 1 ms to {} minutes long", 30)});
    if (!wave) return Note{*note, std::nullopt};
    // The waveform is raw bytes here, so its limit is compared directly and base64 is applied only
    // on success. A video note with a waveform is refused here.
    if (*note != "voice" || wave->empty() || wave->size() > kMaxWave) return fail(bad_wave);
    return Note{*note, wexa_base::b64(*wave)};
}

}  // namespace wexa_client::attachments
