// Who blocks a recording and how the refusal names them.
#include <gtest/gtest.h>

#include "wexa-client/src/recording/notices.hpp"

namespace wexa_client::calls {
namespace {

// The first field is the same filler string for each peer, so the cases differ only in device,
// account and the recording flag.
CallPeer peer(std::string device, std::string account, bool rec) {
    return {std::string(32, 'a'), std::move(device), std::move(account), rec};
}

TEST(RecordingBlockers, NamesEachAccountOnceSortedByBytes) {
    const std::string me = "alice@h.test/laptop";
    struct Case {
        std::vector<CallPeer> participants;
        std::string text;  // empty: nobody blocks
    };
    // In the last case Bob comes before alice because the byte for B (0x42) is lower than that for
    // a (0x61), and carol is left out because her flag is true. A peer with no account is named by
    // its device.
    const Case cases[] = {
        {{peer(me, "alice@h.test", false), peer("bob@h.test/a", "bob@h.test", true)}, ""},
        {{peer("bob@h.test/a", "bob@h.test", false), peer("bob@h.test/b", "bob@h.test", false)},
         "bob@h.test's WEXA app is too old to show a recording notice, so this call can't be recorded"},
        {{peer("odd-device", "", false)},
         "odd-device's WEXA app is too old to show a recording notice, so this call can't be recorded"},
        {{peer("zed@h.test/a", "zed@h.test", false), peer("carol@h.test/a", "carol@h.test", true),
          peer("Bob@h.test/a", "Bob@h.test", false), peer("alice@h.test/phone", "alice@h.test", false)},
         "Bob@h.test, alice@h.test, zed@h.test's WEXA apps are too old to show a recording notice, so this "
         "call can't be recorded"},
    };
    for (const auto& c : cases) {
        CallInfo info;
        info.participants = c.participants;
        // Passing our own device leaves it out: the first case has it with a false flag and still
        // expects no blockers, while alice's phone does block.
        auto blockers = rec_blockers(info, me);
        if (c.text.empty()) {
            EXPECT_TRUE(blockers.empty());
            continue;
        }
        EXPECT_EQ(rec_blocked_text(blockers), c.text);
    }
}

}  // namespace
}  // namespace wexa_client::calls
