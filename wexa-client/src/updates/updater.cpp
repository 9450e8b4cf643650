/*
 * Fetches the release feed, decides whether the announced version should be offered, and downloads
 * its package. check() turns a feed answer into a Release, or into nothing when there is no
 * update; download() takes that Release and returns the bytes only after verify() accepts them.
 * verify() can also be called alone on bytes obtained earlier. Settings come in through
 * UpdaterConfig and no state is kept between calls. Each failure becomes an UpdaterError whose
 * kind separates network, feed, signature and configuration problems.
 */
#include "wexa-client/src/updates/updater.hpp"

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/updater_http.hpp"
#include "wexa-client/src/updates/feed.hpp"
#include "wexa-client/src/updates/minisign.hpp"
#include "wexa-client/src/updates/semver.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client::updates {
namespace {

using Kind = UpdaterError::Kind;

UpdaterError err(Kind kind, std::string text) {
    return UpdaterError{kind, std::move(text), 0};
}

// Time-outs and failed connections keep their own kinds, and everything else becomes Transport.
UpdaterError transport(const net::UpdaterHttpError& e) {
    switch (e.kind) {
        case net::Failure::TimedOut:
            return err(Kind::TimedOut, e.text);
        case net::Failure::Connect:
            return err(Kind::Connect, e.text);
        case net::Failure::Other:
            break;
    }
    return err(Kind::Transport, e.text);
}

// The loop has no increment of its own: next() moves i past each character it accepts.
bool utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (!wexa_proto::utf8::next(s, i)) return false;
    return true;
}

// A base64 setting or feed value holding minisign text.
UpdaterResult<std::string> minisign_text(std::string_view b64, std::string_view what) {
    // This removes only the outer base64 layer. The result is a whole minisign file whose key or
    // signature lines are base64 again, and the minisign readers decode those.
    auto bytes = wexa_base::unb64(b64);
    if (!bytes) return wexa_base::fail(err(Kind::Plugin, fmt::format("the {} is not valid base64", what)));
    std::string text = wexa_base::to_string(*bytes);
    if (!utf8(text)) return wexa_base::fail(err(Kind::Plugin, fmt::format("the {} is not UTF-8 text", what)));
    return text;
}

}  // namespace

// An empty result makes download() leave out the separating space: 404 prints "404 Not Found",
// while 418 prints just "418".
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

UpdaterResult<std::optional<Release>> check(const UpdaterConfig& config, const std::string& feed_url) {
    auto parts = net::parse_url(feed_url);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http"))
        return wexa_base::fail(err(Kind::Url, "the update feed address is not a valid URL"));
    // The feed request sets feed_timeout and leaves the stall value at zero; download() fills the
    // two the other way round, so a long transfer is not given a total time.
    net::UpdaterProfile profile{config.agent, config.feed_timeout, std::chrono::milliseconds(0)};
    profile.body_limit = kMaxFeed;
    auto answer = net::updater_get(feed_url, profile);
    if (!answer) return wexa_base::fail(transport(answer.error()));
    // This must come before the JSON step: 204 is within the 2xx range but has no body, and an
    // empty body would be reported as a decoding error.
    if (answer->status == 204) return std::optional<Release>();
    if (answer->status < 200 || answer->status > 299)
        return wexa_base::fail(
            err(Kind::FeedUnreadable, fmt::format("the update feed answered {}", answer->status)));
    if (answer->too_large) return wexa_base::fail(err(Kind::FeedUnreadable, "the update feed is too large"));
    auto text = wexa_base::as_text(answer->body);
    // Parsing first separates the two failures: a body that is not JSON is a Transport error,
    // while JSON that is not a release is FeedUnreadable from read_feed().
    if (!wexa_base::json::parse(text))
        return wexa_base::fail(err(Kind::Transport, "error decoding response body"));
    auto feed = read_feed(text);
    if (!feed) return wexa_base::fail(err(Kind::FeedUnreadable, feed.error()));
    auto running = parse_version(config.current_version);
    auto announced = parse_version(feed->version);
    // Only the running version is tested, because read_feed() has already refused an announced one
    // that does not parse.
    if (!running) return wexa_base::fail(err(Kind::Plugin, "the running version is not a semantic version"));
    // The comparator decides before the platform is looked up: an older release needs no package.
    if (!accept_release(config.channel, *running, *announced)) return std::optional<Release>();
    auto it = feed->platforms.find(config.target);
    if (it == feed->platforms.end())
        return wexa_base::fail(err(Kind::NoPlatform, "the update feed has no package for " + config.target));
    // The signature travels still encoded in base64; verify() decodes it.
    return std::optional<Release>(Release{feed->version, feed->notes, it->second.url, it->second.signature});
}

// The bytes must match the signature under the configured key, and then, if the configuration asks
// for it, the signed version must match the announced one. An unreadable key is a Plugin error,
// since it comes from the settings, while a malformed minisign signature is a Signature error.
UpdaterResult<void> verify(const UpdaterConfig& config, const Release& release, wexa_base::ByteView bytes) {
    WEXA_TRY(auto key_text, minisign_text(config.pubkey, "update key"));
    WEXA_TRY(auto sig_text, minisign_text(release.signature, "update signature"));
    auto key = read_public_key(key_text);
    if (!key) return wexa_base::fail(err(Kind::Plugin, key.error()));
    auto sig = read_signature(sig_text);
    if (!sig) return wexa_base::fail(err(Kind::Signature, sig.error()));
    // The PublicKey argument selects the minisign overload, not this function.
    if (auto ok = updates::verify(*key, *sig, bytes); !ok)
        return wexa_base::fail(err(Kind::Signature, ok.error()));
    if (!config.require_signed_version) return {};
    // The comment may be read only now, after its global signature has verified.
    auto version = signed_version(*sig);
    if (!version)
        return wexa_base::fail(
            err(Kind::Signature,
                "The update signature does not specify the version it was signed for, which "
                "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
                "`requireSignedVersion`."));
    // Without this match, a feed could announce a new version while supplying an older package
    // with its genuine signature. The comparison is textual, so "1.2.0" and "1.2.0+1" differ; the
    // signed side has already lost its leading "v".
    if (*version != without_v(release.version))
        return wexa_base::fail(
            err(Kind::Signature, fmt::format("The update was signed for version {} but the update endpoint "
                                             "announced version {}. The endpoint response may have been "
                                             "tampered with to force installing a different release.",
                                             *version, release.version)));
    return {};
}

UpdaterResult<wexa_base::Bytes> download(const UpdaterConfig& config, const Release& release) {
    net::UpdaterProfile profile{config.agent, std::chrono::milliseconds(0), config.stall};
    // The default is 512 << 20, or 536870912 bytes.
    profile.body_limit = config.max_package;
    auto answer = net::updater_get(release.url, profile);
    if (!answer) return wexa_base::fail(transport(answer.error()));
    // The status is tested before the size, so a failed request is reported by its status even if
    // its body was too large.
    if (answer->status < 200 || answer->status > 299) {
        auto phrase = reason_phrase(answer->status);
        return wexa_base::fail(
            err(Kind::Plugin, fmt::format("Download request failed with status: {}{}{}", answer->status,
                                          phrase.empty() ? "" : " ", phrase)));
    }
    if (answer->too_large)
        return wexa_base::fail(
            err(Kind::Plugin, fmt::format("the update package is larger than {} bytes", config.max_package)));
    // A failed verification returns from here, so the caller receives the error and not the bytes.
    WEXA_TRY_VOID(verify(config, release, answer->body));
    return std::move(answer->body);
}

}  // namespace wexa_client::updates
