// Conversation records following their groups' member lists, own devices in a group, and system lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_client {
namespace {

using workspace::ConvKind;

// Builds a state with fresh keys and needs neither a server nor a vault on disk. The argument
// reaches only the Api; the Device is alice's laptop whatever is passed. A test can so give the
// state an id that doesn't parse.
Inner state(const std::string& device_id) {
    return Inner{
        .device = wexa_core::Device::create("alice@x.test/laptop").value(),
        .api = net::Api("http://127.0.0.1:1", device_id, net::http(), wexa_proto::DeviceKey::generate()),
        .endpoints = net::Endpoints::defaults(),
        .vault = vault::Vault("/nonexistent", wexa_crypto::random(32))};
}

TEST(WorkspaceMembers, UpdateMembers) {
    struct Row {
        std::string name;
        ConvKind kind;
        std::vector<std::string> devices;
        bool active;
        std::vector<std::string> members;
        ConvKind after;
    };
    // Device ids are reduced to accounts before they are stored: bob's phone and pad give one bob,
    // and a text that isn't a device id gives nothing. Only a direct conversation changes kind,
    // and only when it reaches three accounts.
    const std::vector<Row> rows = {
        {"accounts sorted, duplicates and invalid ids dropped",
         ConvKind::direct,
         {"bob@x.test/phone", "alice@x.test/laptop", "bob@x.test/pad", "not a device"},
         true,
         {"alice@x.test", "bob@x.test"},
         ConvKind::direct},
        {"a direct conversation of three becomes a group",
         ConvKind::direct,
         {"carol@x.test/a", "alice@x.test/laptop", "bob@x.test/phone"},
         true,
         {"alice@x.test", "bob@x.test", "carol@x.test"},
         ConvKind::group},
        {"a group never turns back",
         ConvKind::group,
         {"alice@x.test/laptop"},
         true,
         {"alice@x.test"},
         ConvKind::group},
        {"a channel stays a channel",
         ConvKind::channel,
         {"a@x.test/1", "b@x.test/1", "c@x.test/1"},
         false,
         {"a@x.test", "b@x.test", "c@x.test"},
         ConvKind::channel},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Inner inner = state("alice@x.test/laptop");
        // The flag starts as the opposite of what is expected, so an update that left it alone
        // would fail.
        inner.conversations["c1"] = ConversationInfo{.id = "c1", .active = !r.active, .kind = r.kind};
        inner.update_members("c1", r.devices, r.active);
        const auto& c = inner.conversations.at("c1");
        EXPECT_EQ(c.members, r.members);
        EXPECT_EQ(c.active, r.active);
        EXPECT_EQ(c.kind, r.after);
    }
    // No record: nothing is created.
    Inner inner = state("alice@x.test/laptop");
    // A member list may arrive for an unknown conversation; indexing the map with [] in
    // update_members would create an empty record here.
    inner.update_members("c2", {"alice@x.test/laptop"}, true);
    EXPECT_TRUE(inner.conversations.empty());
}

TEST(WorkspaceMembers, OwnDevicesIn) {
    const std::vector<std::string> group = {"bob@x.test/phone", "alice@x.test/laptop", "alice@x.test/phone",
                                            "junk", "alice@x.test/pad"};
    // The device's own id is left out, bob belongs to another account and "junk" is skipped. The
    // rest keep the group's order: phone stays before pad, so nothing is sorted.
    EXPECT_EQ(state("alice@x.test/laptop").own_devices_in(group),
              (std::vector<std::string>{"alice@x.test/phone", "alice@x.test/pad"}));
    EXPECT_TRUE(
        state("alice@x.test/laptop").own_devices_in({"alice@x.test/laptop", "bob@x.test/phone"}).empty());
    // An own id that can't be parsed yields no account to compare with, so the result is empty
    // even though the group holds alice's devices.
    EXPECT_TRUE(state("not a device").own_devices_in(group).empty());
}

TEST(WorkspaceMembers, PushSystem) {
    Inner inner = state("alice@x.test/laptop");
    // Both values differ from zero and from the times used below, so any change to them would
    // show.
    inner.conversations["c1"] = ConversationInfo{.id = "c1", .last_ts = 5, .unread = 2};
    auto first = inner.push_system("c1", "You renamed the conversation to Plans", 77);
    auto second = inner.push_system("c1", "You removed bob@x.test", 78);
    EXPECT_EQ(first.system, "You renamed the conversation to Plans");
    EXPECT_EQ(first.ts, 77u);
    // Sixteen lower-case hex digits; the two ids must differ, or one line could be taken for the
    // other.
    EXPECT_EQ(first.id.size(), 16u);
    EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first.id, second.id);
    // Works on a copy and resets just the three expected fields. What remains must equal a default
    // Message, so any other field that gets set is caught without being listed here.
    Message bare = first;
    bare.id.clear(), bare.system.reset(), bare.ts = 0;
    EXPECT_EQ(bare, Message{});  // nothing else is set
    // The returned messages are the stored ones, in the order of the calls.
    EXPECT_EQ(inner.messages.at("c1"), (std::vector<Message>{first, second}));
    // The line is stamped 77, yet last_ts stays 5 and unread stays 2: system lines must not move
    // the conversation up or count as unread.
    EXPECT_EQ(inner.conversations.at("c1").last_ts, 5u);
    EXPECT_EQ(inner.conversations.at("c1").unread, 2u);
}

}  // namespace
}  // namespace wexa_client
