/*
 * Turns protocol errors into display text. Each alternative of the error variant has its own
 * wording, and rejected identities and unknown key ids go through a quoting routine that makes
 * hidden or malformed characters visible. The fmt formatter at the end reuses the same text, so
 * printing an error and calling to_string agree.
 */
#include "wexa-proto/src/error.hpp"

#include <fmt/format.h>

#include <unicode/uchar.h>

#include "wexa-proto/src/utf8.hpp"

namespace wexa_proto {
namespace {

// Merges the call operators of several lambdas into one overload set, so std::visit picks by the
// alternative's type. A new alternative without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Characters that would hide or distort the text when shown: everything without a visible glyph of its
// own (controls, format characters, surrogates, private use, unassigned, separators other than the
// blank) and combining marks, which would fuse with the quote or the preceding character.
bool needs_escape(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    switch (u_charType(cp)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        case U_SPACE_SEPARATOR:
            return c != U' ';
        default:
            // Catches the combining marks: U+0301 would otherwise be drawn on top of the character
            // before it.
            return u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND) != 0;
    }
}

}  // namespace

std::string quoted_form(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // next moves i on, so the start is kept for copying or escaping what was just read. On
        // malformed input it must step exactly one byte, since only text[start] is written; with
        // no step the loop would not end.
        const std::size_t start = i;
        const auto cp = utf8::next(text, i);
        if (!cp) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[start]));
            continue;
        }
        switch (*cp) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (needs_escape(*cp)) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
                } else {
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string Error::to_string() const {
    return std::visit(Overload{
                          [](const InvalidIdentity& e) { return "invalid identity " + quoted_form(e.text); },
                          [](const BadEncoding& e) { return fmt::format("bad encoding: {}", e.what); },
                          [](const BadSignature&) { return std::string("signature does not verify"); },
                          [](const UnknownHomeKey& e) { return "unknown home key " + quoted_form(e.kid); },
                          [](const Expired&) { return std::string("attestation expired or not yet valid"); },
                          [](const WrongHome& e) {
                              return fmt::format("attestation is for {}, expected {}", e.attested,
                                                 e.expected);
                          },
                          [](const ClockSkew&) { return std::string("request clock skew too large"); },
                      },
                      value_);
}

}  // namespace wexa_proto

fmt::format_context::iterator fmt::formatter<wexa_proto::Error>::format(const wexa_proto::Error& e,
                                                                        fmt::format_context& ctx) const {
    // Passing on to the string_view formatter makes width and alignment apply to the whole text,
    // as in "{:>40}".
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
}
