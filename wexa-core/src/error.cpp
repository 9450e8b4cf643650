/*
 * Gives each alternative of Error its display text and wraps engine failures in the layer's own
 * type. Error::to_string visits the variant and lets overload resolution pick the matching
 * text_of, so an alternative added without an overload stops the build. The fmt formatter goes
 * through to_string as well, so a formatted error and its string read the same.
 */
#include "wexa-core/src/error.hpp"

#include <fmt/format.h>

#include "wexa-mls/src/suite.hpp"
#include "wexa-proto/src/error.hpp"

namespace wexa_core {
namespace {

std::string text_of(const Error::InvalidIdentity& e) {
    return fmt::format("invalid identity {}: expected account@home/device", wexa_proto::quoted_form(e.text));
}
std::string text_of(const Error::CryptoProvider& e) {
    return fmt::format("crypto provider: {}", e.text);
}
std::string text_of(const Error::Mls& e) {
    return fmt::format("mls: {}", e.text);
}
std::string text_of(const Error::Encoding& e) {
    return fmt::format("encoding: {}", e.text);
}
std::string text_of(const Error::Ciphersuite& e) {
    return fmt::format("peer used ciphersuite {}; WEXA only accepts X-Wing", wexa_mls::suite_name(e.suite));
}
std::string text_of(const Error::NotMember& e) {
    return fmt::format("{} is not a member of this conversation", e.identity);
}
std::string text_of(const Error::NoSuchConversation&) {
    return "no such conversation";
}
std::string text_of(const Error::CommitPending&) {
    return "a commit is already pending; confirm or discard it first";
}

}  // namespace

std::string Error::to_string() const {
    return std::visit([](const auto& alt) { return text_of(alt); }, value_);
}

Error mls(const wexa_mls::Error& e) {
    return Error::Mls{wexa_mls::to_string(e)};
}

// Carries the same engine description as mls(); only the alternative differs, and with it the
// leading word of the text.
Error encoding(const wexa_mls::Error& e) {
    return Error::Encoding{wexa_mls::to_string(e)};
}

}  // namespace wexa_core

fmt::format_context::iterator fmt::formatter<wexa_core::Error>::format(const wexa_core::Error& e,
                                                                       fmt::format_context& ctx) const {
    // The inherited string_view formatter has parsed the format spec, so width and alignment apply
    // to an error as to a string.
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
}
