// The application handle that start-up passes to the other subsystems: events to the page and
// the main window's whereabouts. The window shell implements it; tests substitute their own.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace wexa_app_lib {

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Sends an event to every page listening to it; callable from any thread, failures ignored.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // The main window's scale factor; nothing when the window is missing. Main thread only.
    virtual std::optional<double> main_scale() const = 0;
    virtual std::filesystem::path data_dir() const = 0;
};

using App = std::shared_ptr<AppHandle>;

}  // namespace wexa_app_lib
