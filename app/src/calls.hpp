// The call layer's process-wide records kept for the page.
#pragma once

#include <optional>
#include <string>

#include "app/src/app_handle.hpp"

namespace wexa_app_lib::calls {

struct SupportReport {
    bool ok = false;
    std::string why;
    std::string agent;
};

// Replaces the latest support report.
void call_report_support(bool ok, std::string why, std::string agent);
std::optional<SupportReport> latest_support_report();

// A ringing call brings the main window to the front.
void raise(const App& app);

}  // namespace wexa_app_lib::calls
