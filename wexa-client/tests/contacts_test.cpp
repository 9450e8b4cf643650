/*
 * Checks how a contact's pinned device keys are stored and when they may change. The JSON tests
 * fix the written form and what a read refuses, and a table fixes when a contact is blocked. A
 * seeded random run then mixes home answers with user steps and compares copies of the contact
 * taken before and after each one. In these tests meet takes in one attested key, listed takes the
 * set of ids the home named, changes reports what waits for the user, and accept applies the
 * changes passed to it. The last test traces one accept with fixed keys.
 */
#include "wexa-client/src/records/conversations/contacts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wexa-base/src/json.hpp"

namespace {

namespace json = wexa_base::json;
using wexa_client::Contact;
using wexa_client::KeyChange;
using wexa_client::PinnedDevice;

TEST(Contact, WrittenFormAndDefaults) {
    // The pin's fourth member is not given here and does not appear in the expected text, while an
    // empty changed_to is written as null.
    Contact c{"a@b.c", {{"a@b.c/d", PinnedDevice{"a2V5", 1, std::nullopt}}}, false};
    EXPECT_EQ(
        json::write(c),
        R"({"account":"a@b.c","devices":{"a@b.c/d":{"mls_key":"a2V5","first_seen":1,"changed_to":null}},)"
        R"("verified":false})");

    // A missing verified reads as false, and writing puts the field in, so read and write need not
    // give back the same text.
    auto bare = json::read<Contact>(R"({"account":"a@b.c","devices":{}})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->verified);
    EXPECT_EQ(json::write(*bare), R"({"account":"a@b.c","devices":{},"verified":false})");

    auto device = json::read<PinnedDevice>(R"({"mls_key":"k","first_seen":7})");
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->changed_to);
    // An array is read by position: account, devices, verified, and inside a pin mls_key,
    // first_seen, changed_to. Reordering the fields would therefore change what such text means.
    auto positional = json::read<Contact>(R"(["a@b.c",{"a@b.c/d":["k",2,"n"]},true])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->devices.at("a@b.c/d").changed_to, "n");
    EXPECT_TRUE(positional->verified);

    // The round trip covers what the first text leaves out: a waiting key, the fourth pin member
    // set to true, and a verified contact.
    Contact changed = c;
    changed.devices["a@b.c/z"] = PinnedDevice{"old", 3, "new"};
    changed.devices["a@b.c/y"] = PinnedDevice{"gone", 4, std::nullopt, true};
    changed.verified = true;
    auto back = json::read<Contact>(json::write(changed));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, changed);
}

TEST(Contact, RefusesMissingRequiredAndRepeatedKeys) {
    // One fault per text: first_seen missing, first_seen negative, and first_seen given twice.
    for (const char* text : {R"({"mls_key":"k"})", R"({"mls_key":"k","first_seen":-1})",
                             R"({"mls_key":"k","first_seen":1,"first_seen":2})"})
        EXPECT_FALSE(json::read<PinnedDevice>(text)) << text;
    // devices is required although verified is not, a verified of the wrong type is refused rather
    // than defaulted, and one bad pin fails the whole contact.
    for (const char* text : {R"({"account":"a@b.c"})", R"({"account":"a@b.c","devices":{},"verified":"yes"})",
                             R"({"account":"a@b.c","devices":{"x":{"mls_key":"k"}}})"})
        EXPECT_FALSE(json::read<Contact>(text)) << text;
}

TEST(Contact, BlockedOnlyByAPendingKeyChange) {
    auto pinned = [](bool changed) {
        return PinnedDevice{"k", 1, changed ? std::optional<std::string>("n") : std::nullopt};
    };
    // The verified mark does not decide the result: a verified contact with a waiting key is
    // blocked, an unverified one without is not. The change on the third device shows that looking
    // at the first pin is not enough.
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

// The home may attest any key for its users and list any devices in any order; only the user's accept
// and verification mark may change what the contact's keys are, and only the accept ends a wait.
TEST(TrustPins, ChangeOnlyByAttestationAndTheUser) {
    // Small pools make collisions frequent, so the same device often returns with its own key or
    // with another one.
    const std::vector<std::string> ids = {"a@b.c/1", "a@b.c/2", "a@b.c/3", "a@b.c/4", "a@b.c/5"};
    const std::vector<std::string> keys = {"k0", "k1", "k2", "k3"};
    using Listing = std::vector<std::pair<std::string, std::string>>;

    for (std::uint32_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const auto pick = [&](const std::vector<std::string>& from) {
            return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
        };
        const auto chance = [&](int percent) {
            return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
        };
        // One answer of a hostile home: any devices, any keys, shuffled, repeats and omissions included.
        const auto answer = [&]() {
            Listing out;
            // Zero entries is a valid answer; passed on to listed, it leaves out every pinned
            // device.
            const int n = std::uniform_int_distribution<int>(0, 6)(rng);
            for (int i = 0; i < n; ++i) out.emplace_back(pick(ids), pick(keys));
            std::shuffle(out.begin(), out.end(), rng);
            return out;
        };
        // Time rises with each meet, so a first_seen that was wrongly rewritten would differ from
        // the copy taken before.
        std::uint64_t now = 100;
        // What the home's answer does, as the reach check applies it.
        const auto apply = [&](Contact& c, const Listing& listing) {
            std::set<std::string> attested;
            for (const auto& [id, key] : listing) {
                (void)c.meet(id, key, ++now);
                attested.insert(id);
            }
            if (chance(70)) c.listed(attested);  // else a single attestation: a claim or member check
        };
        // Must hold after any home answer. The ASSERT inside returns from this lambda only, so the
        // random run goes on after it.
        const auto check_home_step = [&](const Contact& before, const Contact& after,
                                         const Listing& listing) {
            EXPECT_EQ(after.verified, before.verified);
            if (before.blocked()) {
                EXPECT_TRUE(after.blocked()) << "a wait ended without the user";
            }
            for (const auto& [id, pin] : before.devices) {
                auto now_pin = after.devices.find(id);
                ASSERT_NE(now_pin, after.devices.end()) << id << " was dropped by the home";
                EXPECT_EQ(now_pin->second.mls_key, pin.mls_key) << id;
                EXPECT_EQ(now_pin->second.first_seen, pin.first_seen) << id;
            }
            // Only verified contacts are held to this, since an unverified contact with nothing
            // waiting may take on a new device, and its key, at once.
            if (before.verified) {
                EXPECT_EQ(after.safety_keys(false), before.safety_keys(false));
            }
            for (const auto& [id, key] : listing) {
                // Looked up in the state before the whole listing. With k0 pinned, the listing k1
                // then k0 for one device must still block: the old key coming back does not
                // withdraw the question.
                auto was = before.devices.find(id);
                if (was != before.devices.end() && was->second.mls_key != key) {
                    EXPECT_TRUE(after.blocked()) << id << " came back with another key unasked";
                }
                if (was == before.devices.end() && (before.verified || before.blocked())) {
                    EXPECT_TRUE(after.devices.at(id).mls_key.empty())
                        << id << " was trusted beside a question";
                }
            }
        };

        Contact c{"a@b.c", {}, false};
        for (int step = 0; step < 40; ++step) {
            // Of ten equally likely draws, 0 to 5 are a home answer, 6 and 7 an accept, 8 and 9
            // set the verified mark at random.
            const int what = std::uniform_int_distribution<int>(0, 9)(rng);
            if (what < 6) {
                const Contact before = c;
                const Listing listing = answer();
                apply(c, listing);
                check_home_step(before, c, listing);
            } else if (what < 8) {
                // The user compares, the home may answer meanwhile, then the user accepts what was shown.
                const std::vector<KeyChange> shown = c.changes();
                // With true, safety_keys gives the keys as they would stand after accepting; the
                // check below compares them with the keys in force after the accept.
                const std::vector<std::string> compared = c.safety_keys(true);
                // Must be read before the accept, which clears verified and may clear the changes;
                // afterwards the fact that a question was open would be lost.
                const bool asked = c.verified || !shown.empty();
                bool meanwhile = false;
                while (chance(30)) {
                    const Contact before = c;
                    const Listing listing = answer();
                    apply(c, listing);
                    check_home_step(before, c, listing);
                    meanwhile = true;
                }
                // Taken right before the accept, so it holds what was shown and still waits as
                // well as what arrived since.
                const std::vector<KeyChange> waiting = c.changes();
                c.accept(shown);
                EXPECT_FALSE(c.verified);
                if (!meanwhile) {
                    EXPECT_EQ(c.safety_keys(false), compared) << "the accept did other than was shown";
                    EXPECT_FALSE(c.blocked());
                    EXPECT_TRUE(c.changes().empty());
                }
                const auto after = c.changes();
                for (const auto& w : waiting) {
                    // Compares the whole change, not just the device: a device shown with k1 that
                    // now offers k2 counts as not shown and must still be waiting afterwards.
                    if (std::find(shown.begin(), shown.end(), w) != shown.end()) continue;
                    EXPECT_NE(std::find_if(after.begin(), after.end(),
                                           [&](const KeyChange& a) { return a.device == w.device; }),
                              after.end())
                        << w.device << ": a change nobody was shown was accepted";
                }
                // The way back lists the devices again while the accept runs: one listed only now was
                // never shown, so it waits under the rule of the dialog.
                const std::vector<std::string> accepted = c.safety_keys(false);
                // The fourth argument carries the earlier question over, because the contact
                // itself may no longer be verified or blocked at this point.
                for (const auto& [id, key] : answer()) (void)c.meet(id, key, ++now, asked);
                if (asked) {
                    EXPECT_EQ(c.safety_keys(false), accepted) << "a device listed at the accept slipped in";
                }
            } else {
                c.verified = chance(50);
            }
        }
    }
}

TEST(TrustPins, AcceptAppliesOnlyWhatStillStands) {
    // One pin of each waiting kind: device 1 has another key waiting, device 2 is marked as not
    // listed, and device 3 is new, with an empty pinned key.
    Contact c{"a@b.c",
              {{"a@b.c/1", PinnedDevice{"k1", 1, "n1"}},
               {"a@b.c/2", PinnedDevice{"k2", 1, std::nullopt, true}},
               {"a@b.c/3", PinnedDevice{"", 1, "n3"}}},
              true};
    EXPECT_EQ(c.changes(), (std::vector<KeyChange>{{"a@b.c/1", "changed", "n1"},
                                                   {"a@b.c/2", "not listed", std::nullopt},
                                                   {"a@b.c/3", "new", "n3"}}));
    // False gives the pinned keys, and device 3 has none yet. True gives the result of accepting:
    // n1 replaces k1, k2 drops out and n3 joins.
    EXPECT_EQ(c.safety_keys(false), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(c.safety_keys(true), (std::vector<std::string>{"n1", "n3"}));
    const auto shown = c.changes();
    // Meanwhile: device 1 shows yet another key, device 2 is listed again, and a page adds a key.
    EXPECT_FALSE(c.meet("a@b.c/1", "m1", 2));
    // Listing device 2 again withdraws its "not listed" change, so the copy in shown is out of
    // date.
    c.listed({"a@b.c/1", "a@b.c/2", "a@b.c/3"});
    auto forged = shown;
    forged.push_back({"a@b.c/2", "changed", "evil"});
    c.accept(forged);
    // Device 1 waits with m1, not the shown n1, so k1 stays. Device 2 has nothing waiting, so
    // neither its old entry nor the added one applies. Device 3 still matches and takes n3,
    // keeping first_seen 1.
    EXPECT_EQ(c.devices.at("a@b.c/1"), (PinnedDevice{"k1", 1, "m1"}));
    EXPECT_EQ(c.devices.at("a@b.c/2"), (PinnedDevice{"k2", 1, std::nullopt}));
    EXPECT_EQ(c.devices.at("a@b.c/3"), (PinnedDevice{"n3", 1, std::nullopt}));
    EXPECT_FALSE(c.verified);
    EXPECT_TRUE(c.blocked());
    // Let go, the id coming back is a new device.
    c.accept(c.changes());
    // Leaving out device 2 makes it wait as not listed, and accepting that removes its pin. The
    // contact is then neither verified nor blocked, so the next meet pins the fresh key directly.
    c.listed({"a@b.c/1", "a@b.c/3"});
    c.accept(c.changes());
    EXPECT_FALSE(c.devices.contains("a@b.c/2"));
    EXPECT_TRUE(c.meet("a@b.c/2", "fresh", 3));
    EXPECT_EQ(c.devices.at("a@b.c/2").mls_key, "fresh");
}

}  // namespace
