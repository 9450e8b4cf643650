#include "app/src/session.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/src/calls/open.hpp"
#include "app/src/client_commands.hpp"
#include "app/src/messaging/desktop_share.hpp"
#include "app/src/messaging/rich.hpp"
#include "app/src/push/push.hpp"
#include "app/src/state/context.hpp"
#include "app/src/state/endpoints.hpp"
#include "app/src/state/env.hpp"
#include "app/src/state/wipe.hpp"
#include "app/src/teams/teams.hpp"
#include "app/src/teams/teams_people.hpp"
#include "app/src/teams/workspace.hpp"
#include "app/src/updates/bodies.hpp"
#include "app/src/webview/utf8.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/journal_sections.hpp"
#include "wexa-client/src/state/leaving.hpp"
#include "wexa-client/src/state/vault.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-proto/src/error.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/utf8.hpp"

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

constexpr std::string_view kSessionLog = "wexa_app_lib::session";

// The sealed bundles of link jobs under way ("link-{id}.chunks", and a temporary copy being written).
void remove_link_chunks(const std::filesystem::path& dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("link-") && (name.ends_with(".chunks") || name.ends_with(".chunks.tmp")))
            found.push_back(it->path());
    }
    for (const auto& path : found) std::filesystem::remove(path, ec);
}

// The client's part of sign-out, under its lock: the signed removal of this device at the server, then
// the state file and, only once it is gone, the attachment cache, with the directory's lock held until
// both are. A removal the home could not take is kept, sealed with the vault key, for the next start.
// Marking the client closed first keeps a round still under way from saving the state back.
struct SignedOut {
    wexa_client::Status status;
    bool owed = false;  // the home is told later
};
SignedOut sign_out_client(const wexa_client::Client& client) {
    auto inner = client.lock();
    inner->closed = true;
    // A compaction in the background puts nothing back once the state is removed.
    inner->saving.close();
    // The copy of the journal's sections goes with the state.
    wexa_client::journal::drop_sections(inner->saving.generation);
    wexa_client::Status server = wexa_client::leaving::remove_device(inner->api);
    const std::filesystem::path dir = inner->vault.path().parent_path();
    if (auto removed = inner->vault.remove(true); !removed) return {removed, false};
    bool owed = false;
    if (!server && wexa_client::leaving::retry_later(server.error())) {
        auto kept = wexa_client::leaving::keep(dir, inner->vault.key(), inner->api);
        if (kept)
            owed = true;
        else
            wexa_base::log::warn(kSessionLog, "sign-out: keeping the removal: {}", kept.error().to_string());
    }
    std::error_code ec;
    std::filesystem::remove_all(inner->att_dir(), ec);
    remove_link_chunks(dir);
    inner->vault.unlock();
    if (owed) return {{}, true};
    return {server, false};
}

// Sends a removal a sign-out or a failed sign-in left for later; true while it is still owed. The key
// that sealed only that record is the caller's to drop (`drop_leaving_key`).
bool send_owed_removal(const std::filesystem::path& dir, const SessionEnv& env) {
    auto key = vaultkey::get_or_create(dir, false, keyring_of(env));
    if (!key) {
        wexa_base::log::warn(kSessionLog, "sign-out: the removal this device owes waits for its key: {}",
                             key.error());
        return true;
    }
    auto done = wexa_client::leaving::settle(dir, key->bytes.view());
    if (done && !*done) return true;
    if (!done) {
        // A record that does not open with its key can never be sent: the device stays listed.
        wexa_base::log::warn(kSessionLog, "sign-out: the removal this device owed cannot be sent: {}",
                             done.error().to_string());
        std::error_code ec;
        std::filesystem::remove(dir / wexa_client::leaving::kFileName, ec);
    }
    return false;
}

// Told: the key sealed only that record, unless a state was made beside it meanwhile.
void drop_leaving_key(const std::filesystem::path& dir, const SessionEnv& env) {
    if (!wexa_client::has_account(dir)) vaultkey::remove(dir, keyring_of(env));
}

// The removal owed goes first; true while it is still owed. Run under `slot_mu`.
bool settle_leaving(const std::filesystem::path& dir, const SessionEnv& env) {
    if (!wexa_client::leaving::owed(dir)) return false;
    if (send_owed_removal(dir, env)) return true;
    drop_leaving_key(dir, env);
    return false;
}

// How long `status` waits for an owed removal before it answers that it is on its way.
constexpr std::chrono::seconds kTellWithin{2};

// The owed removal on a worker, off `slot_mu`, so the page's start never waits on the home under it;
// only dropping its key takes the lock again. Started under `slot_mu`.
std::shared_future<bool> start_telling(AppState& state, const SessionEnv& env,
                                       const std::filesystem::path& dir) {
    auto sent = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> told = sent->get_future().share();
    wexa_base::rt::jobs().submit([&state, env, dir, sent] {
        const bool owed = send_owed_removal(dir, env);
        if (!owed) {
            std::lock_guard lock(state.slot_mu);
            if (!state.slot) drop_leaving_key(dir, env);
        }
        sent->set_value(owed);
    });
    return told;
}

// The key-package top-up of a client just opened, in the background, once the client library has it.
template <class C>
void top_up(const C& client) {
    if constexpr (requires { client.top_up_in_background(); }) client.top_up_in_background();
}

// The client library's sign-in (home login, then enrolment) once it is part of the build.
template <class C = wexa_client::Client>
wexa_client::Result<C> client_sign_in(wexa_client::net::Endpoints endpoints, const std::filesystem::path& dir,
                                      const std::string& home, const std::string& username,
                                      const std::string& password, const std::string& label,
                                      const wexa_crypto::SecretBuffer& key) {
    if constexpr (requires {
                      C::sign_in(std::move(endpoints), dir, home, username, password, label, key.view());
                  }) {
        return C::sign_in(std::move(endpoints), dir, home, username, password, label, key.view());
    } else {
        (void)endpoints, (void)dir, (void)home, (void)username, (void)password, (void)label, (void)key;
        return wexa_base::fail(
            wexa_client::Error(wexa_client::Error::Refused{std::string(commands::kNotAvailable)}));
    }
}

}  // namespace

SessionEnv process_session_env(App app) {
    SessionEnv env;
    env.data_dir = [] { return data_dir(); };
    env.api_base = [] { return endpoints().api; };
    env.endpoints = [] { return endpoints(); };
    env.app = std::move(app);
    return env;
}

wexa_base::Result<std::string, std::string> status(AppState& state, const SessionEnv& env) {
    std::optional<wexa_client::Client> open;
    std::shared_future<bool> telling;
    {
        std::lock_guard lock(state.slot_mu);
        if (!state.slot) {
            auto dir = env.data_dir();
            if (wexa_client::leaving::owed(dir)) {
                // One on its way at a time; a later status waits for the same one.
                if (!state.telling.valid() ||
                    state.telling.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                    state.telling = start_telling(state, env, dir);
                telling = state.telling;
            }
            if (wexa_client::has_account(dir)) {
                // A state file exists: its key is fetched, never made.
                auto key = vaultkey::get_or_create(dir, false, keyring_of(env));
                if (!key) return wexa_base::fail(std::move(key).error());
                state.insecure_storage.store(key->insecure);
                auto opened = wexa_client::Client::open(dir, key->bytes);
                if (!opened) return wexa_base::fail(e(opened.error()));
                state.slot = std::move(opened).value();
                top_up(*state.slot);
                start_sync(env.app, state, *state.slot, env.sync);
            }
        }
        if (state.slot) open = *state.slot;
    }
    bool leaving = false, on_its_way = false;
    if (telling.valid()) {
        on_its_way = telling.wait_for(kTellWithin) != std::future_status::ready;
        leaving = on_its_way || telling.get();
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
    s.leaving = leaving;
    s.telling = on_its_way;
    return to_json(s);
}

wexa_base::Result<std::string, std::string> sign_in(AppState& state, const SessionEnv& env, SignIn args) {
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe(s); }
    } wipe_password{args.password};
    std::optional<wexa_client::Client> made;
    {
        std::lock_guard lock(state.slot_mu);
        if (state.slot) return wexa_base::fail(std::string("already signed in"));
        auto dir = env.data_dir();
        const std::string home = utf8::trim(args.home);
        // A home that is no domain must not reach a URL: "acme.org@evil.example" would send the
        // password to evil.example.
        if (!wexa_proto::valid_home(home) || !wexa_client::net::is_dns_host(home))
            return wexa_base::fail(wexa_proto::quoted_form(home) + " is not a home domain");
        (void)settle_leaving(dir, env);
        auto key = vaultkey::get_or_create(dir, !wexa_client::has_account(dir), keyring_of(env));
        if (!key) return wexa_base::fail(std::move(key).error());
        state.insecure_storage.store(key->insecure);
        auto endpoints = env.endpoints ? env.endpoints() : wexa_app_lib::endpoints();
        auto client = client_sign_in(std::move(endpoints), dir, home, utf8::trim(args.username),
                                     args.password, args.label, key->bytes);
        if (!client) return wexa_base::fail(e(client.error()));
        state.slot = std::move(client).value();
        made = *state.slot;
    }
    start_sync(env.app, state, *made, env.sync);
    return std::string("null");
}

wexa_base::Result<std::string, std::string> sign_out(AppState& state, const SessionEnv& env) {
    std::optional<wexa_client::Client> open;
    {
        std::lock_guard lock(state.slot_mu);
        open = std::move(state.slot);
        state.slot.reset();
    }
    // Any running sync loop ends after its current round.
    state.sync_gen.fetch_add(1);
    push::signed_out();
    // Decrypted copies handed out do not outlive the session.
    desktop_share::clean(env.app);
    auto dir = env.data_dir();
    if (!open) {
        // Nothing could be opened: erase what is left so that a new sign-in can start. The vault key
        // stays; it seals nothing any more and the next sign-in reuses it. Only under the directory's
        // lock: a state another WEXA process uses (and saves to its journal) is not this one's to erase.
        std::error_code ec;
        if (!std::filesystem::exists(dir, ec)) return std::string("null");
        wexa_client::vault::Vault vault(dir, wexa_base::Bytes(wexa_client::vault::kKeySize, 0));
        if (auto locked = vault.lock(); !locked) return wexa_base::fail(e(locked.error()));
        // The state file first, the files it refers to only once it is gone; the lock is held until then.
        if (auto removed = vault.remove(true); !removed) return wexa_base::fail(e(removed.error()));
        std::filesystem::remove_all(dir / "attachments", ec);
        remove_link_chunks(dir);
        if (ec) return wexa_base::fail(e(ec));
        return std::string("null");
    }
    auto pushed = open->unregister_push();
    if (!pushed)
        wexa_base::log::warn(kSessionLog, "push: unregister at sign-out: {}", pushed.error().to_string());
    auto out = sign_out_client(*open);
    open.reset();
    if (!out.status) return wexa_base::fail(e(out.status.error()));
    // A removal still owed is sealed with the vault key, which stays until it went.
    if (!out.owed) vaultkey::remove(dir, keyring_of(env));
    return std::string("null");
}

// How long an exit whose state is saved still waits for the sync loop and the commands to end.
constexpr std::chrono::milliseconds kSettle{200};

bool end_session(AppState& state, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    state.exiting.store(true);
    state.sync_gen.fetch_add(1);
    state.sync_wake.notify();
    std::optional<wexa_client::Client> open;
    {
        std::lock_guard lock(state.slot_mu);
        open = state.slot;
    }
    // The long poll ends now rather than when the home answers: its round brings nothing, and the loop
    // sees that it is to end.
    if (!open) return state.tasks.wait_idle(bound);
    wexa_client::net::PollWake::ring(open->device_id(), 0);
    // The save goes at once, without waiting for the loop and the commands under way to end: each step
    // saves under the client's lock before it lets go, and the save waits for that lock on a worker,
    // within the bound.
    auto saved = std::make_shared<std::promise<bool>>();
    auto done = saved->get_future();
    wexa_base::rt::jobs().submit([client = *open, saved] {
        auto inner = client.lock();
        if (inner->closed) return saved->set_value(true);
        // The whole state once more, so the next start has no journal to replay.
        auto s = inner->compact();
        if (s)
            wexa_base::log::info(kSessionLog, "exit: state saved");
        else
            wexa_base::log::warn(kSessionLog, "exit: save: {}", s.error().to_string());
        inner->closed = true;
        saved->set_value(static_cast<bool>(s));
    });
    const auto left =
        std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
    if (done.wait_for(left) != std::future_status::ready) {
        wexa_base::log::warn(kSessionLog, "exit: the client is still busy; its state is not saved again");
        return false;
    }
    // A moment more for them to end; past it the process ends without them, its state saved.
    const bool idle = state.tasks.wait_idle(kSettle);
    return done.get() && idle;
}

void attach_commands(commands::Dispatcher& d, AppState& state, SessionEnv env) {
    auto shared_env = std::make_shared<const SessionEnv>(std::move(env));
    AppState* st = &state;
    attach_client_commands(d, state, shared_env->app);
    call_window::attach(state, d);
    updates::attach_bodies(d, state, shared_env->app);
    rich::attach_commands(d, state, shared_env->app, rich::stage());
    workspace::attach_commands(d, state);
    teams::attach_commands(d, state);
    teams::attach_people_commands(d, state);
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
    d.attach("sign_in", [st, shared_env](const Args& a) -> BodyResult {
        auto r = sign_in(*st, *shared_env,
                         {a.text("home"), a.text("username"), a.text("password"), a.text("label")});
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
