// Signing in a new device: name it, have the home attest its keys, enrol it, build and save its state.
#include "wexa-client/src/state/signin.hpp"

#include <system_error>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/leaving.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/error.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameChars = 24;
constexpr std::string_view kSigninLog = "wexa_client::signin";

// The home's published keys: pinned ones first, else its key document.
Result<wexa_proto::HomeKeys> published_keys(const net::Http& client, const net::Endpoints& endpoints,
                                            std::string_view home) {
    if (auto it = endpoints.pins.find(std::string(home)); it != endpoints.pins.end()) return it->second;
    return net::home_keys(client, endpoints, home);
}

// A state file already there: another WEXA process that has it open says so, else this device is
// signed in.
Error signed_in_already(const vault::Vault& vault) {
    if (vault.held_elsewhere()) return Error::Storage{std::string(vault::kInUse)};
    return Error::Refused{"this device is already signed in; sign out first"};
}

}  // namespace

std::string device_name(std::string_view label) {
    std::string name;
    for (char c : label) {
        if (name.size() == kNameChars) break;
        if (c >= 'A' && c <= 'Z') {
            name.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            name.push_back(c);
        }
    }
    if (name.empty()) name = "device";
    return name + "-" + rand_hex(3);
}

Result<Client> Client::sign_in(net::Endpoints endpoints, const fs::path& dir, std::string_view home,
                               std::string_view username, std::string_view password, std::string_view label,
                               wexa_base::ByteView vault_key) {
    // A signed-in device says so before the password leaves it.
    if (vault::Vault existing(dir, vault_key); existing.exists()) return fail(signed_in_already(existing));
    net::Http client = net::http();
    WEXA_TRY(wexa_crypto::SecretBuffer token, net::home_login(client, endpoints, home, username, password));
    return sign_in_with_token(std::move(endpoints), dir, home, token, label, vault_key);
}

Result<Client> Client::sign_in_with_token(net::Endpoints endpoints, const fs::path& dir,
                                          std::string_view home, wexa_base::ByteView token,
                                          std::string_view label, wexa_base::ByteView vault_key,
                                          vault::FileOps* ops) {
    if (!wexa_proto::valid_home(home))
        return fail(Error::Refused{wexa_proto::quoted_form(home) + " is not a home domain"});
    const std::string name = device_name(label);

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::Storage{ec.message()});
    vault::Vault vault(dir, vault_key, ops);
    if (vault.exists()) return fail(signed_in_already(vault));
    WEXA_TRY_VOID(vault.lock());

    net::Http client = net::http();
    WEXA_TRY(wexa_proto::HomeKeys keys, published_keys(client, endpoints, home));
    auto request_key = wexa_proto::DeviceKey::generate();
    auto pending = wexa_core::Device::create(fmt::format("pending@{}/{}", home, name));
    if (!pending) return fail(Error::from_mls(pending.error()));

    wexa_proto::AttestRequest ask;
    ask.device = name;
    const auto& auth_public = request_key.public_key();
    ask.auth_key = wexa_base::Bytes(auth_public.begin(), auth_public.end());
    ask.mls_key = pending->signature_key();
    WEXA_TRY(wexa_proto::SignedAttestation signed_att, net::home_attest(client, endpoints, home, token, ask));
    auto att = signed_att.verify(keys, wexa_proto::now());
    if (!att) return fail(Error::from_protocol(att.error()));
    if (att->device != name || att->auth_key != request_key.public_b64() ||
        att->mls_key != wexa_proto::b64(ask.mls_key) || att->home != home)
        return fail(Error::Security{"home attested different keys than requested"});
    const std::string device_id = att->device_id();

    // From here on the MLS identity is the attested device id.
    auto exported = pending->export_state();
    if (!exported) return fail(Error::from_mls(exported.error()));
    auto device = wexa_core::Device::restore(device_id, pending->signature_key(), *exported);
    // The exported state holds the signature key.
    wexa_crypto::wipe(*exported);
    if (!device) return fail(Error::from_mls(device.error()));

    net::Api api(endpoints.api, device_id, client, std::move(request_key));
    WEXA_TRY(auto enrolled, api.enroll(signed_att));
    (void)enrolled;

    // Enrolled: a failure from here on, before the state file is written, takes the device off the
    // home's list again, or keeps that removal for the next start when the home cannot be reached.
    // Once the file is written it holds the device, and the next start opens it.
    const net::Api undo = api;
    auto made = [&]() -> Result<Client> {
        std::string api_base = endpoints.api;
        std::optional<wexa_base::Bytes> picture = net::home_avatar(client, endpoints, home, token);
        Inner inner{
            .device = std::move(device).value(),
            .api = std::move(api),
            .endpoints = std::move(endpoints),
            .vault = vault,
            .attestation = std::move(signed_att),
        };
        inner.home_keys.emplace(std::string(home), std::move(keys));
        if (picture) inner.rich.profile.from_home = wexa_proto::b64(*picture);

        WEXA_TRY(Client signed_in, assemble(std::move(inner), std::move(api_base)));
        Guard locked = signed_in.lock();
        WEXA_TRY_VOID(locked->top_up_key_packages());
        // A new device starts from a whole state file and an empty journal.
        WEXA_TRY_VOID(locked->compact());
        return signed_in;
    }();
    if (made || vault.exists()) return made;
    if (auto removed = leaving::remove_device(undo); !removed && leaving::retry_later(removed.error())) {
        if (auto kept = leaving::keep(dir, vault_key, undo); !kept)
            wexa_base::log::warn(kSigninLog, "sign-in: keeping the removal of {}: {}", device_id,
                                 kept.error().to_string());
    }
    if (auto gone = vault.remove(); !gone)
        wexa_base::log::warn(kSigninLog, "sign-in: removing the state: {}", gone.error().to_string());
    return made;
}

}  // namespace wexa_client
