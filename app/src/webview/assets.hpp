// The embedded front end: a table of Brotli-compressed files keyed by "/path" below app/web/,
// generated at build time, and the serving of a webview request from it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"

namespace wexa_app_lib::assets {

struct Entry {
    std::string_view key;  // "/index.html"
    std::span<const unsigned char> packed;
};

// Entries sorted by key, and the CSP hash source of every JavaScript file (sorted texts).
struct Table {
    std::span<const Entry> entries;
    std::span<const std::string_view> script_hashes;

    // The compressed bytes under exactly `key`.
    std::optional<std::span<const unsigned char>> find(std::string_view key) const;
    // The file's bytes; a value that does not decompress counts as missing.
    std::optional<wexa_base::Bytes> get(std::string_view key) const;
    // The script hashes followed by the page's own (none of our pages has inline code).
    std::vector<std::string> hashes(std::string_view key) const;
};

// The table compiled into this program.
const Table& embedded();

// Decompresses a whole Brotli stream; nothing when it is malformed or truncated.
std::optional<wexa_base::Bytes> decompress(std::span<const unsigned char> packed);

// The type of a served file from its leading bytes, else its extension.
std::string content_type(std::string_view path, wexa_base::ByteView head);

struct Served {
    std::string path;  // the key finally served
    wexa_base::Bytes body;
    std::string content_type;
    std::optional<std::string> csp;  // only for pages
};

// Answers a request path of the asset scheme, falling back to the main page. Nothing only when
// even "/index.html" is missing.
std::optional<Served> serve(const Table& table, std::string_view request_path);

// Percent-decoding of a URL path; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view path);

}  // namespace wexa_app_lib::assets
