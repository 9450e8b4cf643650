// Push state of the desktop build: push wake-ups are Android only, so the state stays
// "unsupported" (or "waiting" once the home has dropped this device's registration), and the
// reconciliation runs find nothing to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/state/app_handle.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_app_lib {
struct AppState;
namespace workspace {
struct Due;
}
}  // namespace wexa_app_lib

namespace wexa_app_lib::push {

inline constexpr std::string_view kAndroidOnly = "push wake-ups are Android only";

struct PushStatus {
    std::string state = "unsupported";
    std::optional<std::string> provider;
    std::string mode = "auto";
    bool gms = false;
    std::optional<std::string> gms_detail;
    std::optional<std::string> distributor;
    std::vector<std::string> distributors;
    std::optional<std::string> endpoint_host;
    std::string notifications = "unsupported";
    std::optional<std::string> detail;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using P = PushStatus;
        constexpr auto always = j::Omit::never;
        return std::tuple{j::required("state", &P::state),
                          j::optional("provider", &P::provider, always),
                          j::required("mode", &P::mode),
                          j::required("gms", &P::gms),
                          j::optional("gms_detail", &P::gms_detail, always),
                          j::optional("distributor", &P::distributor, always),
                          j::required("distributors", &P::distributors),
                          j::optional("endpoint_host", &P::endpoint_host, always),
                          j::required("notifications", &P::notifications),
                          j::optional("detail", &P::detail, always)};
    }

    // The ten keys in order, compact.
    std::string json() const;
};

PushStatus status();
void forget_registration();
void signed_out();
// A sync round's due notifications; nothing to wake on this build.
void synced(const std::vector<workspace::Due>& due, bool paused);
wexa_base::Status select(std::string_view mode);
wexa_base::Status notifications(std::string_view action);

// Keeps the first handle and starts one reconciliation run.
void init(const App& app, AppState& state);
// One run; runs never overlap.
void reconcile(const App& app, AppState& state);
// The kept handle, if any: the sync driver starts a run with it.
App kept_app();

// Reconciliation runs finished so far, and whether `n` have within `bound` (tests).
std::uint64_t runs_done();
bool runs_reach(std::uint64_t n, std::chrono::milliseconds bound);
void reset_for_tests();

}  // namespace wexa_app_lib::push
