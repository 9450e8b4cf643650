/*
 * Walks UTF-8 text one sequence at a time. The decoder judges just the front of the view, and the
 * checker and the copier loop over it, dropping what it measured. Zero means malformed, so both
 * test for it before advancing.
 */
#include "app/src/webview/utf8.hpp"

#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_app_lib::utf8 {

std::size_t sequence(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > s.size()) return 0;
    if (len == 1) return 1;
    // Keeps the payload bits of the lead byte. For C3 A9 the mask is 0x1F, leaving 3, and the next
    // byte makes it 0xE9.
    unsigned cp = c & (0xFFu >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[k]);
        if ((b >> 6) != 0x2) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // No overlong forms, surrogates or values past U+10FFFF.
    static constexpr unsigned min[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool valid(std::string_view s) {
    while (!s.empty()) {
        auto n = sequence(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto n = sequence(s);
        // One byte is dropped per failure, so a cut-off E2 82 yields two replacement characters.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

std::string trim(std::string_view s) {
    return std::string(wexa_client::workspace::trim(s));
}

}  // namespace wexa_app_lib::utf8
