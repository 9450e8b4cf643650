/*
 * Prepares stored messages, UI events and pictures for the page: attachment keys are blanked in
 * the copies passed in, and pictures become data URLs once their leading bytes show a known image
 * type.
 */
#include "app/src/rich.hpp"

#include <optional>
#include <string_view>

#include "wexa-proto/src/encoding.hpp"

namespace wexa_app_lib::rich {

namespace {
void drop_key(wexa_client::Message& m) {
    if (m.att) m.att->key.clear();
}
}  // namespace

std::vector<wexa_client::Message> scrub_message(std::vector<wexa_client::Message> messages) {
    for (auto& m : messages) drop_key(m);
    return messages;
}

std::vector<wexa_client::UiEvent> scrub(std::vector<wexa_client::UiEvent> events) {
    for (auto& e : events) {
        if (auto* msg = std::get_if<wexa_client::UiEvent::Message>(&e.value)) drop_key(msg->message);
    }
    return events;
}

namespace {

std::optional<std::string_view> picture_type(const wexa_base::Bytes& b) {
    auto at = [&](std::size_t i, std::string_view s) {
        // The length test comes first, so short input fails to match instead of being read past
        // its end. The cast matters where char is signed, as 0xFF would otherwise compare as -1.
        return b.size() >= i + s.size() &&
               std::equal(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(i),
                          [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
    };
    if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
    if (at(0, "\x89PNG")) return "image/png";
    if (b.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
    return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> data_urls(const std::map<std::string, std::string>& pictures) {
    std::map<std::string, std::string> out;
    for (const auto& [account, b64] : pictures) {
        auto bytes = wexa_proto::unb64(b64);
        if (!bytes) continue;
        // The type comes from the decoded bytes, while the original base64 text is reused without
        // encoding it again.
        if (auto type = picture_type(*bytes)) out[account] = "data:" + std::string(*type) + ";base64," + b64;
    }
    return out;
}

bool text_share(std::string_view) {
    return false;
}

}  // namespace wexa_app_lib::rich
