/*
 * Takes apart and checks the text of one request without keeping any state between calls.
 * Everything the parsers hand back as a string_view points into the caller's own target or
 * headers, so that text has to outlive the result. For the socket check, ipv4 turns an address
 * into the same 32-bit form as the hex in the kernel's table, which lets socket_row compare the
 * two as plain integers.
 */
#include "app/src/calls/request.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "wexa-base/src/ascii.hpp"

namespace wexa_app_lib::call_window {
namespace {

// The digit limit keeps the callers' narrowing casts lossless: 8 digits fit 32 bits, 4 fit 16 and
// 2 fit 8. The whole text must be digits, so "7Fx" is refused instead of being read as 7F.
std::optional<std::uint64_t> hex_number(std::string_view s, std::size_t max_digits) {
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// "0100007F:C350"
std::optional<Endpoint> endpoint(std::string_view s) {
    auto colon = s.find(':');
    // An IPv4 address is exactly 8 hex digits; the 32 digits of an IPv6 row fail here. In the
    // sample above the port C350 becomes 50000.
    if (colon != 8) return std::nullopt;
    auto addr = hex_number(s.substr(0, 8), 8);
    auto port = hex_number(s.substr(9), 4);
    if (!addr || !port) return std::nullopt;
    return Endpoint{static_cast<std::uint32_t>(*addr), static_cast<std::uint16_t>(*port)};
}

// The line's whitespace-separated fields, at most `n`.
std::vector<std::string_view> fields(std::string_view line, std::size_t n) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (out.size() < n) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

// "/k/ui/vendor/a.js?since=4" gives secret "k", route "ui", rest "vendor/a.js" and query
// "since=4". Pieces that are missing stay empty views.
Target split_target(std::string_view target) {
    Target t;
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    if (q != std::string_view::npos) t.query = target.substr(q + 1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto a = path.find('/');
    t.secret = path.substr(0, a);
    if (a == std::string_view::npos) return t;
    path.remove_prefix(a + 1);
    auto b = path.find('/');
    t.route = path.substr(0, b);
    if (b != std::string_view::npos) t.rest = path.substr(b + 1);
    return t;
}

std::uint64_t since(std::string_view query) {
    while (true) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (piece.starts_with("since=")) {
            piece.remove_prefix(6);
            // from_chars takes no plus sign, so one is dropped first: "+12" reads as 12. The first
            // "since=" piece decides, so "since=x&since=5" gives 0.
            if (piece.starts_with('+')) piece.remove_prefix(1);
            std::uint64_t v = 0;
            auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v, 10);
            if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return 0;
            return v;
        }
        if (amp == std::string_view::npos) return 0;
        query.remove_prefix(amp + 1);
    }
}

std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (wexa_base::ascii::iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differing bits gather in acc, which stays 0 when all the bytes agree.
    unsigned char acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        acc |=
            static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return acc == 0;
}

bool rec_token(std::string_view token) {
    if (token.size() != 32) return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool ui_allowed(std::string_view rest) {
    static constexpr std::array<std::string_view, 5> files{"app.css", "calls.js", "call.html", "calls.css",
                                                           "call-host.js"};
    bool listed = false;
    for (auto f : files) listed = listed || rest == f;
    listed = listed || rest.starts_with("vendor/livekit/") || rest.starts_with("assets/");
    // The two prefixes accept whatever follows them, so "assets/../x" is listed and has to be
    // turned down by the ".." test.
    return listed && rest.find("..") == std::string_view::npos;
}

std::optional<SocketRow> socket_row(std::string_view table, Endpoint local, Endpoint remote) {
    auto nl = table.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    table.remove_prefix(nl + 1);  // the column names
    while (!table.empty()) {
        nl = table.find('\n');
        std::string_view line = table.substr(0, nl);
        table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
        auto f = fields(line, 8);
        if (f.size() < 8) continue;
        auto l = endpoint(f[1]);
        auto r = endpoint(f[2]);
        if (!l || !r || l->address != local.address || l->port != local.port ||
            r->address != remote.address || r->port != remote.port)
            continue;
        SocketRow row;
        auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), row.uid, 10);
        // The matching row has been found by now, so an unreadable uid ends the search with
        // nothing instead of moving on to later rows.
        if (ec != std::errc() || end != f[7].data() + f[7].size()) return std::nullopt;
        auto state = hex_number(f[3], 2);
        if (!state) return std::nullopt;
        row.state = static_cast<std::uint8_t>(*state);
        return row;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ipv4(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    // At most 15 characters go into 16 zeroed bytes, which leaves the terminator inet_pton needs.
    char buf[16] = {};
    text.copy(buf, text.size());  // an empty view may have no data pointer
    in_addr a{};
    if (::inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, &a, sizeof v);
    return v;
}

}  // namespace wexa_app_lib::call_window
