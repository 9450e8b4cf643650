/*
 * Fetches the attestation keys a home publishes and merges the answers of its bases into one
 * document. The bases come from Endpoints and are asked in turn over the given client; one that
 * fails in transport, status or content is passed over, and its error matters only if no base gave
 * a usable document. A document that names another home ends the whole lookup. Status codes are
 * put into words for the error texts.
 */
#include <fmt/format.h>

#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client::net {

std::string status_text(std::uint16_t status) {
    static constexpr std::pair<std::uint16_t, std::string_view> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // A listed code gives code and phrase, as in "404 Not Found"; an unlisted one such as 299
    // gives just "299".
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return fmt::format("{} {}", code, phrase);
    return std::to_string(status);
}

Result<wexa_proto::HomeKeys> home_keys(const Http& client, const Endpoints& endpoints,
                                       std::string_view home) {
    // The home may become part of a URL below.
    WEXA_TRY_VOID(check_home_domain(home));
    // Holds the most recent failure: if bases A and B both fail, the caller sees B's.
    Error last = Error::Protocol{fmt::format("{} does not publish WEXA attestation keys", home)};
    std::optional<wexa_proto::HomeKeys> merged;
    for (const auto& base : endpoints.attester_bases(home)) {
        auto r = client->send(Request{"GET", base + std::string(kHomeKeysPath), {}, std::nullopt});
        if (!r) {
            last = net(r.error());
            continue;
        }
        if (r->status < 200 || r->status > 299) {
            last = Error::Protocol{fmt::format("{} attestation keys: HTTP {}", home, status_text(r->status))};
            continue;
        }
        // The status can be good although the body broke off or was too large, so such a body is
        // not parsed.
        if (r->body_error) {
            last = Error::Protocol{fmt::format("{} attestation keys: {}", home, *r->body_error)};
            continue;
        }
        auto doc = within_memory(
            [&] { return wexa_proto::read_json<wexa_proto::HomeKeys>(wexa_base::ByteView(r->body)); });
        if (!doc) {
            last = Error::Protocol{fmt::format("{} attestation keys: {}", home, doc.error())};
            continue;
        }
        // Unlike the failures above, this one is not skipped: keys already merged from earlier
        // bases are given up as well.
        if (doc->home != home)
            return fail(Error::Security{fmt::format("{} published keys for {}", home, doc->home)});
        // Created by the first matching document even if that has no keys, so an empty key list
        // still counts as success.
        if (!merged) merged = wexa_proto::HomeKeys{std::string(home), {}};
        for (auto& key : doc->keys) {
            // Keys are compared by kid alone and the first one seen stays: if base A gives kid 1
            // and base B gives kids 1 and 2, the result is A's 1 and B's 2. A kid repeated within
            // one document is dropped the same way.
            bool known = std::any_of(merged->keys.begin(), merged->keys.end(),
                                     [&](const wexa_proto::HomeKey& k) { return k.kid == key.kid; });
            if (!known) merged->keys.push_back(std::move(key));
        }
    }
    if (merged) return std::move(*merged);
    return fail(std::move(last));
}

}  // namespace wexa_client::net
