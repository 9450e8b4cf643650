// The note recorder: at most one voice or video note at a time in the whole process, finished notes
// staged as outgoing attachments.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/recording/recording.hpp"
#include "app/src/state/app_handle.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_app_lib {
namespace commands {
class Dispatcher;
}
namespace rich {
class Stage;
}
}  // namespace wexa_app_lib

namespace wexa_app_lib::recorder {

struct Recorder {
    std::mutex mu;
    std::unique_ptr<linux::Recording> recording;
    // Fixed at start-up (the test switch) or by tests.
    linux::Options options;
};

struct Recorded {
    std::string token;
    std::string name;
    std::string mime;
    std::uint64_t size = 0;
    std::uint64_t dur = 0;
    std::optional<std::string> wave;

    static constexpr auto json_fields() {
        namespace json = wexa_base::json;
        return std::tuple{json::required("token", &Recorded::token), json::required("name", &Recorded::name),
                          json::required("mime", &Recorded::mime),   json::required("size", &Recorded::size),
                          json::required("dur", &Recorded::dur),     json::required("wave", &Recorded::wave)};
    }
};

// At most 128 bars of 0 to 255 over the level readings.
std::vector<std::uint8_t> waveform(const std::vector<float>& levels);

// The process's recorder.
Recorder& recorder();

wexa_base::Status note_rec_start(const App& app, Recorder& r, bool video);
wexa_base::Result<std::optional<Recorded>, std::string> note_rec_stop(Recorder& r, rich::Stage& stage,
                                                                      bool send);

// note_capture, note_rec_start and note_rec_stop.
void attach(commands::Dispatcher& d, const App& app);

}  // namespace wexa_app_lib::recorder
