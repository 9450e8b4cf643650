#include "wexa-client/src/records/conversations/contacts.hpp"

#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"

namespace {

namespace json = wexa_base::json;
using wexa_client::Contact;
using wexa_client::PinnedDevice;

TEST(Contact, WrittenFormAndDefaults) {
    Contact c{"a@b.c", {{"a@b.c/d", PinnedDevice{"a2V5", 1, std::nullopt}}}, false};
    EXPECT_EQ(
        json::write(c),
        R"({"account":"a@b.c","devices":{"a@b.c/d":{"mls_key":"a2V5","first_seen":1,"changed_to":null}},)"
        R"("verified":false})");

    auto bare = json::read<Contact>(R"({"account":"a@b.c","devices":{}})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->verified);
    EXPECT_EQ(json::write(*bare), R"({"account":"a@b.c","devices":{},"verified":false})");

    auto device = json::read<PinnedDevice>(R"({"mls_key":"k","first_seen":7})");
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->changed_to);
    auto positional = json::read<Contact>(R"(["a@b.c",{"a@b.c/d":["k",2,"n"]},true])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->devices.at("a@b.c/d").changed_to, "n");
    EXPECT_TRUE(positional->verified);

    Contact changed = c;
    changed.devices["a@b.c/z"] = PinnedDevice{"old", 3, "new"};
    changed.verified = true;
    auto back = json::read<Contact>(json::write(changed));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, changed);
}

TEST(Contact, RefusesMissingRequiredAndRepeatedKeys) {
    for (const char* text : {R"({"mls_key":"k"})", R"({"mls_key":"k","first_seen":-1})",
                             R"({"mls_key":"k","first_seen":1,"first_seen":2})"})
        EXPECT_FALSE(json::read<PinnedDevice>(text)) << text;
    for (const char* text : {R"({"account":"a@b.c"})", R"({"account":"a@b.c","devices":{},"verified":"yes"})",
                             R"({"account":"a@b.c","devices":{"x":{"mls_key":"k"}}})"})
        EXPECT_FALSE(json::read<Contact>(text)) << text;
}

TEST(Contact, BlockedOnlyByAPendingKeyChange) {
    auto pinned = [](bool changed) {
        return PinnedDevice{"k", 1, changed ? std::optional<std::string>("n") : std::nullopt};
    };
    struct Row {
        const char* name;
        Contact contact;
        bool blocked;
    } rows[] = {
        {"no devices", {"a@b.c", {}, true}, false},
        {"no change", {"a@b.c", {{"a@b.c/1", pinned(false)}, {"a@b.c/2", pinned(false)}}, false}, false},
        {"last of three changed",
         {"a@b.c",
          {{"a@b.c/1", pinned(false)}, {"a@b.c/2", pinned(false)}, {"a@b.c/3", pinned(true)}},
          false},
         true},
        {"verified yet changed", {"a@b.c", {{"a@b.c/1", pinned(true)}}, true}, true},
    };
    for (const auto& row : rows) EXPECT_EQ(row.contact.blocked(), row.blocked) << row.name;
}

}  // namespace
