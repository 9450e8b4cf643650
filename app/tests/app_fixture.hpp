// Pieces the application tests share: a data directory, an application handle that records what
// it is asked to do, and an open client whose server is a given base.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/state/app_handle.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_app_lib::testing {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/wexa-app-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

struct Emitted {
    std::string event;
    std::string payload;  // JSON text
};

class RecordingApp final : public AppHandle {
  public:
    bool focused = false;
    // What notify() does; by default it succeeds.
    std::function<wexa_base::Status(const std::string&, const std::string&, bool)> notifier;

    void emit(std::string_view event, const nlohmann::json& payload) override {
        emit_json(event, payload.dump());
    }
    void emit_json(std::string_view event, const std::string& payload) override {
        {
            std::lock_guard l(mu_);
            emitted_.push_back({std::string(event), payload});
        }
        emitted_cv_.notify_all();
    }
    std::optional<double> main_scale() const override { return std::nullopt; }
    std::filesystem::path data;  // the data directory: none unless a test names one
    std::filesystem::path data_dir() const override { return data; }
    bool main_focused() const override { return focused; }
    void raise_main() override {
        std::lock_guard l(mu_);
        ++raised_;
    }
    wexa_base::Status notify(const std::string& title, const std::string& body, bool loud) override {
        if (notifier) return notifier(title, body, loud);
        return {};
    }
    // The file services: no cache directory unless a test names one; dialogs answer `dialog`.
    std::filesystem::path cache;
    wexa_base::Result<std::optional<std::filesystem::path>, std::string> dialog =
        std::optional<std::filesystem::path>{};
    std::vector<std::string> clipboard;
    std::vector<std::filesystem::path> revealed;
    std::optional<std::string> reveal_error;
    std::filesystem::path cache_dir() const override { return cache; }
    wexa_base::Result<std::optional<std::filesystem::path>, std::string> open_file_dialog() override {
        return dialog;
    }
    wexa_base::Result<std::optional<std::filesystem::path>, std::string> save_file_dialog(
        const std::string&, const std::optional<FileFilter>&) override {
        return dialog;
    }
    wexa_base::Result<std::vector<std::string>, std::string> clipboard_files() override { return clipboard; }
    wexa_base::Status reveal(const std::filesystem::path& path) override {
        std::lock_guard l(mu_);
        revealed.push_back(path);
        if (reveal_error) return wexa_base::fail(*reveal_error);
        return {};
    }
    // URLs handed to the desktop, in order; nothing is opened.
    std::vector<std::string> opened;
    wexa_base::Status open_url(const std::string& url) override {
        std::lock_guard l(mu_);
        opened.push_back(url);
        return {};
    }

    std::vector<Emitted> emitted() const {
        std::lock_guard l(mu_);
        return emitted_;
    }
    std::vector<std::string> payloads(std::string_view event) const {
        std::vector<std::string> out;
        for (const auto& e : emitted())
            if (e.event == event) out.push_back(e.payload);
        return out;
    }
    int raised() const {
        std::lock_guard l(mu_);
        return raised_;
    }
    // Waits at most `bound` for an `event` whose payload passes `match` (any payload without one).
    bool wait_for(std::string_view event, const std::function<bool(const std::string&)>& match = {},
                  std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
        std::unique_lock l(mu_);
        return emitted_cv_.wait_for(l, bound, [&] {
            for (const auto& e : emitted_)
                if (e.event == event && (!match || match(e.payload))) return true;
            return false;
        });
    }

    // Waits at most `bound` until `n` events named `event` were emitted.
    bool wait_for_count(std::string_view event, std::size_t n,
                        std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
        std::unique_lock l(mu_);
        return emitted_cv_.wait_for(l, bound, [&] {
            return static_cast<std::size_t>(
                       std::count_if(emitted_.begin(), emitted_.end(),
                                     [&](const Emitted& e) { return e.event == event; })) >= n;
        });
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable emitted_cv_;
    std::vector<Emitted> emitted_;
    int raised_ = 0;
};

inline constexpr std::string_view kDevice = "alice@example.org/laptop";

// An open client of `dir` (its state file sealed with 32 bytes 0xaa) whose server is `base`; the
// state file is written when `save`.
inline wexa_client::Client open_client(const std::filesystem::path& dir, const std::string& base,
                                       std::vector<wexa_client::ConversationInfo> conversations = {},
                                       bool save = true) {
    const wexa_base::Bytes key(32, 0xaa);
    auto device = wexa_core::Device::create(kDevice);
    wexa_client::Inner inner{std::move(device).value(),
                             wexa_client::net::Api(base, std::string(kDevice), wexa_client::net::http(),
                                                   wexa_proto::DeviceKey::generate()),
                             wexa_client::net::Endpoints::assemble(base, {}),
                             wexa_client::vault::Vault(dir, key)};
    for (auto& c : conversations) inner.conversations.emplace(c.id, std::move(c));
    if (save && !inner.save().ok()) std::abort();
    auto client = wexa_client::Client::assemble(std::move(inner), base);
    if (!client) std::abort();
    return std::move(client).value();
}

}  // namespace wexa_app_lib::testing
