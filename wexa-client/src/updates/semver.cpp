/*
 * Parses semantic versions and orders them to decide whether a release is offered. Parsing cuts
 * the build part off first, then the pre-release part, and reads what remains as three numbers; a
 * bad piece rejects the whole text. Comparison goes from the numbers to the pre-release
 * identifiers and last to build metadata. Identifiers stay strings, so numeric ones of any length
 * compare without overflow.
 */
#include "wexa-client/src/updates/semver.hpp"

#include <algorithm>

namespace wexa_client::updates {
namespace {

bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (!digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying that v * 10 + d still fits. With v at 1844674407370955161, a
        // digit of 5 is accepted and 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::vector<std::string>> idents(std::string_view s, bool pre) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty part rejects "1.0.0-", "1.0.0+" and doubled dots.
        if (part.empty() || !std::all_of(part.begin(), part.end(), ident_char)) return std::nullopt;
        // Numeric pre-release identifiers carry no leading zero.
        if (pre && digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// Without leading zeros, the longer digit string is the larger number, and equal lengths compare
// as text. Build metadata may carry leading zeros, so there "01" ranks above "1" instead of being
// equal.
std::strong_ordering numeric(std::string_view a, std::string_view b, bool length_breaks_tie) {
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
    };
    auto x = strip(a), y = strip(b);
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (auto c = x.compare(y); c != 0) return c <=> 0;
    return length_breaks_tie ? a.size() <=> b.size() : std::strong_ordering::equal;
}

// The first differing pair decides, and a numeric identifier ranks below one with letters or
// hyphens.
std::strong_ordering lists(const std::vector<std::string>& a, const std::vector<std::string>& b, bool build) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool da = digits(a[i]), db = digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (da && db)
            c = numeric(a[i], b[i], build);
        else if (da != db)
            c = da ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            c = a[i].compare(b[i]) <=> 0;
        if (c != 0) return c;
    }
    // When the shared part is equal, the shorter list is lower: "alpha" comes before "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    Version v;
    // The plus must be found before the dash, because build metadata may contain hyphens:
    // "1.0.0+a-b" has no pre-release part.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto b = idents(text.substr(plus + 1), false);
        if (!b) return std::nullopt;
        v.build = std::move(*b);
        text = text.substr(0, plus);
    }
    // The first dash starts the pre-release; later ones belong to identifiers, as in "1.0.0-rc-1".
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto p = idents(text.substr(dash + 1), true);
        if (!p) return std::nullopt;
        v.pre = std::move(*p);
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    // Without a first dot the second search is skipped, since npos + 1 would wrap to 0.
    auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto ma = number(text.substr(0, d1));
    auto mi = number(text.substr(d1 + 1, d2 - d1 - 1));
    auto pa = number(text.substr(d2 + 1));
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release outranks its own pre-releases. This needs a separate case because lists() would
    // rank the empty list lower.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = lists(a.pre, b.pre, false); c != 0) return c;
    return lists(a.build, b.build, true);
}

bool accept_release(std::string_view channel, const Version& running, const Version& announced) {
    // An equal version is refused as well as an older one, but higher build metadata alone counts
    // as newer.
    if (compare(announced, running) != std::strong_ordering::greater) return false;
    return !(channel == "stable" && !announced.pre.empty());
}

}  // namespace wexa_client::updates
