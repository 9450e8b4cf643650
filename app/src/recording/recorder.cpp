/*
 * Answers the commands that report what can be recorded, start a note and stop it. The
 * process-wide Recorder holds the running recording under its mutex; a stop takes it out, then
 * either discards it or finishes it and stages the file for sending. The recording code calls back
 * into the waveform function here to turn level readings into the bars of a voice note.
 */
#include "app/src/recording/recorder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "app/src/channel/commands.hpp"
#include "app/src/messaging/rich.hpp"
#include "wexa-base/src/json.hpp"

namespace wexa_app_lib::recorder {

using wexa_base::fail;

std::vector<std::uint8_t> waveform(const std::vector<float>& levels) {
    const std::size_t c = levels.size();
    if (c == 0) return {};
    const std::size_t n = std::min<std::size_t>(c, 128);
    float top = 0;
    for (float v : levels)
        if (!std::isnan(v)) top = std::max(top, v);
    // The floor keeps near-silence low instead of stretching it to full height: a loudest reading
    // of 0.005 is 0.25 of the floor and becomes a bar of 64.
    const float norm = top > 0.02f ? top : 0.02f;
    std::vector<std::uint8_t> bars(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A bar shows the loudest reading of its slice. With 300 readings, bar 0 covers 0 and 1,
        // bar 1 covers 2 and 3, and bar 127 covers 297 to 299. Up to 128 readings get one bar
        // apiece.
        const std::size_t a = c * i / n;
        const std::size_t b = std::min(std::max(a + 1, c * (i + 1) / n), c);
        float m = 0;
        for (std::size_t k = a; k < b; ++k)
            if (!std::isnan(levels[k])) m = std::max(m, levels[k]);
        const float v = std::round(std::min(1.0f, std::max(0.0f, m / norm)) * 255.0f);
        bars[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
    return bars;
}

Recorder& recorder() {
    static Recorder r;
    return r;
}

wexa_base::Status note_rec_start(const App& app, Recorder& r, bool video) {
    std::lock_guard l(r.mu);
    // The unfinished note is discarded even if this start then fails. It goes first because
    // Recording::start clears the files in the same directory.
    if (r.recording) linux::Recording::cancel(std::move(r.recording));
    const std::filesystem::path cache = app ? app->cache_dir() : std::filesystem::path();
    if (cache.empty()) return fail(std::string("no cache directory for this user"));
    auto started = linux::Recording::start(app, cache / "notes", video, r.options);
    if (!started) return fail(std::move(started).error());
    r.recording = std::move(*started);
    return {};
}

wexa_base::Result<std::optional<Recorded>, std::string> note_rec_stop(Recorder& r, rich::Stage& stage,
                                                                      bool send) {
    std::unique_ptr<linux::Recording> rec;
    {
        std::lock_guard l(r.mu);
        // Only the move needs the lock, as finishing can wait seconds for the pipeline. A second
        // stop meanwhile finds null and is refused.
        rec = std::move(r.recording);
    }
    if (!rec) return fail(std::string("nothing is being recorded"));
    if (!send) {
        linux::Recording::cancel(std::move(rec));
        return std::optional<Recorded>{};
    }
    auto done = linux::Recording::finish(std::move(rec));
    if (!done) return fail(std::move(done).error());
    auto staged = rich::stage_file(stage, done->fd, done->name, done->mime, done->size);
    if (!staged) return fail(std::move(staged).error());
    return std::optional<Recorded>(
        Recorded{staged->token, done->name, done->mime, done->size, done->dur, std::move(done->wave)});
}

void attach(commands::Dispatcher& d, const App& app) {
    using commands::Answer;
    using commands::Args;
    using BodyResult = wexa_base::Result<Answer, std::string>;
    d.attach("note_capture", [](const Args&) -> BodyResult {
        return Answer::of_json(wexa_base::json::write(linux::capture()));
    });
    d.attach("note_rec_start", [app](const Args& a) -> BodyResult {
        if (auto s = note_rec_start(app, recorder(), a.boolean("video")); !s)
            return fail(std::move(s).error());
        return Answer::null();
    });
    d.attach("note_rec_stop", [](const Args& a) -> BodyResult {
        auto r = note_rec_stop(recorder(), rich::stage(), a.boolean("send"));
        if (!r) return fail(std::move(r).error());
        if (!*r) return Answer::null();
        return Answer::of_json(wexa_base::json::write(**r));
    });
}

}  // namespace wexa_app_lib::recorder
