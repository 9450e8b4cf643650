#include "app/src/messaging/desktop_in.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/src/messaging/share.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_app_lib::desktop_in {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string valid_utf8(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte such as 0x80 gets 0 and is replaced.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            char32_t cp = c & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            // Smallest code point for each length, so overlong forms are refused: C0 AF decodes to
            // 0x2F, below 0x80.
            const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so C3 41 gives U+FFFD and then "A".
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

std::string pct_decode(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    // Checked only after the whole text is decoded, as one character may span escapes: "%C3%A9" is
    // a single letter.
    return valid_utf8(bytes);
}

std::vector<std::string> paths_of(std::span<const std::string> args) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        if (a.starts_with('-')) continue;
        // Plain paths stay as they are, so a "%41" in a file name is not decoded.
        out.push_back(a.starts_with("file://") ? pct_decode(std::string_view(a).substr(7)) : a);
    }
    return out;
}

std::vector<std::string> from_args(std::span<const std::string> argv) {
    if (argv.empty()) return {};
    return paths_of(argv.subspan(1));
}

std::uint64_t take(const App& app, rich::Stage& stage, const std::vector<std::string>& paths,
                   std::string source, std::optional<std::pair<double, double>> at) {
    share::SharedIn payload{"", {}, std::move(source), std::nullopt};
    if (at) payload.at = std::vector<double>{at->first, at->second};
    for (const auto& p : paths) {
        std::error_code ec;
        if (p.empty() || !std::filesystem::is_regular_file(p, ec)) continue;
        // Counts staged files, so ones that fail to open or stage use up no place.
        if (payload.items.size() >= kMaxTaken) continue;
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        std::string name = std::filesystem::path(p).filename().string();
        if (name.empty()) name = "file";
        auto info = rich::stage_file(stage, fd, name, "", size);
        if (info) payload.items.push_back(std::move(*info));
    }
    const std::uint64_t n = payload.items.size();
    if (n == 0 && wexa_client::workspace::trim(payload.text).empty()) return 0;
    share::put_pending(app, std::move(payload));
    return n;
}

}  // namespace wexa_app_lib::desktop_in
