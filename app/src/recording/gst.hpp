// GStreamer and GLib reached at run time: the program does not link them, so a system without them
// runs and only says why notes cannot be recorded. The table is loaded once per process and kept.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "app/src/recording/recording.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_app_lib::recorder::linux {

inline constexpr std::array<const char*, 3> kLibraries = {"libgstreamer-1.0.so.0", "libgstapp-1.0.so.0",
                                                          "libglib-2.0.so.0"};

struct Gst {
    std::array<void*, 3> libs{};
    decltype(&::gst_init_check) init_check = nullptr;
    decltype(&::gst_parse_launch) parse_launch = nullptr;
    decltype(&::gst_bin_get_by_name) bin_get_by_name = nullptr;
    decltype(&::gst_element_set_state) element_set_state = nullptr;
    decltype(&::gst_element_get_bus) element_get_bus = nullptr;
    decltype(&::gst_bus_timed_pop_filtered) bus_timed_pop_filtered = nullptr;
    decltype(&::gst_message_parse_error) message_parse_error = nullptr;
    decltype(&::gst_mini_object_unref) mini_object_unref = nullptr;
    decltype(&::gst_object_unref) object_unref = nullptr;
    decltype(&::gst_element_send_event) element_send_event = nullptr;
    decltype(&::gst_event_new_eos) event_new_eos = nullptr;
    decltype(&::gst_element_factory_find) element_factory_find = nullptr;
    decltype(&::gst_sample_get_buffer) sample_get_buffer = nullptr;
    decltype(&::gst_buffer_map) buffer_map = nullptr;
    decltype(&::gst_buffer_unmap) buffer_unmap = nullptr;
    decltype(&::gst_app_sink_try_pull_sample) app_sink_try_pull_sample = nullptr;
    decltype(&::g_object_set) object_set = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
    decltype(&::g_free) free = nullptr;

    // The error's message ("unknown error" without one); frees the error.
    std::string take_error(GError* error) const;
    // One sample's bytes from an app sink, or nothing within the time-out; with `pts`, its presentation
    // time in nanoseconds of running time where it has one.
    std::optional<wexa_base::Bytes> pull(GstElement* sink, std::uint64_t timeout_ms,
                                         std::optional<std::uint64_t>* pts = nullptr) const;
    // One error message from the bus, or nothing within the time-out.
    std::optional<std::string> bus_error(GstBus* bus, std::uint64_t timeout_ms) const;
};

// Opens the libraries (by these names), resolves the entries and starts GStreamer.
wexa_base::Result<Gst, std::string> load(const std::array<const char*, 3>& names = kLibraries);
// The process's table, loaded on first use; a failed load is kept and never retried.
wexa_base::Result<const Gst*, std::string> gst();
// The names that first use opens (tests: an unloadable one); no effect once loaded.
void set_libraries_for_tests(const std::array<const char*, 3>& names);

}  // namespace wexa_app_lib::recorder::linux
