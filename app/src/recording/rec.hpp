// The call recording store: the one recording being written and the finished ones waiting to be
// saved, each a part file under a key held only here. Everyone in the call is told before the first
// byte is kept (Client::call_rec_set); nothing of a recording leaves this device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/state/app_handle.hpp"
#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-client/src/records/ui_event.hpp"

namespace wexa_client {
class Client;
}

namespace wexa_app_lib {
struct AppState;
namespace commands {
class Dispatcher;
}
}  // namespace wexa_app_lib

namespace wexa_app_lib::rec {

inline constexpr std::size_t kMaxChunk = 8388608;
// To the main window: {"token", "call"} of a recording finished without its page, whose save it offers.
inline constexpr std::string_view kLeftEvent = "wexa://rec-left";
inline constexpr std::uint64_t kFreeFloor = 1073741824;
inline constexpr std::uint64_t kCheckEvery = 67108864;

struct Started {
    std::string token;
    std::string mime;
    std::vector<wexa_client::UiEvent> events;

    static constexpr auto json_fields() {
        namespace json = wexa_base::json;
        return std::tuple{json::required("token", &Started::token), json::required("mime", &Started::mime),
                          json::required("events", &Started::events)};
    }
};

// The data directory's "recordings" (the client's default directory when the shell names none).
std::filesystem::path dir(const App& app);
// Start-up: deletes the part files an earlier run left.
void init(const App& app);
// Bytes available to an unprivileged user on the file system holding `path`.
wexa_base::Result<std::uint64_t, std::string> free_space(const std::filesystem::path& path);
// Tests stand in for the file-system query; an empty function restores it.
void set_free_space(
    std::function<wexa_base::Result<std::uint64_t, std::string>(const std::filesystem::path&)> f);
// (stored type, extension) of a page's media type, or none.
std::optional<std::pair<std::string, std::string>> container(std::string_view mime);
// The save dialog's one filter for a stored type and its extension: "Video" or "Audio".
FileFilter save_filter(std::string_view stored_type, std::string_view extension);

wexa_base::Result<Started, std::string> start(const App& app, const wexa_client::Client& client,
                                              std::string_view call, std::string_view mime);
wexa_base::Status chunk(const App& app, std::string_view token, wexa_base::ByteView bytes);
// The raw-body command: the token from "x-rec-token", the body as the chunk.
wexa_base::Status call_rec_chunk(const App& app, wexa_base::ByteView body,
                                 const std::vector<std::pair<std::string, std::string>>& headers);
wexa_base::Result<std::uint64_t, std::string> finish(const App& app, const wexa_client::Client& client,
                                                     std::string_view token);
// The recording of `call` when its call window went: finished from the chunks received (the stop notice
// sent) and offered to the main window. False when nothing records that call.
bool finish_left(const App& app, const wexa_client::Client& client, std::string_view call);
// Never fails; without a client the recording goes without a notice.
void cancel(const App& app, const std::optional<wexa_client::Client>& client, std::string_view token);
// "Saved to {}", or none when the dialog was closed.
wexa_base::Result<std::optional<std::string>, std::string> save(const App& app, std::string_view token,
                                                                std::string_view name);

// The five commands' bodies.
void attach(commands::Dispatcher& d, AppState& state, const App& app);

// Drops every recording, deleting its part file (tests).
void reset_for_tests();

}  // namespace wexa_app_lib::rec
