// One voice or video note being recorded into a temporary WebM file, with a level thread (and a
// preview thread for video) feeding the page; the pipeline text holds only fixed sources and our own path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/state/app_handle.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"

// GStreamer's own type names, so that this header needs none of its headers.
typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;

namespace wexa_app_lib::recorder::linux {

struct Gst;

struct Capture {
    std::string engine = "native";
    bool voice = false;
    bool video = false;
    std::optional<std::string> why;

    static constexpr auto json_fields() {
        namespace json = wexa_base::json;
        return std::tuple{json::required("engine", &Capture::engine),
                          json::required("voice", &Capture::voice), json::required("video", &Capture::video),
                          json::required("why", &Capture::why)};
    }
};

// What can be recorded here, looked up anew each time (gst.cpp).
Capture capture();

inline constexpr std::uint64_t kVoiceLimitMs = 1800000;
inline constexpr std::uint64_t kVideoLimitMs = 60000;
inline constexpr std::uint64_t kShortestMs = 300;

// What a recording captures from and how long it may run. Only these fixed sources ever enter a
// pipeline: the devices, or GStreamer's live test sources.
struct Options {
    bool test_sources = false;
    // With the test sources: the audio reaches the recording only this long after the start, as a
    // microphone that is slow to open does.
    std::uint64_t test_source_lead_ms = 0;
    std::uint64_t voice_limit_ms = kVoiceLimitMs;
    std::uint64_t video_limit_ms = kVideoLimitMs;
    // A stop before this much was captured keeps nothing.
    std::uint64_t shortest_ms = kShortestMs;
};

// The pipeline text for a note written to `path` (which must hold no double quote or backslash).
std::string pipeline_text(const std::string& path, bool video, bool test_sources, bool test_lead = false);

struct Finished {
    int fd = -1;  // open, its directory entry already gone; the caller owns it
    std::uint64_t size = 0;
    std::uint64_t dur = 0;
    std::optional<std::string> wave;  // base64 bars
    std::string name;
    std::string mime;
};

class Recording {
  public:
    static wexa_base::Result<std::unique_ptr<Recording>, std::string> start(const App& app,
                                                                            const std::filesystem::path& dir,
                                                                            bool video,
                                                                            const Options& options = {});
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    static wexa_base::Result<Finished, std::string> finish(std::unique_ptr<Recording> r);
    static void cancel(std::unique_ptr<Recording> r);
    void teardown();

    const std::filesystem::path& path() const { return path_; }

  private:
    Recording() = default;
    void level_loop(App app);
    // Milliseconds of audio in the recording, from the time since the start.
    std::uint64_t captured_ms(std::uint64_t since_start_ms) const;
    void preview_loop(App app);

    const Gst* g_ = nullptr;
    std::filesystem::path path_;
    std::vector<std::thread> threads_;
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> stop_{false};
    std::mutex error_mu_;
    std::optional<std::string> error_;
    std::mutex levels_mu_;
    std::vector<float> levels_;
    GstElement* pipeline_ = nullptr;
    GstBus* bus_ = nullptr;
    GstElement* lvl_ = nullptr;
    GstElement* prev_ = nullptr;
    GstElement* lead_ = nullptr;  // the test sources' gate, open once test_lead_ms_ passed
    std::uint64_t test_lead_ms_ = 0;
    // The running time of the first audio that reached the recording, in nanoseconds; -1 before any.
    std::atomic<std::int64_t> first_ns_{-1};
    bool video_ = false;
    std::uint64_t limit_ms_ = 0;
    std::uint64_t shortest_ms_ = kShortestMs;
};

}  // namespace wexa_app_lib::recorder::linux
