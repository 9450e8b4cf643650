/*
 * Loads GStreamer and GLib with dlopen, fills a table of function pointers from them, and reports
 * which kinds of recording this machine can do. Control enters through gst(), which runs load()
 * once and hands out a pointer to the kept table, or the kept error text. capture() builds on
 * gst() and looks up each needed element by name. The Gst methods work through the table's
 * pointers, so they need a table that load() has filled. They also take care of releasing the
 * samples, messages and errors they receive.
 */
#include "app/src/recording/gst.hpp"

#include <dlfcn.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mutex>
#include <string_view>

#include "app/src/webview/utf8.hpp"

namespace wexa_app_lib::recorder::linux {

namespace {

// Voice recording needs all of these. Video needs them as well as the second list, so one missing
// name here rules out both.
constexpr std::array<std::string_view, 9> kVoiceElements = {"autoaudiosrc", "audioconvert", "audioresample",
                                                            "tee",          "queue",        "opusenc",
                                                            "webmmux",      "filesink",     "appsink"};
constexpr std::array<std::string_view, 8> kVideoElements = {"v4l2src",         "decodebin",  "videoconvert",
                                                            "aspectratiocrop", "videoscale", "videorate",
                                                            "vp8enc",          "jpegenc"};

// dlerror() returns null when no error is pending, and building a std::string from null is
// undefined, hence the fallback text. Reading the error also clears it.
std::string dl_error() {
    const char* e = ::dlerror();
    return e ? e : "unknown error";
}

// Null slots are skipped, so this also works on a table that load() has filled only in part.
void close_all(const std::array<void*, 3>& libs) {
    for (void* h : libs)
        if (h) ::dlclose(h);
}

// F is deduced from the table's field, whose type comes from the GStreamer headers, so the cast
// gives the symbol its declared signature. The first dlerror() call clears any older error, so the
// text put in `err` belongs to this lookup.
template <class F>
bool resolve(void* lib, const char* name, F& out, std::string& err) {
    ::dlerror();
    void* sym = ::dlsym(lib, name);
    if (!sym) {
        err = fmt::format("{}: {}", name, dl_error());
        return false;
    }
    out = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

// The text is copied out before error_free releases the message it came from. A null error is
// accepted.
std::string Gst::take_error(GError* error) const {
    std::string text = error && error->message ? utf8::lossy(error->message) : std::string("unknown error");
    if (error) error_free(error);
    return text;
}

std::optional<wexa_base::Bytes> Gst::pull(GstElement* sink, std::uint64_t timeout_ms,
                                          std::optional<std::uint64_t>* pts) const {
    // GStreamer counts time in nanoseconds: 250 ms becomes 250000000. The returned sample is owned
    // here and is released below.
    GstSample* sample = app_sink_try_pull_sample(reinterpret_cast<GstAppSink*>(sink), timeout_ms * 1000000);
    if (!sample) return std::nullopt;
    std::optional<wexa_base::Bytes> out;
    // The buffer is borrowed from the sample, so it is not released by itself, and the sample must
    // outlive the mapping.
    if (GstBuffer* buffer = sample_get_buffer(sample)) {
        // Without a valid time stamp `*pts` keeps what the caller had in it, so reset it between
        // calls. It can be set even when no bytes come back.
        if (pts && GST_BUFFER_PTS_IS_VALID(buffer)) *pts = GST_BUFFER_PTS(buffer);
        GstMapInfo map{};
        if (buffer_map(buffer, &map, GST_MAP_READ)) {
            // Copies the bytes, because the mapped memory is gone after the unmap. A null mapping
            // leaves the result empty, which callers can't tell from a time-out.
            if (map.data) out.emplace(map.data, map.data + map.size);
            buffer_unmap(buffer, &map);
        }
    }
    mini_object_unref(reinterpret_cast<GstMiniObject*>(sample));
    return out;
}

std::optional<std::string> Gst::bus_error(GstBus* bus, std::uint64_t timeout_ms) const {
    GstMessage* msg = bus_timed_pop_filtered(bus, timeout_ms * 1000000, GST_MESSAGE_ERROR);
    if (!msg) return std::nullopt;
    GError* error = nullptr;
    gchar* debug = nullptr;
    // The parser hands over its own copies of the error and debug text, so the message can be
    // released before take_error() reads and frees the error.
    message_parse_error(msg, &error, &debug);
    if (debug) free(debug);
    mini_object_unref(reinterpret_cast<GstMiniObject*>(msg));
    return take_error(error);
}

wexa_base::Result<Gst, std::string> load(const std::array<const char*, 3>& names) {
    Gst g;
    for (std::size_t i = 0; i < names.size(); ++i) {
        g.libs[i] = ::dlopen(names[i], RTLD_LAZY);
        if (!g.libs[i]) {
            // The error text is built before close_all(), since dlclose() may replace the pending
            // dlerror() message.
            std::string err = fmt::format("{}: {}", names[i], dl_error());
            close_all(g.libs);
            return wexa_base::fail(std::move(err));
        }
    }
    std::string err;
    void* core = g.libs[0];
    // The chain stops at the first symbol not found, so `err` names that one. g_object_set belongs
    // to GObject, which is not among the opened names; dlsym() finds it because it also searches
    // the libraries that the core library depends on.
    bool ok = resolve(core, "gst_init_check", g.init_check, err) &&
              resolve(core, "gst_parse_launch", g.parse_launch, err) &&
              resolve(core, "gst_bin_get_by_name", g.bin_get_by_name, err) &&
              resolve(core, "gst_element_set_state", g.element_set_state, err) &&
              resolve(core, "gst_element_get_bus", g.element_get_bus, err) &&
              resolve(core, "gst_bus_timed_pop_filtered", g.bus_timed_pop_filtered, err) &&
              resolve(core, "gst_message_parse_error", g.message_parse_error, err) &&
              resolve(core, "gst_mini_object_unref", g.mini_object_unref, err) &&
              resolve(core, "gst_object_unref", g.object_unref, err) &&
              resolve(core, "gst_element_send_event", g.element_send_event, err) &&
              resolve(core, "gst_event_new_eos", g.event_new_eos, err) &&
              resolve(core, "gst_element_factory_find", g.element_factory_find, err) &&
              resolve(core, "gst_sample_get_buffer", g.sample_get_buffer, err) &&
              resolve(core, "gst_buffer_map", g.buffer_map, err) &&
              resolve(core, "gst_buffer_unmap", g.buffer_unmap, err) &&
              resolve(core, "g_object_set", g.object_set, err) &&
              resolve(g.libs[1], "gst_app_sink_try_pull_sample", g.app_sink_try_pull_sample, err) &&
              resolve(g.libs[2], "g_error_free", g.error_free, err) &&
              resolve(g.libs[2], "g_free", g.free, err);
    if (!ok) {
        close_all(g.libs);
        return wexa_base::fail(std::move(err));
    }
    GError* error = nullptr;
    if (!g.init_check(nullptr, nullptr, &error)) {
        std::string why = fmt::format("GStreamer did not start: {}", g.take_error(error));
        close_all(g.libs);
        return wexa_base::fail(std::move(why));
    }
    // Gst has no destructor, so copying the table leaves the libraries open and the pointers
    // usable.
    return g;
}

namespace {
std::array<const char*, 3> g_names = kLibraries;
}  // namespace

void set_libraries_for_tests(const std::array<const char*, 3>& names) {
    g_names = names;
}

wexa_base::Result<const Gst*, std::string> gst() {
    static std::once_flag once;
    static std::optional<wexa_base::Result<Gst, std::string>> cell;
    // Threads that arrive during the first load wait here and then share its result.
    std::call_once(once, [] { cell.emplace(load(g_names)); });
    if (!*cell) return wexa_base::fail(cell->error());
    return &cell->value();
}

Capture capture() {
    Capture c;
    auto g = gst();
    if (!g) {
        c.why = fmt::format("Recording needs GStreamer ({}).", g.error());
        return c;
    }
    // Appends to `missing` without clearing it, so the two passes add up to one list. A factory
    // that is found comes with a reference, which is given back at once.
    auto missing_of = [&](auto const& list, std::vector<std::string>& missing) {
        for (std::string_view name : list) {
            GstElementFactory* f = (*g)->element_factory_find(std::string(name).c_str());
            if (!f) {
                missing.emplace_back(name);
                continue;
            }
            (*g)->object_unref(f);
        }
    };
    std::vector<std::string> missing;
    missing_of(kVoiceElements, missing);
    // Must be read between the two passes, while the list holds voice elements only. With just
    // vp8enc missing, voice is true, video is false and `why` names vp8enc; with tee missing, both
    // are false.
    const bool voice_ok = missing.empty();
    missing_of(kVideoElements, missing);
    c.voice = voice_ok;
    c.video = voice_ok && missing.empty();
    if (!missing.empty())
        c.why = fmt::format(
            "These GStreamer parts are missing: {}. Install your distribution's gstreamer1.0-plugins-good "
            "(Debian, "
            "Ubuntu) or gstreamer1-plugins-good (Fedora).",
            fmt::join(missing, ", "));
    return c;
}

}  // namespace wexa_app_lib::recorder::linux
