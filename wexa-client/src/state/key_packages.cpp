// Keeping a stock of this device's key packages on the server, so that others can add it to groups.
#include <fmt/format.h>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace {

constexpr std::uint64_t kLowMark = 20;
constexpr std::uint64_t kFullMark = 50;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kTopUpEveryMs = kDayMs;
// The server drops packages 84 days after their upload; a fresh set well before that keeps the stock
// from running dry while nothing is claimed.
constexpr std::uint64_t kFreshSetAfterMs = 60 * kDayMs;
constexpr std::string_view kKeyPackagesLog = "wexa_client::key_packages";

// Whether `since` (Unix ms, 0 for never) lies at least `age` before `now`; a stamp from the future
// counts as old, so a clock that was set back heals at the next run.
bool older_than(std::uint64_t since, std::uint64_t now, std::uint64_t age) {
    return since > now || now - since >= age;
}

}  // namespace

Status Inner::top_up_key_packages() {
    rich::KeyPackageStock& stock = rich.key_packages;
    WEXA_TRY(wexa_proto::Uploaded current, api.upload_keys({}));
    std::uint64_t available = current.available;

    // A timed-out upload may have been stored; the server keeps an identical package once.
    if (!stock.unpublished.empty()) {
        wexa_proto::UploadKeys again;
        for (const auto& p : stock.unpublished) {
            auto bytes = wexa_proto::unb64(p);
            if (bytes && !bytes->empty()) again.key_packages.push_back(std::move(bytes).value());
        }
        if (!again.key_packages.empty()) {
            WEXA_TRY(wexa_proto::Uploaded up, api.upload_keys(again));
            available = up.available;
        }
        stock.unpublished.clear();
    }

    const std::uint64_t now = now_ms();
    const bool stale = stock.last_upload != 0 && older_than(stock.last_upload, now, kFreshSetAfterMs);
    if (!stale && available >= kLowMark) {
        stock.last_top_up = now;
        return {};
    }
    const std::uint64_t count = stale || available >= kFullMark ? kFullMark : kFullMark - available;
    wexa_proto::UploadKeys fresh;
    fresh.key_packages.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto package = device.key_package();
        if (!package) return fail(Error::from_mls(package.error()));
        fresh.key_packages.push_back(std::move(package).value());
    }

    // The private keys reach the disk before anyone can claim the packages.
    const std::size_t before = stock.unpublished.size();
    for (const auto& p : fresh.key_packages) stock.unpublished.push_back(wexa_proto::b64(p));
    if (auto saved = save(); !saved) {
        // Not on disk, so never to be published; the device keeps the keys unused.
        stock.unpublished.resize(before);
        return saved;
    }
    WEXA_TRY_VOID(api.upload_keys(fresh));
    stock.unpublished.clear();
    stock.last_upload = now;
    stock.last_top_up = now;
    return {};
}

bool Inner::key_packages_due(bool after_welcome) const {
    return after_welcome || older_than(rich.key_packages.last_top_up, now_ms(), kTopUpEveryMs);
}

bool Inner::top_up_key_packages_if_due(bool after_welcome) {
    if (!key_packages_due(after_welcome)) return false;
    if (auto done = top_up_key_packages(); !done)
        wexa_base::log::warn(kKeyPackagesLog, "key package top-up: {}", done.error().to_string());
    return true;
}

void Client::top_up_at_open() const {
    Guard inner = lock();
    if (!inner->top_up_key_packages_if_due(false)) return;
    if (auto saved = inner->save(); !saved)
        wexa_base::log::warn(kKeyPackagesLog, "key package top-up: {}", saved.error().to_string());
}

void Client::top_up_in_background() const {
    wexa_base::rt::jobs().submit([client = *this] { client.top_up_at_open(); });
}

}  // namespace wexa_client
