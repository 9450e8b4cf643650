/*
 * Builds the user agent text from product, version, system and architecture, with an optional
 * component at the end. The system version is looked up in the os-release files first and the
 * kernel release after them, then kept for the life of the process. Each field goes through
 * sanitize_field before it is joined, so a value read from a file can't break the format.
 */
#include "wexa-client/src/net/user_agent.hpp"
#include "wexa-base/src/ascii.hpp"

#include <fstream>
#include <iterator>

#include "wexa-base/src/json.hpp"

namespace wexa_client::user_agent {

namespace {

constexpr std::size_t kFieldMax = 64;

using wexa_base::ascii::is_space;
using wexa_base::ascii::trim;

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !wexa_base::json::valid_utf8(text)) return std::nullopt;
    return text;
}

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// Returns the first non-empty value of the key in "key=value" lines. Keys must match whole after
// trimming, so "VERSION_ID" does not answer for "ID", nor does a commented-out "# ID".
std::optional<std::string> lookup(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        line = trim(line);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(line.substr(0, eq)) != key) continue;
        auto value = trim(line.substr(eq + 1));
        while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
        while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
        // An empty value does not end the search; a later line with the same key may still supply
        // one.
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::string or_unknown(std::string s) {
    return s.empty() ? std::string("unknown") : s;
}

}  // namespace

std::string sanitize_field(std::string_view text) {
    std::string kept;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Drops control characters, DEL and every byte of a non-ASCII character, so the cut to
        // kFieldMax below can't split a character.
        if (c < 0x20 || c >= 0x7F) continue;
        // These would end or divide the parenthesised part of the user agent, or start a quoted
        // string or an escape.
        if (ch == '"' || ch == '(' || ch == ')' || ch == ';' || ch == '\\') continue;
        kept.push_back(ch);
    }
    std::string out(trim(kept));
    // The cut can leave a space at the new end, so the end is trimmed once more after it.
    if (out.size() > kFieldMax) out.resize(kFieldMax);
    while (!out.empty() && is_space(out.back())) out.pop_back();
    return out;
}

std::string format_user_agent(std::string_view product, std::string_view version, std::string_view os,
                              std::string_view os_version, std::optional<std::string_view> arch,
                              std::optional<std::string_view> component) {
    // A required field with nothing left becomes "unknown", while an empty architecture or
    // component is left out with its separator: "app/1.2 (linux; debian-12; x86_64) sync".
    std::string out = or_unknown(sanitize_field(product));
    out += '/';
    out += or_unknown(sanitize_field(version));
    out += " (";
    out += or_unknown(sanitize_field(os));
    out += "; ";
    out += or_unknown(sanitize_field(os_version));
    if (arch) {
        auto a = sanitize_field(*arch);
        if (!a.empty()) out += "; " + a;
    }
    out += ')';
    if (component) {
        auto c = sanitize_field(*component);
        if (!c.empty()) out += ' ' + c;
    }
    return out;
}

// ID=debian with VERSION_ID="12" gives "debian-12". Both are needed: a file with only one of them
// gives none, and os_version tries its next source.
std::optional<std::string> parse_os_release(std::string_view text) {
    auto id = lookup(text, "ID");
    if (!id) return std::nullopt;
    auto version = lookup(text, "VERSION_ID");
    if (!version) return std::nullopt;
    return *id + "-" + *version;
}

namespace imp {

std::optional<std::string> os_version(const OsSources& sources) {
    for (const auto* path : {&sources.os_release, &sources.usr_os_release}) {
        if (auto text = read_text(*path)) {
            if (auto v = parse_os_release(*text)) return v;
        }
    }
    // Trimmed because the text may end in a newline.
    if (auto text = read_text(sources.kernel_release)) return std::string(trim(*text));
    return std::nullopt;
}

}  // namespace imp

std::string read_os_version(const OsSources& sources) {
    if (auto raw = imp::os_version(sources)) {
        auto clean = sanitize_field(*raw);
        if (!clean.empty()) return clean;
    }
    return "unknown";
}

const std::string& cached_os_version() {
    // Read on the first call only; the language makes this initialisation run once even when
    // threads race for it.
    static const std::string v = read_os_version();
    return v;
}

std::string_view user_agent() {
    // Static so that the returned view stays valid after the call.
    static const std::string ua =
        format_user_agent(kProduct, kVersion, kOs, cached_os_version(), kArch, std::nullopt);
    return ua;
}

std::string user_agent_with_component(std::string_view component) {
    return format_user_agent(kProduct, kVersion, kOs, cached_os_version(), kArch, component);
}

}  // namespace wexa_client::user_agent
