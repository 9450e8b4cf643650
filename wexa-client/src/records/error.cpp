/*
 * Renders an error as one line of text by visiting the alternative it holds. The fmt formatter
 * goes through the same to_string, so logs and dialogs show the same words, and a protocol-layer
 * error is reduced to its text on the way in.
 */
#include "wexa-client/src/records/error.hpp"

#include <fmt/format.h>

#include "wexa-proto/src/error.hpp"

namespace wexa_client {

namespace {

// std::visit needs an overload for each alternative, so a new one in Error::Variant does not
// compile until it has its text here.
struct Display {
    std::string operator()(const Error::Network& e) const { return "network: " + e.text; }
    std::string operator()(const Error::NotAuthorized& e) const { return "not authorized: " + e.text; }
    std::string operator()(const Error::Server& e) const {
        // Status 503 with the text "busy" gives "server error 503: busy".
        return fmt::format("server error {}: {}", e.status, e.text);
    }
    std::string operator()(const Error::Conflict&) const { return "conflict"; }
    std::string operator()(const Error::NotFound&) const { return "not found"; }
    std::string operator()(const Error::Protocol& e) const { return "protocol: " + e.text; }
    std::string operator()(const Error::Security& e) const { return "security: " + e.text; }
    std::string operator()(const Error::KeysChanged& e) const {
        return e.account +
               "'s keys changed; compare safety numbers, then accept the change to keep messaging";
    }
    std::string operator()(const Error::Crypto& e) const { return "crypto: " + e.text; }
    std::string operator()(const Error::Storage& e) const { return "storage: " + e.text; }
    std::string operator()(const Error::Refused& e) const { return e.text; }
    std::string operator()(const Error::Queued& e) const { return "queued: " + e.text; }
};

}  // namespace

Error::Error(const wexa_proto::Error& e) : v_(Security{e.to_string()}) {}

std::string Error::to_string() const {
    return std::visit(Display{}, v_);
}

}  // namespace wexa_client

fmt::format_context::iterator fmt::formatter<wexa_client::Error>::format(const wexa_client::Error& e,
                                                                         fmt::format_context& ctx) const {
    // Passing ctx to the string_view formatter keeps width and alignment working, as in "{:>40}".
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
}
