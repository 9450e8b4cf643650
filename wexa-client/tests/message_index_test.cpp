/*
 * Checks MessageIndex against plain scans of the message list it serves. The list stays with the
 * caller and is passed to each call with a conversation name; the caller reports changes through
 * appended, changed and forget, and lookups must then agree with the list as it stands. One test
 * drives a random mix of edits, the other keeps two conversations side by side.
 */
#include "wexa-client/src/state/message_index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using wexa_client::Message;
using wexa_client::MessageIndex;

std::size_t scan(const std::vector<Message>& list, const std::string& id) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id == id) return i;
    return MessageIndex::npos;
}

// A message whose thread is its own id does not count as a reply to itself.
bool has_replies(const std::vector<Message>& list, const std::string& id) {
    for (const auto& m : list)
        if (m.thread == id && m.id != id) return true;
    return false;
}

Message msg(std::string id, std::optional<std::string> thread = std::nullopt) {
    Message m;
    m.id = std::move(id);
    m.thread = std::move(thread);
    return m;
}

// Random appends, in-place changes, erasures and changes made behind the index's back: every lookup
// must give what a scan gives (the first match), and a reply is never missed.
TEST(MessageIndex, AgreesWithAScanWhateverHappensToTheList) {
    // The fixed seed makes a failing step come back on the next run of the same build.
    std::mt19937 rng(7);
    MessageIndex index;
    std::vector<Message> list;
    auto id = [&] { return "m" + std::to_string(rng() % 200); };  // repeats on purpose
    for (int step = 0; step < 4000; ++step) {
        switch (rng() % 10) {
            case 0:
            case 1:
            case 2:
            case 3:
                list.push_back(msg(id(), rng() % 4 == 0 ? std::optional<std::string>(id()) : std::nullopt));
                index.appended("c", list);
                break;
            case 4:
                if (!list.empty()) {
                    const std::size_t at = rng() % list.size();
                    // With repeated ids, this may remove the first match, so a later copy must
                    // become the answer, or create an earlier one.
                    list[at].id = id();
                    list[at].thread = id();
                    index.changed("c", list, at);
                }
                break;
            case 5:
                if (!list.empty()) {
                    list.erase(list.begin() + static_cast<std::ptrdiff_t>(rng() % list.size()));
                    index.forget("c");
                }
                break;
            case 6:
                // Unnoticed: a direct append and a same-length rebuild.
                if (rng() % 2) {
                    // The index is not told, so the next lookup has to cope with a list longer
                    // than it last saw.
                    list.push_back(msg(id()));
                } else if (!list.empty()) {
                    // Reversing moves the first matches but keeps the length, which therefore
                    // cannot reveal the change; forget is called for that reason.
                    std::vector<Message> copy(list.rbegin(), list.rend());
                    list = std::move(copy);
                    index.forget("c");
                }
                break;
            default: {
                const std::string want = id();
                ASSERT_EQ(index.find("c", list, want), scan(list, want)) << "step " << step;
                // Checked one way: true without a reply is allowed, false with one is not.
                if (has_replies(list, want)) {
                    ASSERT_TRUE(index.may_have_replies("c", list, want));
                }
            }
        }
    }
    // Makes sure the run did not pass merely on lists of kMinIndexed messages or fewer.
    EXPECT_GT(list.size(), MessageIndex::kMinIndexed);
}

TEST(MessageIndex, ConversationsAreIndexedApart) {
    MessageIndex index;
    std::vector<Message> a, b;
    for (int i = 0; i < 100; ++i) {
        a.push_back(msg("a" + std::to_string(i)));
        index.appended("a", a);
        b.push_back(msg("b" + std::to_string(i), "a1"));
        index.appended("b", b);
    }
    EXPECT_EQ(index.find("a", a, "a5"), 5u);
    EXPECT_EQ(index.find("b", b, "a5"), MessageIndex::npos);
    EXPECT_FALSE(index.may_have_replies("a", a, "a1"));
    // The root "a1" is not in this list; a message naming it as thread is enough.
    EXPECT_TRUE(index.may_have_replies("b", b, "a1"));
}

}  // namespace
