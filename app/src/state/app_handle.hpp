// The application handle that start-up passes to the other subsystems: events to the page and
// the main window's whereabouts. The window shell implements it; tests substitute their own.
#pragma once

#include <nlohmann/json.hpp>

#include "wexa-base/src/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexa_app_lib {

// One kind of file a save dialog offers: its label and the one extension (without the full stop) it
// shows.
struct FileFilter {
    std::string label;
    std::string extension;
    bool operator==(const FileFilter&) const = default;
};

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Sends an event to every page listening to it; callable from any thread, failures ignored.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // The same with the payload as JSON text, whose member order reaches the page unchanged.
    virtual void emit_json(std::string_view event, const std::string& payload) {
        emit(event, nlohmann::json::parse(payload, nullptr, false));
    }
    // The main window's scale factor; nothing when the window is missing. Main thread only.
    virtual std::optional<double> main_scale() const = 0;
    virtual std::filesystem::path data_dir() const = 0;
    // Whether the main window has the keyboard focus; false when it is missing or cannot say.
    // Callable from any thread.
    virtual bool main_focused() const { return false; }
    // Brings the main window to the front; callable from any thread.
    virtual void raise_main() {}
    // Lets the main webview carry calls (WebRTC, media streams, playback without a gesture); callable
    // from any thread.
    virtual void main_call_media() {}
    // Shows one desktop notification; the failure's text otherwise. Callable from any thread.
    virtual wexa_base::Status notify(const std::string& title, const std::string& body, bool loud);

    // Files (desktop_share.cpp holds the defaults). All block their caller and may be called from
    // any thread but the main one.
    // The application's per-user cache directory; empty when neither XDG_CACHE_HOME nor HOME names one.
    virtual std::filesystem::path cache_dir() const;
    // The open-file dialog for one file: its path, or none when the user cancels.
    virtual wexa_base::Result<std::optional<std::filesystem::path>, std::string> open_file_dialog();
    // The save-file dialog with `name` filled in, offering `filter` alone when one is given.
    virtual wexa_base::Result<std::optional<std::filesystem::path>, std::string> save_file_dialog(
        const std::string& name, const std::optional<FileFilter>& filter);
    // The paths of the files a file manager put on the clipboard; empty when it holds none.
    virtual wexa_base::Result<std::vector<std::string>, std::string> clipboard_files();
    // Shows the file in the desktop's file manager.
    virtual wexa_base::Status reveal(const std::filesystem::path& path);
    // Hands a URL to the desktop's default handler for its scheme; the failure's text otherwise.
    virtual wexa_base::Status open_url(const std::string& url);
};

using App = std::shared_ptr<AppHandle>;

namespace sync {
// The event that carries the client's UI events to the page.
inline constexpr std::string_view kEventsEvent = "wexa://events";
}  // namespace sync

}  // namespace wexa_app_lib
