/*
 * Answers page requests from a table of Brotli-compressed files. serve turns the request path into
 * up to four keys and unpacks the first that can be served, and content_type judges the result by
 * its first bytes before its name. HTML pages also pass through the content security policy
 * builder, which supplies both the header and the text to send. Nothing is cached, so each request
 * unpacks its file anew.
 */
#include "app/src/webview/assets.hpp"
#include "wexa-base/src/ascii.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "app/src/webview/csp.hpp"
#include "app/src/webview/utf8.hpp"
#include "wexa-base/src/log.hpp"

namespace wexa_app_lib::assets {
namespace {

constexpr std::string_view kAssetsLog = "wexa_app_lib::assets";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(wexa_base::ByteView b, std::string_view prefix) {
    return b.size() >= prefix.size() && wexa_base::as_text(b.first(prefix.size())) == prefix;
}

// Looks only behind the last slash, so a dot in a directory name does not count: "/v1.2/LICENSE"
// has no extension, and "/app.min.js" gives "js".
std::string_view extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

using wexa_base::ascii::hex_value;

}  // namespace

std::optional<std::span<const unsigned char>> Table::find(std::string_view key) const {
    // The binary search needs the entries sorted by key in byte order; otherwise existing keys
    // would be missed. It finds the first key not less than the wanted one, hence the test for
    // equality.
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const Entry& e, std::string_view k) { return e.key < k; });
    if (it == entries.end() || it->key != key) return std::nullopt;
    return it->packed;
}

// Empty for an unknown key and also for data that does not unpack, so serve moves on to its next
// key in both cases.
std::optional<wexa_base::Bytes> Table::get(std::string_view key) const {
    auto packed = find(key);
    if (!packed) return std::nullopt;
    return decompress(*packed);
}

// The key is not used: the same list is returned for every page.
std::vector<std::string> Table::hashes(std::string_view) const {
    return {script_hashes.begin(), script_hashes.end()};
}

std::optional<wexa_base::Bytes> decompress(std::span<const unsigned char> packed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::nullopt;
    wexa_base::Bytes out;
    out.reserve(packed.size());
    std::array<uint8_t, 4096> buf{};
    const uint8_t* next_in = packed.data();
    std::size_t avail_in = packed.size();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // A round yields at most 4096 bytes, so an output of 10,000 takes at least three. The decoder
    // advances next_in and avail_in itself, which lets each round go on where the last one
    // stopped.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        uint8_t* next_out = buf.data();
        std::size_t avail_out = buf.size();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.insert(out.end(), buf.data(), next_out);
        // All input was handed over; asking for more means the stream is truncated.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    }
    // Bytes left over behind the end of the stream make the result invalid too.
    bool done = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    BrotliDecoderDestroyInstance(st);
    if (!done) return std::nullopt;
    return out;
}

std::string content_type(std::string_view path, wexa_base::ByteView head) {
    // Content goes before the name, so a PNG stored as "logo.bin" still gets image/png.
    if (starts_with(head, "wOF2")) return "font/woff2";
    if (starts_with(head, "wOFF")) return "font/woff";
    if (starts_with(head, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts_with(head, "<svg")) return "image/svg+xml";
    if (starts_with(head, "<!DOCTYPE html") || starts_with(head, "<!doctype html")) return "text/html";

    auto ext = extension(path);
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "css") return "text/css";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "png") return "image/png";
    if (ext == "wasm") return "application/wasm";
    // Licence files, VERSION, SHA256SUMS and other text without a known extension.
    if (ext.empty() || ext == "txt" || ext == "md") return "text/plain";
    return "application/octet-stream";
}

std::string percent_decode(std::string_view path) {
    std::string raw;
    raw.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // "%2F" becomes "/", while "%zz" or a "%2" at the very end stays as written. The output is
        // not decoded again: "%2541" gives "%41".
        if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
            hex_value(path[i + 2]) >= 0) {
            raw += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
            i += 2;
        } else {
            raw += path[i];
        }
    }
    // Applied to the whole result, since one character may be spread over several escapes, as
    // "%C3%A9" is for "é".
    return utf8::lossy(raw);
}

std::optional<Served> serve(const Table& table, std::string_view request_path) {
    std::string_view p = request_path;
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string path = percent_decode(p);
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    // The fallbacks carry the leading "/" too: keys always do.
    const std::array<std::string, 4> tries{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                           "/index.html"};
    // For "/docs/" the keys are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The
    // last makes an unknown path show the start page, so nothing is returned only when that page
    // cannot be had either.
    for (const auto& key : tries) {
        auto body = table.get(key);
        if (!body) {
            wexa_base::log::debug(kAssetsLog, "assets: not found: {}", key);
            continue;
        }
        Served out;
        out.path = key;
        out.content_type =
            content_type(key, wexa_base::ByteView(*body).first(std::min<std::size_t>(body->size(), 64)));
        if (ends_with(key, ".html")) {
            std::string text = utf8::lossy(wexa_base::as_text(*body));
            auto page = csp::build_header(csp::policy(), std::move(text), table.hashes(key));
            // The body is taken from the builder's result and not from the unpacked bytes, so that
            // text and header belong together.
            out.body = wexa_base::to_bytes(page.text);
            out.csp = std::move(page.header);
        } else {
            out.body = std::move(*body);
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace wexa_app_lib::assets
