/*
 * Records one note through a GStreamer pipeline into a temporary WebM file. Starting builds the
 * pipeline text, sets it playing and launches a level thread, plus a preview thread for video,
 * which send events to the page until the stop flag is set. Ending goes through finish, which
 * completes the file and hands over an open descriptor, or through cancel, which deletes it. The
 * worker threads leave their level readings, the first sample's time and any pipeline error in
 * members that finish reads after joining them.
 */
#include "app/src/recording/recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "app/src/recording/gst.hpp"
#include "app/src/recording/recorder.hpp"
#include "app/src/webview/utf8.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_app_lib::recorder::linux {

namespace fs = std::filesystem;
using wexa_base::fail;

namespace {

// The tee feeds two paths: Opus into the muxer, and small 8 kHz samples to the "lvl" sink for the
// level meter. The meter's queue leaks and its sink drops old buffers, so a slow reader cannot
// hold up the recorded path.
constexpr std::string_view kVoiceBranch =
    "{} ! audioconvert ! audioresample ! audio/x-raw,channels=1,rate=48000 ! tee name=at at. ! queue ! "
    "opusenc "
    "bitrate=32000 ! queue ! mux. at. ! queue leaky=downstream max-size-buffers=50 ! audioconvert ! "
    "audioresample ! "
    "audio/x-raw,format=S16LE,channels=1,rate=8000 ! appsink name=lvl sync=false max-buffers=50 drop=true "
    "wait-on-eos=false";
// The same split for the camera: a square 480 by 480 VP8 stream is recorded, while 240 by 240
// JPEGs at 10 a second go to the "prev" sink. The trailing space matters, as the voice branch is
// appended directly after it.
constexpr std::string_view kVideoBranch =
    "{} ! videoconvert ! aspectratiocrop aspect-ratio=1/1 ! videoscale ! videorate ! "
    "video/x-raw,width=480,height=480,framerate=30/1 ! tee name=vt vt. ! queue ! vp8enc deadline=1 "
    "cpu-used=8 "
    "target-bitrate=700000 keyframe-max-dist=60 ! queue ! mux. vt. ! queue leaky=downstream "
    "max-size-buffers=2 ! "
    "videorate ! videoscale ! video/x-raw,width=240,height=240,framerate=10/1 ! videoconvert ! jpegenc "
    "quality=60 ! "
    "appsink name=prev sync=false max-buffers=2 drop=true wait-on-eos=false ";

// The element the automatic audio source falls back to when the system has no audio source.
constexpr const char* kNoAudioSource = "fake-auto-audio-src";

// Reads errno, so it has to run before any other call that may change it.
std::string os_error() {
    return std::error_code(errno, std::generic_category()).message();
}

}  // namespace

// The muxer is declared first under the name both branches link to. A video note gets the camera
// branch and the voice branch, so it carries sound as well. The lead valve starts closed and is
// only used with the test sources.
std::string pipeline_text(const std::string& path, bool video, bool test_sources, bool test_lead) {
    const char* audio = !test_sources ? "autoaudiosrc"
                        : test_lead   ? "audiotestsrc is-live=true ! valve name=lead drop=true"
                                      : "audiotestsrc is-live=true";
    const char* camera = test_sources ? "videotestsrc is-live=true" : "v4l2src ! decodebin";
    std::string out = "webmmux name=mux ! filesink location=\"" + path + "\" ";
    if (video) out += fmt::format(fmt::runtime(kVideoBranch), camera);
    out += fmt::format(fmt::runtime(kVoiceBranch), audio);
    return out;
}

wexa_base::Result<std::unique_ptr<Recording>, std::string> Recording::start(const App& app,
                                                                            const fs::path& dir, bool video,
                                                                            const Options& options) {
    auto g = gst();
    if (!g) return fail(g.error());
    Capture cap = capture();
    if (video ? !cap.video : !cap.voice) return fail(cap.why.value_or("recording is not available here"));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    // Files of any earlier note never survive the start of the next one. Stepped with an error code:
    // a directory that fails while listed ends the clean-up, not the start.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Errors on single entries go to a separate code, because one stored in ec would end the
        // loop. Subdirectories are left alone.
        std::error_code ignored;
        if (!it->is_directory(ignored)) fs::remove(it->path(), ignored);
    }
    auto rand = wexa_crypto::random(8);
    const fs::path path = dir / ("rec-" + wexa_base::hex(rand) + ".webm");
    const std::string text = path.string();
    // The path is placed between double quotes in the pipeline text, where a quote would end the
    // string early and a backslash would act as an escape.
    if (!utf8::valid(text) || text.find('"') != std::string::npos || text.find('\\') != std::string::npos)
        return fail(std::string("unusable temporary path"));

    std::unique_ptr<Recording> r(new Recording);
    // Set before a pipeline exists, since teardown calls GStreamer through this pointer.
    r->g_ = *g;
    r->path_ = path;
    r->video_ = video;
    r->limit_ms_ = video ? options.video_limit_ms : options.voice_limit_ms;
    r->shortest_ms_ = options.shortest_ms;
    const Gst& G = **g;
    GError* error = nullptr;
    const bool lead = options.test_sources && options.test_source_lead_ms > 0;
    const std::string launch = pipeline_text(text, video, options.test_sources, lead);
    r->pipeline_ = G.parse_launch(launch.c_str(), &error);
    if (!r->pipeline_) return fail(fmt::format("could not set up recording: {}", G.take_error(error)));
    if (error) G.error_free(error);  // a warning the pipeline survived
    r->bus_ = G.element_get_bus(r->pipeline_);
    // The lookup returns a reference this object now owns. The worker thread that uses the sink
    // gives it back, or teardown does if that thread never ran.
    r->lvl_ = G.bin_get_by_name(reinterpret_cast<GstBin*>(r->pipeline_), "lvl");
    if (video) r->prev_ = G.bin_get_by_name(reinterpret_cast<GstBin*>(r->pipeline_), "prev");
    if (lead) {
        r->lead_ = G.bin_get_by_name(reinterpret_cast<GstBin*>(r->pipeline_), "lead");
        r->test_lead_ms_ = options.test_source_lead_ms;
    }
    if (!options.test_sources && !video) {
        // With no audio source at all the automatic one picks a stand-in that records silence; a
        // voice note of nothing is worse than none. A video note first needs its camera, whose
        // failure names the camera when the pipeline starts.
        G.element_set_state(r->pipeline_, GST_STATE_READY);
        if (GstElement* stand_in =
                G.bin_get_by_name(reinterpret_cast<GstBin*>(r->pipeline_), kNoAudioSource)) {
            G.object_unref(stand_in);
            r->teardown();
            std::error_code ignored;
            fs::remove(path, ignored);
            return fail(std::string("No microphone could be opened (no microphone found)."));
        }
    }
    // This catches only a failure reported at once. An error that arrives later is taken from the
    // bus by level_loop and makes finish fail.
    if (G.element_set_state(r->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::string why = G.bus_error(r->bus_, 200).value_or("the device did not start");
        r->teardown();
        std::error_code ignored;
        fs::remove(path, ignored);
        return fail(video ? fmt::format("No camera could be opened ({}).", why)
                          : fmt::format("No microphone could be opened ({}).", why));
    }
    // Set before the threads start, because level_loop measures from it.
    r->started_ = std::chrono::steady_clock::now();
    try {
        // The threads hold a plain pointer to the object. That works because teardown joins them
        // before the object is destroyed.
        Recording* self = r.get();
        if (r->lvl_) r->threads_.emplace_back([self, app] { self->level_loop(app); });
        if (r->prev_) r->threads_.emplace_back([self, app] { self->preview_loop(app); });
    } catch (const std::system_error& e) {
        // Nothing may keep running unowned: stop what started, then drop the file.
        r->teardown();
        std::error_code ignored;
        fs::remove(path, ignored);
        return fail(fmt::format("could not start the recording's worker: {}", e.what()));
    }
    return r;
}

// The note is what was captured: a microphone slow to open leaves the time before its first sample
// out of the file (whose timeline starts there), so that time counts neither in its length nor
// toward its limit.
std::uint64_t Recording::captured_ms(std::uint64_t since_start_ms) const {
    // With the first sample at 400 ms, 2000 ms since the start count as 1600, and 300 ms count as
    // 0 rather than wrapping around. While no sample has arrived the value is -1, nothing is
    // subtracted and the whole time is returned.
    const std::int64_t first = first_ns_.load();
    const std::uint64_t before = first > 0 ? static_cast<std::uint64_t>(first / 1000000) : 0;
    return since_start_ms > before ? since_start_ms - before : 0;
}

// Runs on its own thread and does more than metering: each pass checks the bus for an error,
// reports the limit, opens the test gate when due, then pulls samples. The bus check does not
// wait; the pull paces the loop and lets it notice the stop flag.
void Recording::level_loop(App app) {
    const Gst& G = *g_;
    bool limit_sent = false;
    auto window = std::chrono::steady_clock::now();
    float loudest = 0;
    while (!stop_.load()) {
        if (GstMessage* msg = G.bus_timed_pop_filtered(bus_, 0, GST_MESSAGE_ERROR)) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            G.message_parse_error(msg, &error, &debug);
            if (debug) G.free(debug);
            G.mini_object_unref(reinterpret_cast<GstMiniObject*>(msg));
            std::string text = G.take_error(error);
            {
                // Kept for finish, which then deletes the file and returns this text. The loop
                // ends here, but the pipeline stays up until finish, cancel or the destructor.
                std::lock_guard l(error_mu_);
                error_ = text;
            }
            if (app) app->emit("wexa://note-error", nlohmann::json{{"message", text}});
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count());
        // Reaching the limit sends a single event and stops nothing; the recording runs on until
        // it is finished or cancelled.
        if (captured_ms(ms) >= limit_ms_ && !limit_sent) {
            limit_sent = true;
            if (app) app->emit("wexa://note-limit", nlohmann::json(ms));
        }
        if (lead_ && ms >= test_lead_ms_) {
            G.object_set(lead_, "drop", FALSE, nullptr);
            G.object_unref(lead_);
            // Cleared so that the gate is opened once and teardown does not release it a second
            // time.
            lead_ = nullptr;
        }
        std::optional<std::uint64_t> pts;
        auto bytes = G.pull(lvl_, 100, &pts);
        if (pts && first_ns_.load() < 0) first_ns_.store(static_cast<std::int64_t>(*pts));
        if (!bytes || bytes->size() < 2) continue;
        const std::size_t n = bytes->size() / 2;
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Samples are 16-bit little-endian, low byte first: the bytes 0x00 0xC0 give -16384,
            // which is -0.5 of full scale.
            auto s = static_cast<std::int16_t>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8));
            double v = s / 32768.0;
            sum += v * v;
        }
        // The root mean square is tripled and capped at 1, so 0.1 shows as 0.3 and 0.4 already
        // shows as 1.
        const auto level = static_cast<float>(std::min(3.0 * std::sqrt(sum / static_cast<double>(n)), 1.0));
        loudest = std::max(loudest, level);
        const auto at = std::chrono::steady_clock::now();
        // Readings are at least 100 ms apart and hold the loudest level since the last one, so a
        // 30-minute note stores no more than 18000 of them.
        if (at - window >= std::chrono::milliseconds(100)) {
            {
                std::lock_guard l(levels_mu_);
                levels_.push_back(loudest);
            }
            const auto since = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(at - started_).count());
            if (app) app->emit("wexa://note-level", nlohmann::json{{"level", loudest}, {"ms", since}});
            window = at;
            loudest = 0;
        }
    }
    // Nulled after release, so that teardown, which looks at it after the join, does not release
    // it again.
    G.object_unref(lvl_);
    lvl_ = nullptr;
}

void Recording::preview_loop(App app) {
    const Gst& G = *g_;
    while (!stop_.load()) {
        // The timeout returns control often enough to see the stop flag even when the camera
        // delivers nothing.
        auto jpeg = G.pull(prev_, 150);
        if (jpeg && app) app->emit("wexa://note-frame", nlohmann::json{{"jpeg", wexa_base::b64(*jpeg)}});
    }
    G.object_unref(prev_);
    prev_ = nullptr;
}

// Can be called repeatedly, as a null pipeline_ means the work is done. It joins the workers, so
// it must not run on one of them. The join comes first because they still pull from the sinks
// released below.
void Recording::teardown() {
    if (!pipeline_) return;
    stop_.exchange(true);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    const Gst& G = *g_;
    // GStreamer requires an element to be in the null state before its last reference goes.
    G.element_set_state(pipeline_, GST_STATE_NULL);
    // Sinks whose thread never ran are released here.
    if (lvl_) G.object_unref(lvl_);
    if (prev_) G.object_unref(prev_);
    if (lead_) G.object_unref(lead_);
    lvl_ = prev_ = lead_ = nullptr;
    if (bus_) G.object_unref(bus_);
    bus_ = nullptr;
    G.object_unref(pipeline_);
    pipeline_ = nullptr;
}

Recording::~Recording() {
    // A pipeline still present means neither finish nor cancel ran to its end, so the partial file
    // is removed too.
    if (pipeline_) {
        teardown();
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
}

void Recording::cancel(std::unique_ptr<Recording> r) {
    // The recording must not be null; note_rec_start and note_rec_stop check that before calling.
    r->teardown();
    std::error_code ignored;
    fs::remove(r->path_, ignored);
}

wexa_base::Result<Finished, std::string> Recording::finish(std::unique_ptr<Recording> r) {
    // Taken first, so that joining the threads and waiting for the end of the stream do not add to
    // the note's length.
    const auto elapsed = std::chrono::steady_clock::now() - r->started_;
    const Gst& G = *r->g_;
    // The level thread has to be gone before the wait below: its bus call discards messages other
    // than errors and could swallow the end-of-stream message.
    r->stop_.exchange(true);
    for (auto& t : r->threads_)
        if (t.joinable()) t.join();
    r->threads_.clear();
    // The end of stream travels through the encoders to the muxer, which can then complete the
    // file. The wait for it is bounded at five seconds, given in nanoseconds.
    G.element_send_event(r->pipeline_, G.event_new_eos());
    GstMessage* end = G.bus_timed_pop_filtered(
        r->bus_, 5000000000ULL, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (end) G.mini_object_unref(reinterpret_cast<GstMiniObject*>(end));
    r->teardown();
    std::optional<std::string> error;
    {
        std::lock_guard l(r->error_mu_);
        error = r->error_;
    }
    auto drop = [&](std::string why) {
        std::error_code ignored;
        fs::remove(r->path_, ignored);
        return fail(std::move(why));
    };
    if (error) return drop(fmt::format("recording failed: {}", *error));
    if (!end) return drop("the recording did not finish in time");
    const std::uint64_t ms = r->captured_ms(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    // Judged on captured audio: a stop after 700 ms with the first sample at 500 ms leaves 200 ms,
    // under the default 300, and is dropped.
    if (ms < r->shortest_ms_) return drop("too short");
    int fd = ::open(r->path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The message is built before the close, which may overwrite errno.
        std::string why = os_error();
        ::close(fd);
        return fail(std::move(why));
    }
    std::error_code ignored;
    // On Linux the open descriptor keeps the data readable after the name is gone, so no file is
    // left behind for the caller to delete.
    fs::remove(r->path_, ignored);
    if (st.st_size == 0) {
        ::close(fd);
        return fail(std::string("the recording is empty"));
    }
    Finished f;
    f.fd = fd;
    f.size = static_cast<std::uint64_t>(st.st_size);
    // A stop comes a little after the limit event, so a video note ended at 60250 ms reports 60000
    // with the default limit.
    f.dur = std::min(ms, r->limit_ms_);
    if (!r->video_) {
        std::vector<float> levels;
        {
            std::lock_guard l(r->levels_mu_);
            levels = r->levels_;
        }
        auto bars = waveform(levels);
        // With no readings the field stays unset instead of holding an empty string.
        if (!bars.empty()) f.wave = wexa_base::b64(bars);
    }
    f.name = r->video_ ? "video-message.webm" : "voice-message.webm";
    f.mime = r->video_ ? "video/webm" : "audio/webm";
    return f;
}

}  // namespace wexa_app_lib::recorder::linux
