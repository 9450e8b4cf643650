// The attachment record's checks and repairs, the note check and the name and type cleaners.
#include <gtest/gtest.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/attachments/sanitize.hpp"
#include "wexa-client/src/records/attachments/attachments.hpp"

namespace wexa_client::attachments {
namespace {

// A fixed clock, handed to sanitized() as the current time, which makes the expiry limits below
// exact.
constexpr std::uint64_t kNow = 1'800'000'000;

// A record that passes the checks, for tests to spoil one field at a time. The digest is in upper
// case and both flags are set so that a test can see what sanitized() does with them.
Attachment good() {
    Attachment a;
    a.id = std::string(64, 'a');
    a.key = wexa_base::b64(wexa_base::Bytes(32, 7));
    a.digest = std::string(64, 'F');
    a.name = "photo.jpg";
    a.mime = "image/jpeg";
    a.size = 100;
    a.ct = 147;
    a.expires = kNow + 10;
    a.downloaded = true;
    a.owner = true;
    return a;
}

// Base64 of n bytes that start with the JPEG marker FF D8 FF; n must be at least 3. The thumbnail
// limit counts these n bytes, not the longer base64 text.
std::string jpeg(std::size_t n) {
    wexa_base::Bytes b(n, 0);
    b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF;
    return wexa_base::b64(b);
}

TEST(AttachmentRules, RejectsWhatCannotNameOrOpenAFile) {
    // A row changes what its label names and expects the whole record to be refused. Size 0 comes
    // with ct 44, which is the right encrypted size for it, so the size alone is at fault. For
    // size 100 the right ct is 147, and 148 is already refused.
    struct Row {
        const char* what;
        void (*change)(Attachment&);
    } rows[] = {
        {"id of 63", [](Attachment& a) { a.id.pop_back(); }},
        {"id of 65", [](Attachment& a) { a.id += "a"; }},
        {"digest with g", [](Attachment& a) { a.digest[5] = 'g'; }},
        {"key of 31", [](Attachment& a) { a.key = wexa_base::b64(wexa_base::Bytes(31, 1)); }},
        {"key of 33", [](Attachment& a) { a.key = wexa_base::b64(wexa_base::Bytes(33, 1)); }},
        {"size 0", [](Attachment& a) { a.size = 0, a.ct = 44; }},
        {"size over 100 MiB", [](Attachment& a) { a.size = 104857601, a.ct = 104864043; }},
        {"ct not of size", [](Attachment& a) { a.ct = 148; }},
        {"100 MiB with wrong ct", [](Attachment& a) { a.size = 104857600, a.ct = 104864026; }},
    };
    for (const auto& row : rows) {
        Attachment a = good();
        row.change(a);
        EXPECT_FALSE(Attachment::sanitized(a, kNow)) << row.what;
    }
    Attachment big = good();
    big.size = 104857600;
    big.ct = 104864027;
    auto ok = Attachment::sanitized(big, kNow);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->digest, std::string(64, 'F'));  // kept as it came
    // The sender set both flags, but they describe the sender's own copy, so they must not survive
    // in a received record.
    EXPECT_FALSE(ok->downloaded);
    EXPECT_FALSE(ok->owner);
}

// A fault in an optional field costs that field, not the record. The same `a` is used throughout
// and sanitized() leaves it unchanged, so the note and wave set once below are still there when a
// valid duration arrives.
TEST(AttachmentRules, RepairsSmallFaultsSilently) {
    Attachment a = good();
    a.caption = std::string(8192, 'c');
    EXPECT_TRUE(Attachment::sanitized(a, kNow)->caption);
    a.caption = std::string(8193, 'c');
    EXPECT_FALSE(Attachment::sanitized(a, kNow)->caption);

    a.thumb = jpeg(24576);
    EXPECT_TRUE(Attachment::sanitized(a, kNow)->thumb);
    a.thumb = jpeg(24577);
    EXPECT_FALSE(Attachment::sanitized(a, kNow)->thumb);
    // Small enough, but without the JPEG marker at the start.
    a.thumb = wexa_base::b64(wexa_base::to_bytes("GIF89a......"));
    EXPECT_FALSE(Attachment::sanitized(a, kNow)->thumb);

    // No expiry becomes 30 days from now, and 40 days are cut to 31. A time in the past stays as
    // it is, so an expired record does not come back to life.
    a.expires = 0;
    EXPECT_EQ(Attachment::sanitized(a, kNow)->expires, kNow + 2592000);
    a.expires = kNow + 40 * 86400;
    EXPECT_EQ(Attachment::sanitized(a, kNow)->expires, kNow + 2678400);
    a.expires = kNow - 5;
    EXPECT_EQ(Attachment::sanitized(a, kNow)->expires, kNow - 5);
    a.expires = kNow + 1;
    EXPECT_EQ(Attachment::sanitized(a, kNow)->expires, kNow + 1);

    a.mime = "audio/ogg";
    a.note = "voice";
    a.wave = wexa_base::b64(wexa_base::Bytes(128, 9));
    // Without a valid duration the voice note is dropped, and the waveform goes with it because it
    // belongs to a voice note.
    EXPECT_FALSE(Attachment::sanitized(a, kNow)->note);  // no duration
    EXPECT_FALSE(Attachment::sanitized(a, kNow)->wave);
    a.dur = 1800001;
    EXPECT_FALSE(Attachment::sanitized(a, kNow)->note);
    a.dur = 1800000;
    auto voice = Attachment::sanitized(a, kNow);
    EXPECT_EQ(voice->note, "voice");
    // 128 samples make 43 groups of three, the last one padded, so 43 * 4 = 172 characters.
    EXPECT_EQ(voice->wave->size(), 172u);
    // 129 samples also encode to 172 characters, so the limit has to be checked on the decoded
    // bytes.
    a.wave = wexa_base::b64(wexa_base::Bytes(129, 9));
    EXPECT_FALSE(Attachment::sanitized(a, kNow)->wave);
    EXPECT_EQ(Attachment::sanitized(a, kNow)->dur, 1800000u);

    Attachment g = good();
    g.mime = "video/mp4";
    g.note = "gif";
    EXPECT_EQ(Attachment::sanitized(g, kNow)->note, "gif");
    g.wave = wexa_base::b64(wexa_base::Bytes(4, 9));
    EXPECT_FALSE(Attachment::sanitized(g, kNow)->wave);
    // The duration is set to a valid 10 so that the pairing of note and type is what fails;
    // "sticker" is not a known note.
    for (auto [note, mime] :
         {std::pair{"gif", "image/png"}, {"video", "video/quicktime"}, {"sticker", "image/png"}}) {
        g.note = note;
        g.mime = mime;
        g.dur = 10;
        EXPECT_FALSE(Attachment::sanitized(g, kNow)->note) << note;
    }
}

TEST(AttachmentRules, TheRecordIsWrittenInItsKeyOrder) {
    Attachment a = good();
    a.caption = "hi";
    a.w = 3;
    // Fields that are not set are left out instead of written as null, so w appears without a
    // height.
    EXPECT_EQ(
        wexa_base::json::write(a),
        R"({"id":")" + a.id + R"(","key":")" + a.key + R"(","digest":")" + a.digest +
            R"(","name":"photo.jpg","mime":"image/jpeg","size":100,"ct":147,"w":3,"caption":"hi","expires":)" +
            std::to_string(kNow + 10) + R"(,"downloaded":true,"owner":true})");
}

TEST(AttachmentRules, TheNoteCheckNamesWhatIsWrong) {
    // The limits match those of sanitized(), but here the sender gets an error where a received
    // record would quietly lose the field. The second accepted row has upper case, a leading space
    // and a codecs parameter, so the type is cleaned before it is compared.
    struct Row {
        std::optional<std::string> note;
        std::string mime;
        std::optional<std::uint64_t> dur;
        std::size_t wave;   // 0: none
        std::string error;  // empty: accepted
    } rows[] = {
        {std::nullopt, "image/png", std::nullopt, 0, ""},
        {std::nullopt, "audio/ogg", 10, 3, "a waveform belongs to a voice message"},
        {"voice", " Audio/OGG; codecs=opus", 1, 128, ""},
        {"voice", "audio/ogg", 0, 0, "voice and video messages are 1 ms to 30 minutes long"},
        {"video", "video/webm", 1800001, 0, "voice and video messages are 1 ms to 30 minutes long"},
        {"voice", "audio/ogg", 10, 129, "a waveform is 1 to 128 samples of a voice message"},
        {"video", "video/mp4", 10, 4, "a waveform is 1 to 128 samples of a voice message"},
        {"gif", "image/gif", std::nullopt, 4, "a waveform is 1 to 128 samples of a voice message"},
        {"gif", "image/gif", std::nullopt, 0, ""},
        {"voice", "video/mp4", 10, 0, R"(a "voice" message cannot be a video/mp4 file)"},
        {"sti\"cker", "image/png", 10, 0, R"(a "sti\"cker" message cannot be a image/png file)"},
    };
    for (const auto& row : rows) {
        NewAttachment req{.name = "n", .mime = row.mime, .size = 1};
        req.note = row.note;
        req.dur = row.dur;
        if (row.wave) req.wave = wexa_base::Bytes(row.wave, 5);
        auto r = req.checked_note();
        if (row.error.empty()) {
            EXPECT_TRUE(r.ok()) << row.mime;
            if (r.ok() && row.wave) {
                // The request holds raw samples; the checked note returns them as the base64 text
                // that goes into the record.
                EXPECT_EQ(r->wave, wexa_base::b64(*req.wave));
            }
        } else {
            ASSERT_FALSE(r.ok()) << row.error;
            EXPECT_EQ(r.error().to_string(), row.error);
        }
    }
}

TEST(AttachmentRules, TypesAndNamesAreCleaned) {
    // The type is cut at the semicolon, trimmed and lowercased. If no usable type/subtype remains,
    // the generic binary type takes its place.
    struct Mime {
        std::string in, out;
    } mimes[] = {
        {"", "application/octet-stream"},
        {"text", "application/octet-stream"},
        {"/plain", "application/octet-stream"},
        {"text/", "application/octet-stream"},
        {"text/pl ain", "application/octet-stream"},
        {"text/" + std::string(96, 'a'), "application/octet-stream"},
        {"  Text/HTML ; charset=utf-8 ", "text/html"},
        {"a/b/c", "a/b/c"},
    };
    for (const auto& m : mimes) EXPECT_EQ(sanitize_mime(m.in), m.out) << m.in;

    // Names that Windows reserves for devices get an underscore, with or without an extension;
    // COM10 is not one of them. Path separators, control characters and text direction marks are
    // removed, and a name with nothing left becomes "file".
    struct Name {
        std::string in, out;
    } names[] = {
        {"con.txt", "_con.txt"},  {"LPT9", "_LPT9"},         {"COM10.txt", "COM10.txt"},
        {"   ", "file"},          {"a/b\\c.txt", "abc.txt"}, {"..\u202Eevil.exe", "evil.exe"},
        {"  .hidden ", "hidden"}, {"x\x01y\u200Fz", "xyz"},
    };
    for (const auto& n : names) EXPECT_EQ(sanitize_name(n.in), n.out) << n.in;
    // The name has 201 bytes. A plain cut at 200 would leave half of the two-byte character, so
    // the character is dropped whole and 199 bytes remain.
    std::string long_name = std::string(199, 'a') + "\u00e9";  // the last character straddles byte 200
    EXPECT_EQ(sanitize_name(long_name), std::string(199, 'a'));
    // This name is exactly 200 bytes, and the underscore is added after the length cut, so a
    // result can be 201 bytes long.
    EXPECT_EQ(sanitize_name("con." + std::string(196, 'a')).size(), 201u);

    EXPECT_TRUE(is_audio_mime("audio/webm"));
    // The comparison is case-sensitive, so callers should pass a type that sanitize_mime() has
    // lowercased.
    EXPECT_FALSE(is_audio_mime("Audio/webm"));
}

TEST(AttachmentRules, LifetimesAndFallbackBodies) {
    // The blob gets a longer life than the value passed in: 300 seconds gives a day, a day gives a
    // week and a week gives 30 days. Without a value there is no limit to pass on.
    EXPECT_EQ(blob_ttl(0), 3600u);
    EXPECT_EQ(blob_ttl(300), 86400u);
    EXPECT_EQ(blob_ttl(86400), 604800u);
    EXPECT_EQ(blob_ttl(604800), 2592000u);
    EXPECT_EQ(blob_ttl(std::nullopt), std::nullopt);
    Attachment a = good();
    // The note decides before the type does, so a voice note with a video type still reads as a
    // voice message.
    a.note = "voice";
    a.mime = "video/mp4";
    EXPECT_EQ(fallback_body(a), "[voice message]");
    a.note.reset();
    // An empty caption counts as none and leaves no trailing space.
    a.caption = "";
    EXPECT_EQ(fallback_body(a), "[video]");
    a.mime = "application/pdf";
    a.caption = "see";
    EXPECT_EQ(fallback_body(a), "[file: photo.jpg] see");
}

}  // namespace
}  // namespace wexa_client::attachments
