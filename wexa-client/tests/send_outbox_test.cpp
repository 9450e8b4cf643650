// Outbox records, the queue rules and the retry classification.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/messaging/outbox.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/rich.hpp"
#include "wexa-client/tests/state_fixture.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

namespace json = wexa_base::json;
using outbox::OutboxItem;

// Checks the outbox without a home: how its records are written and read, how long a failed item
// waits, which errors are worth another try, and how the state queues, fails and removes items. A
// queueing call stores the item with the error's text. Each later failure raises its tries, from
// which the next wait follows, until removal takes out the item together with its staged file. The
// view at the end is the reduced form of an item without its upload key.
TEST(OutboxRecords, WrittenWithEveryKeyInOrder) {
    OutboxItem text{"0011223344556677", "ab",         5,           1, 20, "network: down", "hi",
                    std::nullopt,       std::nullopt, std::nullopt};
    EXPECT_EQ(json::write(text),
              R"({"id":"0011223344556677","conversation":"ab","created":5,"tries":1,"next_try":20,)"
              R"("error":"network: down","text":"hi","reply_to":null,"upload":null,"rich":null})");
    OutboxItem up{"1", "ab", 5};
    up.upload = outbox::PendingUpload{
        .tmp = ".up-1", .key = "k", .digest = "d", .ct = 9, .name = "n", .mime = "m", .size = 3};
    up.upload->blob = std::pair{std::string("b"), std::uint64_t{7}};
    std::string w = json::write(up);
    EXPECT_NE(w.find(R"("blob":["b",7])"), std::string::npos) << w;
    EXPECT_NE(w.find(R"("thumb":null)"), std::string::npos) << w;
    auto back = json::read<OutboxItem>(w);
    ASSERT_TRUE(back.ok()) << fmt::format("{}", back.error());
    EXPECT_EQ(*back, up);
}

// The gaps entry is there as a witness: it shows whether the rest of the state survives a bad
// outbox.
rich::RichState rich_of(std::string_view outbox_json) {
    return rich::lenient<rich::RichState>(R"({"gaps":{"c":3},"outbox":)" + std::string(outbox_json) + "}")
        .value();
}

TEST(OutboxRecords, OneBadItemEmptiesTheOutboxButNotTheState) {
    // In turn: created is missing, tries is negative, the upload lacks its size, the blob pair has
    // one element, and the outbox is an object instead of an array. One such item costs the whole
    // outbox, so a field made required later would empty the outboxes already stored.
    for (std::string_view bad :
         {R"([{"id":"1","conversation":"c"}])", R"([{"id":"1","conversation":"c","created":1,"tries":-1}])",
          R"([{"id":"1","conversation":"c","created":1,"upload":{"tmp":"t","key":"k",)"
          R"("digest":"d","ct":1,"name":"n","mime":"m"}}])",
          R"([{"id":"1","conversation":"c","created":1,"upload":{"tmp":"t","key":"k",)"
          R"("digest":"d","ct":1,"name":"n","mime":"m","size":1,"blob":["b"]}}])",
          R"({"id":"1"})"}) {
        auto r = rich_of(bad);
        EXPECT_TRUE(r.outbox.empty()) << bad;
        EXPECT_EQ(r.gaps.at("c"), 3u) << bad;
    }
    // Bad extras cost only the extras.
    for (std::string_view extras : {"5", R"({"request":{"task":"t"}})"}) {
        // The extras are a number in place of an object, then a request that lacks fields. The
        // item itself stays and only loses its rich part.
        auto r = rich_of(R"([{"id":"1","conversation":"c","created":1,"text":"x","rich":)" +
                         std::string(extras) + "}]");
        ASSERT_EQ(r.outbox.size(), 1u) << extras;
        EXPECT_FALSE(r.outbox[0].rich) << extras;
    }
    // An unknown key is ignored, and an empty rich object reads as present with defaults, which is
    // not the same as null.
    auto r = rich_of(R"([{"id":"1","conversation":"c","created":1,"other":1,"rich":{}}])");
    ASSERT_EQ(r.outbox.size(), 1u);
    EXPECT_EQ(r.outbox[0].rich, outbox::OutRich{});
    EXPECT_EQ(r.outbox[0].tries, 0u);
}

TEST(OutboxRecords, ArrayFormReadsLikeTheObjectForm) {
    // The array gives the fields by position, so their order is part of the stored format.
    auto arr = json::read<OutboxItem>(R"(["1","c",2,3,4,"e","t",null,null,null])");
    auto obj = json::read<OutboxItem>(
        R"({"id":"1","conversation":"c","created":2,"tries":3,"next_try":4,"error":"e","text":"t"})");
    ASSERT_TRUE(arr.ok()) << fmt::format("{}", arr.error());
    ASSERT_TRUE(obj.ok());
    EXPECT_EQ(*arr, *obj);
    // The first three fields are enough and the rest take their defaults. Below, an eleventh
    // element is one too many.
    EXPECT_TRUE(json::read<OutboxItem>(R"(["1","c",2])").ok());
    EXPECT_FALSE(json::read<OutboxItem>(R"(["1","c",2,3,4,"e","t",null,null,null,1])").ok());
}

TEST(OutboxRules, BackOffAndTransient) {
    // The wait is 30 s doubled for each further try and capped at 600: five tries give 480, six
    // would give 960 and so get 600. The largest count checks that the doubling does not overflow.
    for (auto [tries, delay] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{
             {1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 480}, {6, 600}, {7, 600}, {4294967295u, 600}})
        EXPECT_EQ(outbox::delay_s(tries), delay) << tries;

    struct Case {
        Error e;
        bool transient;
    };
    // Of the server errors, 429 and the 5xx range pass, except 507; 600 lies just outside the
    // range. Changed keys are worth another try, while a security error is not.
    for (const Case& c :
         {Case{Error::Network{"x"}, true}, Case{Error::Conflict{}, true}, Case{Error::Server{429, ""}, true},
          Case{Error::Server{500, ""}, true}, Case{Error::Server{503, ""}, true},
          Case{Error::Server{599, ""}, true}, Case{Error::Server{507, ""}, false},
          Case{Error::Server{403, ""}, false}, Case{Error::Server{600, ""}, false},
          Case{Error::NotAuthorized{""}, false}, Case{Error::NotFound{}, false},
          Case{Error::Protocol{""}, false}, Case{Error::Security{""}, false},
          Case{Error::KeysChanged{"a@h"}, true}, Case{Error::Crypto{""}, false},
          Case{Error::Storage{""}, false}, Case{Error::Refused{""}, false}, Case{Error::Queued{""}, false}})
        EXPECT_EQ(outbox::transient(c.e), c.transient) << c.e.to_string();
}

class Queue : public ::testing::Test {
  protected:
    // Declared before the state, so the directory exists when the state is made and is removed
    // only after the state is gone.
    TempDir dir_;
    Inner inner_ = make_inner(dir_.path);
};

TEST_F(Queue, TextsUpToTwoHundred) {
    // Fills the outbox directly, so that the next call takes the 200th and last place.
    for (int i = 0; i < 199; ++i) inner_.rich.outbox.push_back(OutboxItem{std::to_string(i), "c", 1});
    const auto before = wexa_proto::now();
    auto r = inner_.queue_text("x", "c", "t", std::nullopt, Error::Network{"down"});
    const auto after = wexa_proto::now();
    // Queueing a text reports an error even when it works, as the message has not been sent.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "queued: network: down");
    ASSERT_EQ(inner_.rich.outbox.size(), 200u);
    EXPECT_EQ(inner_.rich.outbox.back().error, "network: down");
    // The clock may tick between the queueing and the reading.
    EXPECT_GE(inner_.rich.outbox.back().next_try, before + 15);
    EXPECT_LE(inner_.rich.outbox.back().next_try, after + 15);

    auto full = inner_.queue_rich("y", "c", "t", std::nullopt, {}, Error::Conflict{});
    EXPECT_EQ(full.error().to_string(), "too many unsent messages");
    EXPECT_EQ(inner_.rich.outbox.size(), 200u);

    auto staged = inner_.att_dir() / ".up-00";
    std::filesystem::create_directories(staged.parent_path());
    std::ofstream(staged) << "ct";
    // A refused upload has no item that could own its staged file, so the file is deleted at once.
    auto refused = inner_.queue_upload("z", "c", std::nullopt, outbox::PendingUpload{.tmp = ".up-00"});
    EXPECT_EQ(refused.error().to_string(), "too many unsent messages");
    EXPECT_FALSE(std::filesystem::exists(staged));
}

TEST_F(Queue, FailuresBackOffAndRemovalDeletesTheStagedFile) {
    // An upload is queued before its first attempt, so it starts with no tries and is due
    // immediately.
    ASSERT_TRUE(inner_.queue_upload("u", "c", std::nullopt, outbox::PendingUpload{.tmp = ".up-01"}).ok());
    EXPECT_EQ(inner_.rich.outbox[0].tries, 0u);
    EXPECT_EQ(inner_.rich.outbox[0].next_try, 0u);
    inner_.outbox_failed("u", Error::Server{503, "busy"});
    EXPECT_EQ(inner_.rich.outbox[0].tries, 1u);
    EXPECT_EQ(inner_.rich.outbox[0].next_try, wexa_proto::now() + 30);
    EXPECT_EQ(inner_.rich.outbox[0].error, "server error 503: busy");
    // The count stops at its maximum. Wrapping to 0 would bring the short waits back.
    inner_.rich.outbox[0].tries = std::numeric_limits<std::uint32_t>::max();
    inner_.outbox_failed("u", Error::Conflict{});
    EXPECT_EQ(inner_.rich.outbox[0].tries, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(inner_.rich.outbox[0].next_try, wexa_proto::now() + 600);
    // An id no longer in the outbox is ignored, as an item may be gone by the time its failure is
    // noted.
    inner_.outbox_failed("missing", Error::Conflict{});

    auto staged = inner_.att_dir() / ".up-01";
    std::filesystem::create_directories(staged.parent_path());
    std::ofstream(staged) << "ct";
    // Empty for an unknown id; otherwise the removed item is handed back to the caller.
    EXPECT_FALSE(inner_.outbox_remove("missing"));
    auto removed = inner_.outbox_remove("u");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->id, "u");
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_TRUE(inner_.rich.outbox.empty());
}

TEST(OutboxView, CarriesExactlyItsKeys) {
    OutboxItem text{"1", "c", 2, 3, 4, "e", "hi"};
    EXPECT_EQ(json::write(outbox::view_of(text)),
              R"({"id":"1","conversation":"c","created":2,"tries":3,"error":"e","text":"hi","name":null,)"
              R"("mime":null,"size":null})");
    OutboxItem up{"2", "c", 2};
    // The upload's key and staged file name are set here so that the exact comparison below shows
    // that neither reaches the view.
    up.upload = outbox::PendingUpload{
        .tmp = ".up-2", .key = "secret", .name = "a.png", .mime = "image/png", .size = 9};
    std::string w = json::write(outbox::view_of(up));
    EXPECT_EQ(w,
              R"({"id":"2","conversation":"c","created":2,"tries":0,"error":"","text":null,"name":"a.png",)"
              R"("mime":"image/png","size":9})");
}

}  // namespace
}  // namespace wexa_client::testing
