// The HTTP side of the home: answers, and matching routes against the raw request target.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wexa_home::http {

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool close = false;  // drop the connection without an answer
    // The body's full length declared, but only this many bytes sent, then closed or stalled.
    std::optional<std::size_t> cut_after;
    std::optional<std::size_t> stall_after;
    // A length declared in place of the body's own (with `cut_after` or `stall_after`).
    std::optional<std::size_t> declared;
    // Sent in chunks with no length declared.
    bool chunked = false;
    std::vector<std::pair<std::string, std::string>> headers;  // sent besides the content type
};

Reply json_reply(int status, std::string body);
// {"error": message}
Reply error(int status, std::string_view message);

std::string lower(std::string_view s);
// Decimal digits without sign or leading zeros, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s);

// "/v1/keys/{account}" -> {"v1", "keys", "{account}"}.
std::vector<std::string> split_path(std::string_view pattern);
// The raw path's segments, each percent-decoded; nothing when an escape is malformed.
std::optional<std::vector<std::string>> decode_segments(std::string_view raw_path);
// Parameters of a pattern's "{name}" segments, or nothing when the path does not match.
std::optional<std::map<std::string, std::string>> match(const std::vector<std::string>& pattern,
                                                        const std::vector<std::string>& segments);
std::optional<std::map<std::string, std::string>> decode_query(std::string_view raw_query);

}  // namespace wexa_home::http
