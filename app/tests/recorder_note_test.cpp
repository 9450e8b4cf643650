// The note recorder: the waveform, the pipeline text, the capability probe with and without GStreamer
// (the latter in child processes), and real pipelines on GStreamer's live test sources.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/src/messaging/rich.hpp"
#include "app/src/recording/gst.hpp"
#include "app/src/recording/recorder.hpp"
#include "app/tests/app_fixture.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"

namespace wexa_app_lib::recorder {
namespace {

namespace fs = std::filesystem;

// GStreamer keeps its plugin registry in the user's cache unless told otherwise; tests use their own.
void private_registry() {
    // The static local makes this run once per process, however many tests call it. It has to come
    // before GStreamer first starts, which is when the variable is read. The pid keeps processes
    // that run at the same time apart, a death test's child among them, and the file goes when
    // statics are destroyed, which std::exit does too.
    static const struct Registry {
        std::string path = "/tmp/wexa-gst-registry-" + std::to_string(::getpid()) + ".bin";
        Registry() { ::setenv("GST_REGISTRY", path.c_str(), 1); }
        ~Registry() { std::remove(path.c_str()); }
    } registry;
}

// Readings are scaled by the loudest one and rounded: 0.5 beside 1.0 gives 127.5, so 128. A lone
// 0.01 gives 128 and not 255, as if divided by 0.02, so a nearly silent note is not drawn at full
// height.
TEST(NoteWaveform, BarsOverTheReadings) {
    EXPECT_TRUE(waveform({}).empty());
    EXPECT_EQ(waveform({0.01f}), (std::vector<std::uint8_t>{128}));
    EXPECT_EQ(waveform({0.5f, 1.0f}), (std::vector<std::uint8_t>{128, 255}));
    // NaN counts as silence, and readings that are all zero give zero bars although there is no
    // peak to scale by.
    EXPECT_EQ(waveform({NAN, 0.0f}), (std::vector<std::uint8_t>{0, 0}));
    // Bar i starts at reading i * 300 / 128, rounded down: bar 1 at 2, bar 2 at 4, bar 127 at 297.
    // A bar shows its loudest reading and not the mean, so 0, 0 and 0.25 give 64 where a mean
    // would give 21.
    std::vector<float> many(300, 0.0f);
    many[1] = 1.0f;     // in bar 0 (readings 0 and 1)
    many[2] = 0.5f;     // bar 1
    many[299] = 0.25f;  // bar 127 (readings 297 to 299)
    auto bars = waveform(many);
    ASSERT_EQ(bars.size(), 128u);
    EXPECT_EQ(bars[0], 255);
    EXPECT_EQ(bars[1], 128);
    EXPECT_EQ(bars[126], 0);
    EXPECT_EQ(bars[127], 64);
}

TEST(NotePipeline, TextByteForByte) {
    // The tee feeds the Opus file branch and the level branch, each behind its own queue and so on
    // its own thread. The level queue leaks and its appsink drops, so a slow reader of levels
    // loses old buffers instead of holding up the file.
    const std::string voice =
        "webmmux name=mux ! filesink location=\"/c/notes/rec-00.webm\" autoaudiosrc ! audioconvert ! "
        "audioresample ! "
        "audio/x-raw,channels=1,rate=48000 ! tee name=at at. ! queue ! opusenc bitrate=32000 ! queue ! mux. "
        "at. ! "
        "queue leaky=downstream max-size-buffers=50 ! audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,channels=1,rate=8000 ! appsink name=lvl sync=false max-buffers=50 "
        "drop=true "
        "wait-on-eos=false";
    EXPECT_EQ(linux::pipeline_text("/c/notes/rec-00.webm", false, false), voice);
    const std::string video = linux::pipeline_text("/p", true, false);
    // Only the start is compared; the sound part follows the last element named here. At 30 frames
    // a second, keyframe-max-dist=60 allows at most 2 seconds between key frames. The preview
    // branch keeps two buffers in its queue and two in its sink, so it shows recent frames and
    // never stalls the encoder.
    EXPECT_TRUE(video.starts_with(
        "webmmux name=mux ! filesink location=\"/p\" v4l2src ! decodebin ! videoconvert ! aspectratiocrop "
        "aspect-ratio=1/1 ! videoscale ! videorate ! video/x-raw,width=480,height=480,framerate=30/1 ! tee "
        "name=vt "
        "vt. ! queue ! vp8enc deadline=1 cpu-used=8 target-bitrate=700000 keyframe-max-dist=60 ! queue ! "
        "mux. vt. ! "
        "queue leaky=downstream max-size-buffers=2 ! videorate ! videoscale ! "
        "video/x-raw,width=240,height=240,framerate=10/1 ! videoconvert ! jpegenc quality=60 ! appsink "
        "name=prev "
        "sync=false max-buffers=2 drop=true wait-on-eos=false autoaudiosrc ! "))
        << video;
    EXPECT_NE(linux::pipeline_text("/p", true, true).find("videotestsrc is-live=true ! videoconvert"),
              std::string::npos);
}

// The child's capability record as JSON, printed for the parent to match.
void print_capture_and_exit() {
    // Both calls must give the same record, or the child exits with 1 and the parent's
    // ExitedWithCode(0) fails. The text goes to stderr because that is the stream a death test
    // matches.
    auto a = wexa_base::json::write(linux::capture());
    auto b = wexa_base::json::write(linux::capture());
    std::fprintf(stderr, "CAPTURE %s\n", a.c_str());
    std::exit(a == b ? 0 : 1);
}

class NoteCapability : public ::testing::Test {
  protected:
    void SetUp() override {
        // The threadsafe style starts the test binary afresh for the child and runs this test up
        // to its EXPECT_EXIT. A plain fork would inherit the libraries the parent has already
        // loaded, and the probe would not start from nothing.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        private_registry();
    }
    // A plugin directory holding every plugin the notes need but `without`.
    static fs::path plugins_without(const fs::path& dir, std::vector<std::string> without) {
        // A link is made even if its target is not installed; that plugin then counts as missing,
        // just as if it were listed in `without`. create_symlink throws when the name is taken, so
        // `dir` must be fresh.
        const fs::path sys = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0";
        fs::create_directories(dir);
        for (std::string p : {"autodetect", "audioconvert", "audioresample", "coreelements", "opus",
                              "matroska", "app", "video4linux2", "playback", "videoconvertscale", "videocrop",
                              "videorate", "vpx", "jpeg", "typefindfunctions"}) {
            if (std::find(without.begin(), without.end(), p) != without.end()) continue;
            fs::create_symlink(sys / ("libgst" + p + ".so"), dir / ("libgst" + p + ".so"));
        }
        return dir;
    }
};

TEST_F(NoteCapability, WithoutGStreamerSaysWhyForTheWholeProcess) {
    // The names are replaced inside the child and before its first capture(), so the parent keeps
    // the real ones for later tests. The `.+` stands for the loader's own wording, which differs
    // between systems.
    EXPECT_EXIT(
        {
            linux::set_libraries_for_tests(
                {"libgstreamer-wexa-missing.so.0", "libgstapp-1.0.so.0", "libglib-2.0.so.0"});
            print_capture_and_exit();
        },
        ::testing::ExitedWithCode(0),
        R"(CAPTURE \{"engine":"native","voice":false,"video":false,"why":"Recording needs GStreamer \(libgstreamer-wexa-missing.so.0: .+\)."\})");
    // The first library is a real one, so this shows that the error names the library that failed
    // and not simply the first in the list.
    auto loaded = linux::load({"libgstreamer-1.0.so.0", "libgstapp-wexa-missing.so.0", "libglib-2.0.so.0"});
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().starts_with("libgstapp-wexa-missing.so.0: ")) << loaded.error();
}

TEST_F(NoteCapability, MissingElementsAreNamed) {
    testing::TempDir tmp;
    // vp8enc serves video alone, so voice stays true without vpx. opusenc encodes the sound of
    // both kinds of note, so without opus both are false, and the text lists every missing
    // element, not just the first.
    const fs::path no_vpx = plugins_without(tmp.path / "a", {"vpx"});
    const fs::path no_opus_jpeg = plugins_without(tmp.path / "b", {"opus", "jpeg"});
    const std::string tail =
        ". Install your distribution's gstreamer1.0-plugins-good \\(Debian, Ubuntu\\) or "
        "gstreamer1-plugins-good "
        "\\(Fedora\\).";
    struct Case {
        fs::path dir;
        std::string expect;
    } cases[] = {
        {no_vpx,
         R"(CAPTURE \{"engine":"native","voice":true,"video":false,"why":"These GStreamer parts are missing: vp8enc)" +
             tail + "\"\\}"},
        {no_opus_jpeg,
         R"(CAPTURE \{"engine":"native","voice":false,"video":false,"why":"These GStreamer parts are missing: opusenc, jpegenc)" +
             tail + "\"\\}"},
    };
    int k = 0;
    for (const auto& c : cases) {
        // Each case gets its own registry file, so that the plugins found in one directory are not
        // remembered for the other. The two GST_PLUGIN_PATH variables are unset below because they
        // add directories, which could bring the left-out plugin back.
        const std::string registry = (tmp.path / ("registry-" + std::to_string(k++) + ".bin")).string();
        EXPECT_EXIT(
            {
                ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", c.dir.c_str(), 1);
                ::setenv("GST_REGISTRY", registry.c_str(), 1);
                ::unsetenv("GST_PLUGIN_PATH");
                ::unsetenv("GST_PLUGIN_PATH_1_0");
                print_capture_and_exit();
            },
            ::testing::ExitedWithCode(0), c.expect);
    }
}

TEST_F(NoteCapability, EverythingInstalledAndNoLinkToGStreamer) {
    auto c = linux::capture();
    EXPECT_TRUE(c.voice);
    EXPECT_TRUE(c.video);
    // The streamed part is evaluated only when the check fails, which is when `why` holds a value
    // to dereference.
    EXPECT_FALSE(c.why) << *c.why;
    std::FILE* p = ::popen("readelf -d /proc/self/exe 2>/dev/null | grep NEEDED", "r");
    ASSERT_NE(p, nullptr);
    std::string needed;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) needed += buf;
    ::pclose(p);
    EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libgstreamer-1.0"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libgstapp-1.0"), std::string::npos) << needed;
}

class NoteRecording : public ::testing::Test {
  protected:
    void SetUp() override {
        private_registry();
        app->cache = tmp.path / "cache";
        r.options.test_sources = true;
    }
    void TearDown() override {
        // A failed ASSERT leaves a test early, perhaps with its pipeline still running; cancelling
        // here stops it before the fixture's members go.
        if (r.recording) linux::Recording::cancel(std::move(r.recording));
    }
    // With the error code, a directory that does not exist gives an empty list instead of an
    // exception, so an empty result covers both no directory and no file.
    std::vector<fs::path> notes() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(app->cache / "notes", ec)) out.push_back(e.path());
        return out;
    }

    // Members are destroyed in reverse order: the stage and the recorder go before the app they
    // report to, and the temporary directory goes last.
    testing::TempDir tmp;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    Recorder r;
    rich::Stage stage;
};

TEST_F(NoteRecording, VoiceNoteTooShortThenStagedWithItsWave) {
    EXPECT_EQ(note_rec_stop(r, stage, true).error(), "nothing is being recorded");
    // Audio has reached the recording, yet less than the shortest note: however slow this machine is.
    r.options.shortest_ms = 3'600'000;
    ASSERT_TRUE(note_rec_start(app, r, false).ok());
    ASSERT_TRUE(app->wait_for("wexa://note-level"));
    EXPECT_EQ(note_rec_stop(r, stage, true).error(), "too short");
    EXPECT_TRUE(notes().empty());

    r.options.shortest_ms = linux::kShortestMs;
    ASSERT_TRUE(note_rec_start(app, r, false).ok());
    // The path is taken before the second start. Since it must be gone afterwards while the new
    // note is being recorded, the new note cannot reuse the name.
    const fs::path first = notes().at(0);
    // A second start cancels the first.
    auto s = note_rec_start(app, r, false);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_FALSE(fs::exists(first));
    // Only this note's readings come 600 ms after its start.
    ASSERT_TRUE(app->wait_for("wexa://note-level", [](const std::string& level) {
        return nlohmann::json::parse(level).value("ms", 0u) >= 600u;
    }));
    // The result has two layers: an error, or an optional that is filled for a kept note and empty
    // for a cancelled one. Both are checked before the note is read.
    auto done = note_rec_stop(r, stage, true);
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_TRUE(*done);
    EXPECT_EQ((*done)->name, "voice-message.webm");
    EXPECT_EQ((*done)->mime, "audio/webm");
    EXPECT_GT((*done)->size, 0u);
    EXPECT_GE((*done)->dur, 600u);
    ASSERT_TRUE((*done)->wave);
    // The wave is base64 of one byte per bar, so the decoded size is the number of bars.
    auto bars = wexa_base::unb64(*(*done)->wave);
    ASSERT_TRUE(bars.ok());
    EXPECT_GE(bars->size(), 1u);
    EXPECT_LE(bars->size(), 128u);
    EXPECT_TRUE(notes().empty()) << "only the stage holds the file";
    auto head = rich::staged_read(stage, (*done)->token, 0, 4);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(*head, (wexa_base::Bytes{0x1a, 0x45, 0xdf, 0xa3}));  // an EBML file
    EXPECT_FALSE(app->payloads("wexa://note-level").empty());
    for (const auto& level : app->payloads("wexa://note-level"))
        EXPECT_EQ(level.find("{\"level\":"), 0u) << level;
}

// A microphone slow to open: the second before its first sample is in neither the file nor the
// note's length.
TEST_F(NoteRecording, VoiceNoteLengthIsWhatWasCaptured) {
    r.options.test_source_lead_ms = 1000;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(note_rec_start(app, r, false).ok());
    ASSERT_TRUE(app->wait_for("wexa://note-level", [](const std::string& level) {
        return nlohmann::json::parse(level).value("ms", 0u) >= 1700u;
    }));
    auto done = note_rec_stop(r, stage, true);
    const auto wall = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
            .count());
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_TRUE(*done);
    EXPECT_GE((*done)->dur, 500u);
    // Say the stop comes 1700 ms after the start: about 700 ms were captured, and 700 + 900 = 1600
    // passes. Had the lead counted, 1700 + 900 = 2600 would fail. The 900 leaves 100 ms of slack
    // on the lead of 1000.
    EXPECT_LE((*done)->dur + 900, wall) << "the wait for the first sample counted";
}

TEST_F(NoteRecording, VideoNoteLimitAndCancel) {
    r.options.video_limit_ms = 300;
    ASSERT_TRUE(note_rec_start(app, r, true).ok());
    // Reaching the limit only sends an event; the recording stays in place until note_rec_stop
    // collects it.
    ASSERT_TRUE(app->wait_for("wexa://note-limit"));
    ASSERT_TRUE(app->wait_for("wexa://note-frame"));
    auto done = note_rec_stop(r, stage, true);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ((*done)->name, "video-message.webm");
    EXPECT_EQ((*done)->mime, "video/webm");
    // The length is cut to the limit exactly, although the stop comes later than 300 ms, while the
    // event's own number may be larger.
    EXPECT_EQ((*done)->dur, 300u);
    EXPECT_FALSE((*done)->wave);
    auto limits = app->payloads("wexa://note-limit");
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_GE(std::stoull(limits[0]), 300u);
    EXPECT_FALSE(app->payloads("wexa://note-frame").empty());

    ASSERT_TRUE(note_rec_start(app, r, false).ok());
    // Passing false cancels: the call succeeds with an empty optional and the file is deleted. It
    // also shows that the recorder can be used again after a finished note.
    auto cancelled = note_rec_stop(r, stage, false);
    ASSERT_TRUE(cancelled.ok());
    EXPECT_FALSE(*cancelled);
    EXPECT_TRUE(notes().empty());
}

TEST_F(NoteRecording, NoCameraFailsTheStart) {
    // v4l2src opens /dev/video0 unless told otherwise, so that is the device that must be absent.
    if (fs::exists("/dev/video0")) GTEST_SKIP() << "this machine has a camera";
    r.options.test_sources = false;
    auto s = note_rec_start(app, r, true);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().starts_with("No camera could be opened (")) << s.error();
    EXPECT_FALSE(r.recording);
    EXPECT_TRUE(notes().empty());
}

// Where no audio source answers (none on the machine, no sound server) the note fails before it
// records, rather than recording silence.
TEST_F(NoteRecording, NoMicrophoneFailsTheStart) {
    const char* had = std::getenv("PULSE_SERVER");
    // The value is copied because setenv may invalidate the pointer getenv returned; after that
    // `had` only tells whether the variable was set. It is restored before the checks, since
    // GTEST_SKIP and a failed ASSERT return at once.
    const std::string saved = had ? had : "";
    ::setenv("PULSE_SERVER", (tmp.path / "no-sound-server").c_str(), 1);
    r.options.test_sources = false;
    auto s = note_rec_start(app, r, false);
    if (had)
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
    if (s.ok()) GTEST_SKIP() << "this machine has an audio source besides the sound server";
    EXPECT_EQ(s.error(), "No microphone could be opened (no microphone found).");
    EXPECT_FALSE(r.recording);
    EXPECT_TRUE(notes().empty());
}

// The path is written between double quotes in the pipeline text, where a quote of its own would
// end the location early and turn the rest into pipeline syntax.
TEST_F(NoteRecording, QuotedCachePathIsRefused) {
    app->cache = tmp.path / "a\"b";
    EXPECT_EQ(note_rec_start(app, r, false).error(), "unusable temporary path");
    EXPECT_FALSE(r.recording);
}

}  // namespace
}  // namespace wexa_app_lib::recorder
