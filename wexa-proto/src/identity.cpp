/*
 * Splits and checks account and device names. The parsers cut the text at its separators and then
 * validate the pieces, so a surplus separator ends up inside a piece and is refused there.
 * Successful parses return views into the caller's text, which must outlive them; errors and
 * rebuilt account names own their strings.
 */
#include "wexa-proto/src/identity.hpp"

#include <algorithm>

#include "wexa-proto/src/utf8.hpp"

namespace wexa_proto {
namespace {

using utf8::is_control;
using utf8::is_white_space;

Error invalid(std::string_view text) {
    return Error::InvalidIdentity{std::string(text)};
}

}  // namespace

bool valid_part(std::string_view text) noexcept {
    // The limit counts bytes, not characters: 64 two-byte letters fit, 65 do not.
    if (text.empty() || text.size() > kMaxPartBytes) return false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto cp = utf8::next(text, i);
        if (!cp || is_white_space(*cp) || is_control(*cp) || *cp == U'/' || *cp == U'@') return false;
    }
    return true;
}

bool valid_home(std::string_view text) noexcept {
    if (!valid_part(text)) return false;
    if (text.find('.') == std::string_view::npos || text.front() == '.' || text.back() == '.') return false;
    // Testing single bytes is enough, as the bytes of a multi-byte UTF-8 character are all 0x80 or
    // above and cannot look like a capital.
    return std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

wexa_base::Result<AccountParts, Error> parse_account(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos) return wexa_base::fail(invalid(text));
    AccountParts parts{text.substr(0, at), text.substr(at + 1)};
    if (!valid_part(parts.user) || !valid_home(parts.home)) return wexa_base::fail(invalid(text));
    return parts;
}

wexa_base::Result<DeviceParts, Error> parse_device(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos) return wexa_base::fail(invalid(text));
    const auto slash = text.find('/', at + 1);
    if (slash == std::string_view::npos) return wexa_base::fail(invalid(text));
    DeviceParts parts{text.substr(0, at), text.substr(at + 1, slash - at - 1), text.substr(slash + 1)};
    if (!valid_part(parts.user) || !valid_home(parts.home) || !valid_part(parts.device)) {
        return wexa_base::fail(invalid(text));
    }
    return parts;
}

wexa_base::Result<std::string, Error> account_of(std::string_view device_id) {
    WEXA_TRY(const auto parts, parse_device(device_id));
    std::string out;
    out.reserve(parts.user.size() + 1 + parts.home.size());
    out.append(parts.user).append("@").append(parts.home);
    return out;
}

}  // namespace wexa_proto
