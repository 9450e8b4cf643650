// The window shell on GTK 3 and WebKitGTK: the single running instance, the main window and its
// webview, the asset and command schemes, events to the page, dialogs, drops and permissions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wexa_app_lib {

// Names the file a test run records the shell's observable actions to (take-ins, dialogs, the
// main window's state) as JSON lines; its presence also allows "--automation".
inline constexpr const char* kTestRecordVar = "WEXA_TEST_RECORD";

struct Options {
    bool automation = false;
    // Notes record from GStreamer's test sources instead of the devices.
    bool note_test_sources = false;
    // The call windows' watchdog, for a test run that must outwait it.
    std::optional<std::chrono::milliseconds> call_window_gone;
    std::optional<std::string> test_record;
    std::vector<std::string> args;  // what the single-instance machinery sees, program path first
};

// Splits our own flags from the command line; "--automation", "--note-test-sources" and
// "--call-window-gone-ms=N" count only with a test record.
Options parse_options(std::span<const std::string> argv, const char* test_record_env);

// Whether `uri` is a page of the application's own origin, the only one the API scripts and the
// command channel serve.
bool own_origin(std::string_view uri);

// Where a navigation of the main view to `uri` goes: the view stays on the application's own pages;
// web and mail links open in the desktop's browser; anything else (local files, data:, other
// schemes) is refused.
enum class Navigation { Stay, Browser, Refuse };
Navigation navigation_for(std::string_view uri);

// Whether the main view may navigate to `uri`.
bool navigation_allowed(std::string_view uri);

// Local paths of dropped "file:" URIs, in order; other URIs are skipped.
std::vector<std::string> dropped_paths(std::span<const std::string> uris);

// The largest command body the main window takes: a recording chunk of 8 MiB, the biggest there is.
inline constexpr std::size_t kMaxCommandBody = 8388608;
// The body cap of `command` (its name as the path carries it): a pasted file's largest size as base64,
// with room for the JSON around it, for attachment_stage_bytes; kMaxCommandBody for every other.
std::size_t command_body_cap(std::string_view command);
// What the window answers when a body of `command` is over its cap or cannot be read.
std::string_view body_refusal(std::string_view command);

// Reads a command body from `in` (a GInputStream), wiping every buffer it passes through: none when it
// is longer than `cap` or cannot be read, having read no more than `cap` + 1 bytes of it.
std::optional<std::vector<std::uint8_t>> read_command_body(void* in, std::size_t cap = kMaxCommandBody);

// Builds and runs the application; returns the process's exit status when the event loop ends.
int run(int argc, char** argv);

}  // namespace wexa_app_lib
