// The updater: one feed check, the download of a package whose signature and signed version have
// verified, and the verification again before installation. No shell, no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_client::updates {

inline constexpr std::chrono::seconds kFeedTimeout{900};
inline constexpr std::chrono::seconds kDownloadStall{60};
inline constexpr std::size_t kMaxPackage = std::size_t{512} << 20;

struct UpdaterError {
    enum class Kind : std::uint8_t {
        Url,             // the feed URL does not parse
        FeedUnreadable,  // no valid release in the answer
        TimedOut,        // transport: time-out, or no byte for too long
        Connect,         // transport: no connection
        HttpStatus,      // transport: an HTTP error status
        Transport,       // any other transport failure
        NoPlatform,      // no package for the target
        Signature,       // signature, signed version, or no signed version
        Plugin,          // anything else of the updater, with its own text
        Io,              // the file system
    };
    Kind kind = Kind::Plugin;
    std::string text;
    std::uint16_t status = 0;  // HttpStatus

    const std::string& display() const { return text; }
};

template <class T>
using UpdaterResult = wexa_base::Result<T, UpdaterError>;

struct UpdaterConfig {
    std::string pubkey;  // base64 of a minisign public-key file
    bool require_signed_version = true;
    std::string agent;               // User-Agent of every request
    std::string channel = "stable";  // for the comparator
    std::string current_version;     // the running version
    std::string target = "linux-x86_64";
    std::chrono::milliseconds feed_timeout = kFeedTimeout;
    std::chrono::milliseconds stall = kDownloadStall;
    std::size_t max_package = kMaxPackage;
};

// What the check announces and installation hands back.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;  // base64 of a minisign signature file
};

// Nothing when the server answers 204 or the comparator refuses the announced version.
UpdaterResult<std::optional<Release>> check(const UpdaterConfig& config, const std::string& feed_url);

// The package's bytes, only once their signature and signed version have verified.
UpdaterResult<wexa_base::Bytes> download(const UpdaterConfig& config, const Release& release);

// The signature of `bytes` with the configured key, and the version it names.
UpdaterResult<void> verify(const UpdaterConfig& config, const Release& release, wexa_base::ByteView bytes);

// "Not Found" for 404, and so on; empty for a status without a common phrase.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace wexa_client::updates
