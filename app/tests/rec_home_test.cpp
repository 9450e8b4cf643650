// The call recording store against two clients on the test home in a call made active by real
// signals: the notice before the first byte, chunks, finishing, saving without harming a file already
// there, damaged part files, and the refusals.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "app/src/channel/commands.hpp"
#include "app/src/channel/ipc.hpp"
#include "app/src/recording/rec.hpp"
#include "app/src/state/app_state.hpp"
#include "app/tests/app_fixture.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/recording/part_file.hpp"
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/tests/home_clients.hpp"

namespace wexa_app_lib {
namespace {

namespace fs = std::filesystem;
using wexa_base::Bytes;

// An application handle that records what the recording store asks of it: the names and filters
// offered in the save dialog, and the events sent as ready-made JSON.
class RecApp final : public AppHandle {
  public:
    fs::path data;
    std::vector<std::string> suggested;
    std::vector<std::optional<FileFilter>> filters;
    // Decides what the save dialog answers. Left unset, the dialog behaves as if the user had
    // closed it without choosing a file.
    std::function<wexa_base::Result<std::optional<fs::path>, std::string>()> dialog;
    std::vector<std::string> events;

    void emit(std::string_view, const nlohmann::json&) override {}
    void emit_json(std::string_view event, const std::string& payload) override {
        std::lock_guard l(mu_);
        // Name and payload are joined by one space, so a test can match the event and the start of
        // its JSON with one prefix.
        events.push_back(std::string(event) + " " + payload);
    }
    std::optional<double> main_scale() const override { return std::nullopt; }
    fs::path data_dir() const override { return data; }
    wexa_base::Result<std::optional<fs::path>, std::string> save_file_dialog(
        const std::string& name, const std::optional<FileFilter>& filter) override {
        // Recorded before the dialog answers, so the suggestion can be checked even when the
        // dialog is closed.
        suggested.push_back(name);
        filters.push_back(filter);
        return dialog ? dialog() : std::optional<fs::path>{};
    }

  private:
    std::mutex mu_;
};

// After active_call(), c[0] is alice, who records, and c[1] is bob, whose synced events show which
// notices really went out. The members conv and call name their conversation and their latest
// call.
struct RecStore : wexa_client::testing::HomeClients {
    std::shared_ptr<RecApp> app = std::make_shared<RecApp>();
    testing::TempDir tmp;
    std::vector<wexa_client::Client> c;
    std::string conv, call;

    void SetUp() override {
        HomeClients::SetUp();
        app->data = tmp.path / "data";
        // Reports 1 TiB free, far above the 1 GiB that recording needs, so results do not depend
        // on the disk of the machine running the tests.
        rec::set_free_space([](const fs::path&) -> wexa_base::Result<std::uint64_t, std::string> {
            return std::uint64_t{1} << 40;
        });
    }
    void TearDown() override {
        // The store keeps its state outside the fixture, so it is reset for the next test. The
        // free-space function is dropped too, since one test installs a lambda that refers to its
        // own local variables, and the clients go before the home they talk to.
        rec::reset_for_tests();
        rec::set_free_space(nullptr);
        c.clear();
        HomeClients::TearDown();
    }
    // Collects events until a sync brings none, with at most six rounds so that a steady stream
    // cannot hang the test. Calling it for its effect alone brings the client up to date.
    std::vector<wexa_client::UiEvent> drain(const wexa_client::Client& who) {
        std::vector<wexa_client::UiEvent> all;
        for (int i = 0; i < 6; ++i) {
            auto r = who.sync(0);
            EXPECT_TRUE(r.ok()) << r.error().to_string();
            if (!r.ok() || r->empty()) break;
            all.insert(all.end(), r->begin(), r->end());
        }
        return all;
    }
    // Keeps the text of system messages and passes over everything else, so call signals arriving
    // in the same sync do not disturb the comparison of notices.
    static std::vector<std::string> lines(const std::vector<wexa_client::UiEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (const auto* m = std::get_if<wexa_client::UiEvent::Message>(&e.value); m && m->message.system)
                out.push_back(*m->message.system);
        return out;
    }
    // alice calls bob and he answers.
    void active_call() {
        // A failed ASSERT in this helper ends only the helper, which is why the tests wrap the
        // call in ASSERT_NO_FATAL_FAILURE. Bob syncs before the call so that he already knows the
        // conversation.
        c = sign_in({"alice", "bob"});
        auto started = c[0].start_conversation({"bob@wexa.test"}, "");
        ASSERT_TRUE(started.ok());
        conv = *started;
        drain(c[1]);
        answered_call();
    }
    // Another call of theirs, answered.
    void answered_call() {
        auto join = c[0].call_start(conv, true);
        ASSERT_TRUE(join.ok()) << join.error().to_string();
        call = join->call.id;
        // Bob has to sync before he can accept a call he has not yet heard of, and alice has to
        // sync afterwards before her side sees the call as active, which rec::start requires.
        drain(c[1]);
        ASSERT_TRUE(c[1].call_accept(call).ok());
        drain(c[0]);
    }
    std::vector<fs::path> parts() {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error code form a missing directory yields an empty list instead of an
        // exception, so this also works before anything was recorded.
        for (const auto& e : fs::directory_iterator(rec::dir(app), ec)) out.push_back(e.path());
        return out;
    }
    // The part i * 7 repeats after 256 bytes, and i >> 11 adds one more for each further 2048, so
    // blocks that were swapped or written twice show up. With seed 0, byte 0 is 0 and byte 2048 is
    // 1. The seed sets one chunk apart from another.
    static Bytes pattern(std::size_t n, std::uint8_t seed) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 11));
        return b;
    }
    static Bytes bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static void put(const fs::path& p, const Bytes& b) {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file when put() returns.
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
};

// The save dialog offers the one kind the recording is: video types as "Video", the rest as "Audio".
TEST(RecSaveFilter, EachStoredTypeGetsItsLabelAndExtension) {
    // The second case shows that the type is read without regard to case and without its
    // parameters, and that WebM sound gets the extension "weba" instead of "webm".
    const std::pair<const char*, FileFilter> cases[] = {
        {"video/webm", {"Video", "webm"}}, {"Audio/WebM; codecs=opus", {"Audio", "weba"}},
        {"video/mp4", {"Video", "mp4"}},   {"audio/mp4", {"Audio", "m4a"}},
        {"audio/ogg", {"Audio", "ogg"}},
    };
    for (const auto& [mime, filter] : cases) {
        auto stored = rec::container(mime);
        ASSERT_TRUE(stored) << mime;
        EXPECT_EQ(rec::save_filter(stored->first, stored->second), filter) << mime;
    }
}

TEST_F(RecStore, NoticeFirstThenChunksThenSaveOverAnExistingFile) {
    ASSERT_NO_FATAL_FAILURE(active_call());
    // A refused notice creates nothing.
    {
        auto b = c[0].lock()->book();
        std::lock_guard lock(b->mu);
        // Puts the call back to ringing in alice's own book to provoke the refusal. The block ends
        // before rec::start so that the book's mutex is free again by then, and the state is
        // restored the same way below.
        b->calls.at(call).info.state = wexa_client::calls::CallState::ringing;
    }
    auto early = rec::start(app, c[0], call, "video/webm");
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error(), "a call can be recorded once someone has joined");
    EXPECT_TRUE(parts().empty());
    {
        auto b = c[0].lock()->book();
        std::lock_guard lock(b->mu);
        b->calls.at(call).info.state = wexa_client::calls::CallState::active;
    }

    auto started = rec::start(app, c[0], call, "VIDEO/WebM ; codecs=vp9");
    ASSERT_TRUE(started.ok()) << started.error();
    // The type comes back in lower case and without its codec. The token names the part file and
    // is what the later calls use to find the recording.
    EXPECT_EQ(started->mime, "video/webm");
    EXPECT_EQ(started->token.size(), 32u);
    // Alice gets her own notice in the returned events, worded as "You", while bob's copy names
    // her by address.
    EXPECT_EQ(lines(started->events), std::vector<std::string>{"You started recording the call"});
    EXPECT_EQ(lines(drain(c[1])), std::vector<std::string>{"alice@wexa.test started recording the call"});
    ASSERT_EQ(parts().size(), 1u);
    EXPECT_EQ(parts()[0].filename(), started->token + ".part");

    // One recording runs at a time, even if the second one asks for another type.
    auto second = rec::start(app, c[0], call, "audio/ogg");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "a recording is already running");

    Bytes media;
    for (std::uint8_t i = 0; i < 5; ++i) {
        // The sizes run from 200000 to 200004 bytes, so the chunks do not end on round boundaries.
        // Together they make 1000010 bytes, and media keeps the plain copy to compare with the
        // saved file.
        Bytes piece = pattern(200000 + i, i);
        ASSERT_TRUE(rec::chunk(app, started->token, piece).ok());
        media.insert(media.end(), piece.begin(), piece.end());
    }
    // The marker never reaches the part file in the clear.
    const std::string marker = "MARKER-IN-THE-RECORDING-0123456789";
    ASSERT_TRUE(rec::chunk(app, started->token, wexa_base::to_bytes(marker)).ok());
    media.insert(media.end(), marker.begin(), marker.end());

    auto size = rec::finish(app, c[0], started->token);
    ASSERT_TRUE(size.ok()) << size.error();
    // The size is that of the media handed in, not of the sealed file on disk.
    EXPECT_EQ(*size, media.size());
    EXPECT_EQ(lines(drain(c[1])), std::vector<std::string>{"alice@wexa.test stopped recording the call"});
    // Finishing works once per recording. The token is unknown to a second finish, though save
    // still accepts it below.
    auto again = rec::finish(app, c[0], started->token);
    EXPECT_EQ(again.error(), "no such recording");
    Bytes sealed = bytes_of(parts().at(0));
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), marker.begin(), marker.end()), sealed.end());

    // A closed dialog: null, and the recording can be saved later.
    auto closed = rec::save(app, started->token, "Team sync.webm.webm");
    ASSERT_TRUE(closed.ok()) << closed.error();
    EXPECT_FALSE(*closed);
    // Repeated endings come out as one, so "Team sync.webm.webm" is offered as "Team sync.webm".
    // The comparison minds case: "X.WEBM" below is not taken as having the extension and gets
    // ".webm" added.
    EXPECT_EQ(app->suggested.back(), "Team sync.webm");
    EXPECT_EQ(app->filters.back(), (FileFilter{"Video", "webm"}));

    // A chosen name of 250 bytes, near the most a directory takes.
    const fs::path out = tmp.path / (std::string(245, 'o') + ".webm");
    put(out, wexa_base::to_bytes("an older file"));
    app->dialog = [&]() -> wexa_base::Result<std::optional<fs::path>, std::string> {
        return std::optional(out);
    };
    auto saved = rec::save(app, started->token, "X.WEBM");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(app->suggested.back(), "X.WEBM.webm");
    EXPECT_EQ(**saved, "Saved to " + out.string());
    EXPECT_EQ(bytes_of(out), media);
    // A successful save removes the part file and forgets the token, so the next save with it is
    // refused.
    EXPECT_TRUE(parts().empty());
    EXPECT_EQ(rec::save(app, started->token, "x").error(), "no such recording");
}

TEST_F(RecStore, DamagedPartFileFailsAloneAndHarmsNothing) {
    ASSERT_NO_FATAL_FAILURE(active_call());
    std::string tokens[2];
    Bytes media[2];
    // Each recording is finished before the next one starts, as two cannot run together, but
    // finished ones can wait side by side to be saved.
    for (int i = 0; i < 2; ++i) {
        auto s = rec::start(app, c[0], call, "audio/webm;codecs=opus");
        ASSERT_TRUE(s.ok()) << s.error();
        tokens[i] = s->token;
        media[i] = pattern(300000 + i, static_cast<std::uint8_t>(i));
        ASSERT_TRUE(rec::chunk(app, tokens[i], media[i]).ok());
        ASSERT_TRUE(rec::finish(app, c[0], tokens[i]).ok());
    }
    const fs::path part0 = wexa_client::recording::part_path(rec::dir(app), tokens[0]);
    const Bytes good0 = bytes_of(part0);
    const fs::path out = tmp.path / "keep.weba";
    const Bytes older = wexa_base::to_bytes("someone's earlier file");
    app->dialog = [&]() -> wexa_base::Result<std::optional<fs::path>, std::string> {
        return std::optional(out);
    };
    // A shortened file and an altered one give the same message, since both show up only as a
    // failure to decrypt.
    const std::string security =
        "security: the recording does not decrypt (wrong key, or the file was cut short "
        "or altered)";
    // The first pass cuts 20 bytes off the end and the second flips one bit of byte 100. Both
    // begin with the good copy, so the damage does not add up, and the older file is put back each
    // time.
    for (int damage = 0; damage < 2; ++damage) {
        SCOPED_TRACE(damage);
        Bytes bad = good0;
        if (damage == 0)
            bad.resize(bad.size() - 20);
        else
            bad[100] ^= 0x40;
        put(part0, bad);
        put(out, older);
        auto r = rec::save(app, tokens[0], "call");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), security);
        EXPECT_EQ(bytes_of(out), older);
        // Counts hidden files in the target's directory, where an unfinished copy might have been
        // left behind. A failed save has to leave both the older file and its surroundings as they
        // were.
        std::size_t strays = 0;
        for (const auto& e : fs::directory_iterator(tmp.path))
            strays += e.path().filename().string().starts_with(".");
        EXPECT_EQ(strays, 0u);
    }
    EXPECT_EQ(app->filters.back(), (FileFilter{"Audio", "weba"}));
    // Still saveable once the file is whole again; the other recording saves byte-exact.
    put(part0, good0);
    // The failed attempts did not use up the recording: its token is still valid, so the repaired
    // part file can be saved.
    ASSERT_TRUE(rec::save(app, tokens[0], "call").ok());
    EXPECT_EQ(bytes_of(out), media[0]);
    ASSERT_TRUE(rec::save(app, tokens[1], "call").ok());
    EXPECT_EQ(bytes_of(out), media[1]);
}

TEST_F(RecStore, RefusalsAndLimits) {
    ASSERT_NO_FATAL_FAILURE(active_call());
    EXPECT_EQ(rec::start(app, c[0], call, "video/x-matroska").error(),
              "WEXA can't store recordings of type video/x-matroska");
    // One byte less than 1 GiB, which is refused. Exactly 1073741824 further down is enough, so
    // the limit itself passes.
    std::uint64_t free_bytes = 1073741823;
    std::vector<std::string> asked;
    rec::set_free_space([&](const fs::path& p) -> wexa_base::Result<std::uint64_t, std::string> {
        // Notes each query, so the test can tell how often the store looks at the disk. A
        // free_bytes of 0 stands for a query that fails.
        asked.push_back(p.string());
        if (free_bytes == 0) return wexa_base::fail(std::string("statvfs failed"));
        return free_bytes;
    });
    EXPECT_EQ(rec::start(app, c[0], call, "audio/ogg").error(),
              "Can't record: less than 1 GiB is free on this device");
    // The space check comes before the notice, so bob is not told of a recording that never began.
    EXPECT_TRUE(drain(c[1]).empty()) << "no notice went out";
    free_bytes = 1073741824;
    auto s = rec::start(app, c[0], call, "audio/ogg");
    ASSERT_TRUE(s.ok()) << s.error();
    asked.clear();

    const Bytes mib(1048576, 0x5a);
    for (int i = 1; i <= 128; ++i) {
        if (i == 64) free_bytes = 0;  // a failed query writes the chunk
        if (i == 128) free_bytes = 1000;
        auto r = rec::chunk(app, s->token, mib);
        if (i == 128) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "Recording stopped: less than 1 GiB is free on this device");
        } else {
            ASSERT_TRUE(r.ok()) << i << ": " << r.error();
        }
        // With chunks of 1 MiB the disk is asked once per 64 MiB: no query up to chunk 63, one
        // from chunk 64 and a second at chunk 128. The first fails and the chunk is written
        // anyway; the second reports 1000 bytes and the chunk is refused.
        EXPECT_EQ(asked.size(), i >= 128 ? 2u : i >= 64 ? 1u : 0u) << i;
    }
    free_bytes = std::uint64_t{1} << 40;

    // The refusal for lack of space did not end the recording, which takes chunks again once there
    // is room. 8388608 bytes is exactly 8 MiB and is accepted, while one byte more is not.
    EXPECT_TRUE(rec::chunk(app, s->token, Bytes(8388608, 1)).ok());
    EXPECT_EQ(rec::chunk(app, s->token, Bytes(8388609, 1)).error(), "recording chunk larger than 8 MiB");
    EXPECT_EQ(rec::chunk(app, std::string(32, 'f'), Bytes(3, 1)).error(), "no such recording");
    // The token is a valid one, so it is the text content type that gets this body refused.
    std::vector<std::pair<std::string, std::string>> json_body{{"x-rec-token", s->token},
                                                               {"Content-Type", "text/plain;charset=UTF-8"}};
    EXPECT_EQ(rec::call_rec_chunk(app, wexa_base::to_bytes("{}"), json_body).error(),
              "recording chunks are sent as raw bytes");
    EXPECT_EQ(rec::call_rec_chunk(app, Bytes(3, 1), {}).error(), "no such recording");
    // The right token with extra bytes after it does not count as a match. The next call shows
    // that the header's name, unlike its value, is compared without regard to case.
    EXPECT_EQ(rec::call_rec_chunk(app, Bytes(3, 1), {{"x-rec-token", s->token + "\xc3\xa9"}}).error(),
              "no such recording");
    EXPECT_TRUE(rec::call_rec_chunk(app, Bytes(3, 1), {{"X-Rec-Token", s->token}}).ok());
    EXPECT_EQ(rec::finish(app, c[0], "wrong").error(), "no such recording");

    // Cancel of an unknown token changes nothing; of the written one, deletes it with a stop notice.
    rec::cancel(app, c[0], "unknown");
    EXPECT_EQ(parts().size(), 1u);
    rec::cancel(app, c[0], s->token);
    EXPECT_TRUE(parts().empty());
    // Bob has not synced since the recording started, so both notices arrive together, the second
    // one caused by the cancel.
    EXPECT_EQ(lines(drain(c[1])), (std::vector<std::string>{"alice@wexa.test started recording the call",
                                                            "alice@wexa.test stopped recording the call"}));

    // A recording of a call that ended without its page is finished, without a notice, when the next
    // one starts, and offered to the main window; one with nothing in it is dropped, with a line.
    auto logger = wexa_base::log::target("wexa_app_lib::rec");
    // From here on the name refers to this log buffer and hides the helper lines(). The pattern
    // keeps just the message text, and the sink is taken off the shared logger at the end.
    auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    lines->set_pattern("%v");
    logger->sinks().push_back(lines);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1000}}) {
        // The first pass uses the call that is still active from the start of the test. That pass
        // hangs it up, so the second needs a new one.
        if (size > 0) {
            ASSERT_NO_FATAL_FAILURE(answered_call());
        }
        auto stale = rec::start(app, c[0], call, "audio/ogg");
        ASSERT_TRUE(stale.ok()) << stale.error();
        if (size > 0) {
            ASSERT_TRUE(rec::chunk(app, stale->token, pattern(size, 3)).ok());
        }
        drain(c[1]);
        ASSERT_TRUE(c[1].call_hangup(call).ok());
        drain(c[0]);
        app->events.clear();
        // The start is refused because the call has ended, but it clears up the stale recording
        // first. That is why the old token can no longer be finished on the next line.
        EXPECT_EQ(rec::start(app, c[0], call, "audio/ogg").error(),
                  "a call can be recorded once someone has joined");
        EXPECT_EQ(rec::finish(app, c[0], stale->token).error(), "no such recording");
        // With 1000 bytes recorded, the part file stays and one event offers it. With none, the
        // file is gone and there is no event, just the log line checked below.
        EXPECT_EQ(parts().size(), size > 0 ? 1u : 0u) << size;
        EXPECT_EQ(app->events.size(), size > 0 ? 1u : 0u) << size;
        if (size == 0) {
            const auto said = lines->last_formatted();
            EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const std::string& l) {
                return l.find("ended with nothing recorded") != std::string::npos;
            }));
            continue;
        }
        EXPECT_EQ(app->events[0].rfind(std::string(rec::kLeftEvent) + R"( {"call":{)", 0), 0u)
            << app->events[0];
        const fs::path out = tmp.path / "stale.ogg";
        app->dialog = [&]() -> wexa_base::Result<std::optional<fs::path>, std::string> {
            return std::optional(out);
        };
        // The recording that was finished on the side is saved under the token it got when it
        // started.
        auto saved = rec::save(app, stale->token, "stale");
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(bytes_of(out), pattern(size, 3));
    }
    logger->sinks().pop_back();
}

// The main window's road: the channel hands the raw body and the lower-cased headers to the command.
TEST_F(RecStore, ChunksThroughTheCommandChannel) {
    ASSERT_NO_FATAL_FAILURE(active_call());
    AppState state;
    state.slot = c[0];
    commands::Dispatcher d{wexa_base::rt::jobs()};
    rec::attach(d, state, app);
    auto h = ipc::from_dispatcher(d);
    // Turns the handler's callback into a plain return value by waiting on a promise, which stays
    // alive because send() does not return before the reply has come.
    auto send = [&](std::string name, Bytes body, std::map<std::string, std::string> headers) {
        std::promise<ipc::Reply> p;
        ipc::Call req;
        req.name = std::move(name);
        // Parsing is told not to throw, so a body of raw media gives a discarded value instead of
        // an exception. It has to happen before the body is moved into the request.
        req.args = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
        req.body = std::move(body);
        req.headers = std::move(headers);
        h(std::move(req), [&p](ipc::Reply r) { p.set_value(std::move(r)); });
        return p.get_future().get();
    };
    auto started =
        send("call_rec_start", wexa_base::to_bytes(R"({"call":")" + call + R"(","mime":"audio/ogg"})"), {});
    ASSERT_TRUE(started.ok()) << started.error();
    auto answer = nlohmann::json::parse(ipc::respond(started).body);
    const std::string token = answer["token"];
    EXPECT_EQ(answer["mime"], "audio/ogg");
    auto raw = send("call_rec_chunk", Bytes{0x1a, 0x45, 0xdf, 0xa3, 0x00}, {{"x-rec-token", token}});
    EXPECT_TRUE(raw.ok()) << raw.error();
    auto text = send("call_rec_chunk", wexa_base::to_bytes("{}"),
                     {{"x-rec-token", token}, {"content-type", "text/plain;charset=UTF-8"}});
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "recording chunks are sent as raw bytes");
    auto finished = send("call_rec_finish", wexa_base::to_bytes(R"({"token":")" + token + R"("})"), {});
    ASSERT_TRUE(finished.ok()) << finished.error();
    // Five raw bytes were accepted. Had the refused "{}" been written as well, the size would be
    // 7.
    EXPECT_EQ(wexa_base::to_string(ipc::respond(finished).body), "5");
    // Cancel also works on a recording that is finished but not saved, and removes its part file.
    auto cancelled = send("call_rec_cancel", wexa_base::to_bytes(R"({"token":")" + token + R"("})"), {});
    EXPECT_TRUE(cancelled.ok());
    EXPECT_TRUE(parts().empty());
    state.slot.reset();
}

TEST_F(RecStore, InitRemovesLeftovers) {
    fs::create_directories(rec::dir(app));
    put(rec::dir(app) / "a.part", Bytes(43, 0));
    put(rec::dir(app) / "b.part", Bytes(43, 0));
    put(rec::dir(app) / "keep.txt", Bytes(3, 0));
    // These part files were not created through rec::start, so no token leads to them. Init clears
    // out such leftovers by their extension and leaves other files in the directory alone.
    rec::init(app);
    EXPECT_FALSE(fs::exists(rec::dir(app) / "a.part"));
    EXPECT_TRUE(fs::exists(rec::dir(app) / "keep.txt"));
    fs::remove_all(rec::dir(app));
    rec::init(app);  // nothing there: nothing happens
}

}  // namespace
}  // namespace wexa_app_lib
