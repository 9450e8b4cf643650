// Client states for the conversation tests: an inner record with its own MLS device, a vault in a
// temporary directory (or nowhere, so saving fails) and an API that no server answers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json_value.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_client::testing {

struct ConvDir {
    std::filesystem::path path;
    ConvDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-conv-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~ConvDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    bool saved() const { return std::filesystem::exists(path / "state.wexa"); }
};

inline std::unique_ptr<Inner> conv_state(const std::string& device_id, const std::filesystem::path& dir) {
    return std::make_unique<Inner>(Inner{
        .device = wexa_core::Device::create(device_id).value(),
        .api = net::Api("http://127.0.0.1:1", device_id, net::http(), wexa_proto::DeviceKey::generate()),
        .endpoints = net::Endpoints::assemble("http://127.0.0.1:1", {}),
        .vault = vault::Vault(dir, wexa_crypto::random(32))});
}

// An active record; `members` are accounts.
inline ConversationInfo& add_record(Inner& in, const std::string& id, std::vector<std::string> members,
                                    workspace::ConvKind kind = workspace::ConvKind::group) {
    ConversationInfo c;
    c.id = id;
    c.title = "Old";
    c.members = std::move(members);
    c.active = true;
    c.kind = kind;
    return in.conversations[id] = c;
}

// A group of this device and the given other devices, made without a server; its conversation id.
inline std::string local_group(Inner& in, const std::vector<std::string>& others) {
    auto group = in.device.create_conversation().value();
    if (!others.empty()) {
        std::vector<wexa_base::Bytes> kps;
        for (const auto& d : others)
            kps.push_back(wexa_core::Device::create(d).value().key_package().value());
        EXPECT_TRUE(group.add(in.device, kps).ok());
        EXPECT_TRUE(group.confirm(in.device).ok());
    }
    return wexa_base::hex(group.id());
}

// Warnings of one log target, kept while it lives.
class LogLines {
  public:
    explicit LogLines(std::string_view target)
        : logger_(wexa_base::log::target(target)),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        logger_->sinks().push_back(sink_);
        sink_->set_pattern("%v");
    }
    ~LogLines() {
        auto& s = logger_->sinks();
        s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    }
    std::size_t count(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& l : sink_->last_formatted()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Installs a manual process clock for the test's lifetime.
struct FrozenClock {
    wexa_base::rt::ManualClock clock{1'790'000'000'000ULL};
    FrozenClock() { wexa_base::rt::set_clock(&clock); }
    ~FrozenClock() { wexa_base::rt::set_clock(nullptr); }
    std::uint64_t now() const { return clock.now_ms(); }
};

}  // namespace wexa_client::testing
