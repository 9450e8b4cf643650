// A client state to save and open in tests: an inner record with a fresh MLS device.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kDeviceId = "alice@example.org/laptop";
inline const wexa_base::Bytes kVaultKey(32, 0x5a);

inline Inner make_inner(const fs::path& dir, std::string_view device_id = kDeviceId) {
    net::Api api("https://api.example.org", std::string(device_id), net::http(),
                 wexa_proto::DeviceKey::generate());
    // An unparsable id still gets a device, so the account helpers can be tried on it.
    auto device = wexa_core::Device::create(wexa_proto::parse_device(device_id) ? device_id : kDeviceId);
    return Inner{std::move(device).value(), std::move(api),
                 net::Endpoints::assemble("https://api.example.org", {}), vault::Vault(dir, kVaultKey)};
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "wexa-state-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace wexa_client::testing
