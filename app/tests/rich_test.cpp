/*
 * Checks what is changed in messages and pictures before they are handed on. Scrubbing must blank
 * the attachment key, in event batches and in plain message lists alike, and leave everything else
 * equal and in order. Stored pictures become data URLs only when their leading bytes show a
 * supported type.
 */
#include "app/src/messaging/rich.hpp"

#include <gtest/gtest.h>

using wexa_client::Message;
using wexa_client::UiEvent;

namespace {

// The key begins with the text that the Scrub test later searches for in the written events, so
// change the two together.
Message with_attachment(std::string id) {
    Message m;
    m.id = std::move(id);
    m.att = wexa_client::attachments::Attachment{};
    m.att->id = std::string(64, 'a');
    m.att->key = "c2VjcmV0IGtleSBvZiAzMiBieXRlcyBmb3IgdGhlIGZpbGU=";
    m.att->name = "photo.png";
    return m;
}

}  // namespace

TEST(Scrub, EmptiesAttachmentKeysOfMessageEventsOnly) {
    Message plain;
    plain.id = "p";
    plain.body = "no attachment";
    UiEvent::Alert alert;
    alert.detail = "c2VjcmV0";  // looks like a key but is no attachment
    std::vector<UiEvent> batch = {UiEvent{UiEvent::Message{"conv", with_attachment("a")}},
                                  UiEvent{UiEvent::Message{"conv", plain}}, UiEvent{alert}};

    auto out = wexa_app_lib::rich::scrub(batch);
    ASSERT_EQ(out.size(), 3u);
    const auto& first = std::get<UiEvent::Message>(out[0].value).message;
    ASSERT_TRUE(first.att);
    EXPECT_EQ(first.att->key, "");
    EXPECT_EQ(first.att->name, "photo.png");  // the rest of the attachment stays
    EXPECT_EQ(out[1], batch[1]);
    EXPECT_EQ(out[2], batch[2]);
    // Searching the serialised batch catches a key left in any field, not just in the one checked
    // above.
    EXPECT_EQ(wexa_client::write_events(out).find("c2VjcmV0IGtleSBv"), std::string::npos);

    auto listed = wexa_app_lib::rich::scrub_message({with_attachment("x"), plain});
    EXPECT_EQ(listed[0].att->key, "");
    EXPECT_EQ(listed[1], plain);
}

TEST(DataUrls, PicturesByTheirFirstBytes) {
    const std::map<std::string, std::string> stored{{"a@x.test", "iVBORw0KGgo="},      // the PNG signature
                                                    {"b@x.test", "/9j/"},              // FF D8 FF
                                                    {"c@x.test", "UklGRgAAAABXRUJQ"},  // RIFF....WEBP
                                                    {"d@x.test", "R0lGODlh"},          // GIF89a
                                                    {"e@x.test", "not base64"}};
    auto urls = wexa_app_lib::rich::data_urls(stored);
    // The GIF and the text that is not base64 get no entry at all, not an empty one. The stored
    // base64 is carried over unchanged.
    EXPECT_EQ(urls,
              (std::map<std::string, std::string>{{"a@x.test", "data:image/png;base64,iVBORw0KGgo="},
                                                  {"b@x.test", "data:image/jpeg;base64,/9j/"},
                                                  {"c@x.test", "data:image/webp;base64,UklGRgAAAABXRUJQ"}}));
}
