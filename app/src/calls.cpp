/*
 * Keeps the latest call support report in one process-wide slot, under a mutex so that reports and
 * reads may come from different threads.
 */
#include "app/src/calls.hpp"

#include <mutex>

namespace wexa_app_lib::calls {
namespace {

std::mutex report_mu;
std::optional<SupportReport> report;

}  // namespace

void call_report_support(bool ok, std::string why, std::string agent) {
    std::lock_guard lock(report_mu);
    report = SupportReport{ok, std::move(why), std::move(agent)};
}

std::optional<SupportReport> latest_support_report() {
    std::lock_guard lock(report_mu);
    // Copied out under the lock; empty until the first report.
    return report;
}

void raise(const App& app) {
    if (app) app->raise_main();
}

}  // namespace wexa_app_lib::calls
