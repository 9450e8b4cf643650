#include "app/src/session.hpp"

#include "app/src/context.hpp"
#include "app/src/endpoints.hpp"
#include "app/src/env.hpp"
#include "wexa-client/src/client.hpp"
#include "wexa-client/src/inner.hpp"

namespace wexa_app_lib {
namespace {

using commands::Answer;
using commands::Args;
using BodyResult = wexa_base::Result<Answer, std::string>;

vaultkey::Keyring& keyring_of(const SessionEnv& env) {
    return env.keyring != nullptr ? *env.keyring : vaultkey::secret_service();
}

// Session commands that work without a client, and those that make one.
bool session_command(std::string_view name) {
    return name == "status" || name == "sign_in" || name == "sign_out";
}

}  // namespace

SessionEnv process_session_env(App app) {
    SessionEnv env;
    env.data_dir = [] { return data_dir(); };
    env.api_base = [] { return endpoints().api; };
    env.app = std::move(app);
    return env;
}

wexa_base::Result<std::string, std::string> status(AppState& state, const SessionEnv& env) {
    std::optional<wexa_client::Client> open;
    {
        std::lock_guard lock(state.slot_mu);
        if (!state.slot) {
            auto dir = env.data_dir();
            if (wexa_client::has_account(dir)) {
                // A state file exists: its key is fetched, never made.
                auto key = vaultkey::get_or_create(dir, false, keyring_of(env));
                if (!key) return wexa_base::fail(std::move(key).error());
                state.insecure_storage.store(key->insecure);
                auto opened = wexa_client::Client::open(dir, key->bytes);
                if (!opened) return wexa_base::fail(e(opened.error()));
                state.slot = std::move(opened).value();
            }
        }
        if (state.slot) open = *state.slot;
    }
    Status s;
    if (open) {
        s.signed_in = true;
        s.account = open->account();
        s.device = open->device_id();
        auto inner = open->lock();
        s.fingerprint = inner->device.fingerprint();
    }
    s.insecure_storage = state.insecure_storage.load();
    s.version = std::string(kVersion);
    s.api = env.api_base();
    return to_json(s);
}

wexa_base::Result<std::string, std::string> sign_out(AppState& state, const SessionEnv& env) {
    std::lock_guard lock(state.slot_mu);
    // Any running sync loop ends at its next check.
    state.sync_gen.fetch_add(1);
    if (state.slot) {
        // The signed device removal comes with the network layer's device requests.
        return wexa_base::fail(std::string(commands::kNotAvailable));
    }
    // Nothing could be opened: erase what is left so that a new sign-in can start. The vault key stays;
    // it seals nothing any more and the next sign-in reuses it.
    auto dir = env.data_dir();
    std::error_code ec;
    std::filesystem::remove(dir / "state.wexa", ec);
    if (ec) return wexa_base::fail(e(ec));
    std::filesystem::remove_all(dir / "attachments", ec);
    if (ec) return wexa_base::fail(e(ec));
    return std::string("null");
}

void attach_commands(commands::Dispatcher& d, AppState& state, SessionEnv env) {
    auto shared_env = std::make_shared<const SessionEnv>(std::move(env));
    AppState* st = &state;
    // Client commands whose feature is not built yet still answer as the built ones do without a client.
    for (const auto& spec : commands::table()) {
        if ((spec.receives & commands::kS) == 0 || session_command(spec.name) || d.attached(spec.name))
            continue;
        d.attach(spec.name, [st](const Args&) -> BodyResult {
            auto c = client(*st);
            if (!c) return wexa_base::fail(std::move(c).error());
            return wexa_base::fail(std::string(commands::kNotAvailable));
        });
    }
    d.attach("status", [st, shared_env](const Args&) -> BodyResult {
        auto r = status(*st, *shared_env);
        if (!r) return wexa_base::fail(std::move(r).error());
        return Answer::of_json(std::move(r).value());
    });
    d.attach("sign_out", [st, shared_env](const Args&) -> BodyResult {
        auto r = sign_out(*st, *shared_env);
        if (!r) return wexa_base::fail(std::move(r).error());
        return Answer::of_json(std::move(r).value());
    });
}

}  // namespace wexa_app_lib
