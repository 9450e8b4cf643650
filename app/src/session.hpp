// The session commands (status, sign-in, sign-out) and the attaching of every command body built so
// far to the dispatcher.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/src/channel/commands.hpp"
#include "app/src/push/sync_driver.hpp"
#include "app/src/state/app_handle.hpp"
#include "app/src/state/app_state.hpp"
#include "app/src/state/vault_key.hpp"

namespace wexa_app_lib {

// What the session bodies take from the process; tests replace them.
struct SessionEnv {
    std::function<std::filesystem::path()> data_dir;
    std::function<std::string()> api_base;                   // the process's endpoint configuration
    std::function<wexa_client::net::Endpoints()> endpoints;  // built afresh at every sign-in
    App app;                                                 // may be null in tests
    vaultkey::Keyring* keyring = nullptr;                    // null: the desktop's
    std::shared_ptr<const sync::Driver> sync;                // null: the real sync rounds
};

// The process's own environment.
SessionEnv process_session_env(App app);

// The answer of `status`; opens the stored client when there is one.
wexa_base::Result<std::string, std::string> status(AppState& state, const SessionEnv& env);

struct SignIn {
    std::string home;
    std::string username;
    std::string password;
    std::string label;
};

// `sign_in`: logs in at the home, enrols this device and opens its client. The home is checked
// before any key is made or any request is built. Holds the client slot throughout.
wexa_base::Result<std::string, std::string> sign_in(AppState& state, const SessionEnv& env, SignIn args);

// `sign_out`. With no client open (its state file would not open) it erases the state file, its
// journal and the attachments, so a device whose state is lost is not stuck; but only under the data
// directory's lock, so a directory another WEXA process uses is refused with the vault's "in use"
// error and left as it is.
wexa_base::Result<std::string, std::string> sign_out(AppState& state, const SessionEnv& env);

// At exit: no sync loop runs any more; the current one is ended and woken from its back-off, and
// it and the other background tasks are waited for up to `bound`. Then the client's state is saved
// once, and the client is closed so that nothing still under way saves after it. True when all of
// it finished within `bound`.
bool end_session(AppState& state, std::chrono::milliseconds bound);

// Attaches the bodies built so far. A client command without its body answers "not signed in"
// while no client is open and "not available in this build" otherwise. `state` must outlive `d`.
void attach_commands(commands::Dispatcher& d, AppState& state, SessionEnv env);

}  // namespace wexa_app_lib
