// The update engine: the state machine and its status, the policy decided once at start-up, the
// periodic check, the check with its download, and installation in place of the AppImage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/src/state/app_handle.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/updates/updater.hpp"

namespace wexa_app_lib::updates {

inline constexpr std::string_view kLog = "wexa_app_lib::updates";
inline constexpr std::string_view kEvent = "wexa://update";
inline constexpr std::uint64_t kFirstCheckMs = 10'000;
inline constexpr std::uint64_t kIntervalMs = 21'600'000;

// Manual: a package's copy, replaced by installing the new package; Source: a copy built from source
// (neither AppImage nor package), replaced by building the new version.
enum class InstallKind : std::uint8_t { SelfUpdate, Manual, Sideload, Source };

struct Phase {
    enum class Tag : std::uint8_t {
        Disabled,
        Idle,
        Checking,
        UpToDate,
        Available,
        Downloading,
        Ready,
        Installing,
        Failed
    };
    Tag tag = Tag::Idle;
    std::string version;               // available, downloading, ready, installing
    std::optional<std::string> notes;  // available, ready
    std::string reason;                // disabled, failed
};

std::string_view tag_name(Phase::Tag tag);

struct Machine {
    std::optional<std::int64_t> checked_at;
    Phase phase;
    std::string current_version;
    std::string channel;
    std::optional<std::string> hint;
    bool later = false;
    InstallKind kind = InstallKind::Manual;

    bool begin_check();
    void mark_up_to_date(std::int64_t now);
    bool announce(std::string version, std::optional<std::string> notes, std::int64_t now);
    void mark_ready(std::string version, std::optional<std::string> notes);
    void fail(std::string reason, std::int64_t now);
    std::optional<std::string> begin_install();
};

struct UpdateStatus {
    std::string state;
    std::string current_version;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::string> reason;
    std::optional<std::string> hint;
    std::optional<std::int64_t> checked_at;
    bool later = false;
    std::string kind;
    std::string channel;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using S = UpdateStatus;
        constexpr auto always = j::Omit::never;
        return std::tuple{j::required("state", &S::state),
                          j::required("current_version", &S::current_version),
                          j::optional("version", &S::version, always),
                          j::optional("notes", &S::notes, always),
                          j::optional("reason", &S::reason, always),
                          j::optional("hint", &S::hint, always),
                          j::optional("checked_at", &S::checked_at, always),
                          j::required("later", &S::later),
                          j::required("kind", &S::kind),
                          j::required("channel", &S::channel)};
    }

    static UpdateStatus of(const Machine& m);
    // The ten keys in their order, compact.
    std::string json() const;
    // For log lines: the record's name and its fields by name.
    std::string debug() const;
};

// The short text a failed check is shown with.
std::string short_reason(const wexa_client::updates::UpdaterError& error);

struct Pending {
    wexa_client::updates::Release update;
    std::filesystem::path path;
};

struct Inner {
    Machine machine;
    std::optional<Pending> pending;
};

// What the engine works with besides its state; tests shorten and redirect it.
struct Settings {
    wexa_client::updates::UpdaterConfig updater;
    std::filesystem::path appimage;          // the installed copy (self_update)
    std::function<void()> restart;           // asks the shell to restart into the new copy
    wexa_base::rt::Clock* clock = nullptr;   // null: the process clock
    wexa_base::rt::JobPool* pool = nullptr;  // the periodic task's; null: the job pool
};

class Updates {
  public:
    Updates(std::string channel, std::filesystem::path dir, std::string feed,
            std::optional<std::string> target, Machine machine, Settings settings);

    const std::string& channel() const { return s_->channel; }
    const std::filesystem::path& dir() const { return s_->dir; }
    const std::string& feed() const { return s_->feed; }

    UpdateStatus status() const;
    void emit(const App& app) const;
    template <class F>
    auto with(const App& app, F&& f) {
        using R = decltype(f(std::declval<Machine&>()));
        if constexpr (std::is_void_v<R>) {
            {
                std::lock_guard l(s_->mu);
                f(s_->inner.machine);
            }
            emit(app);
        } else {
            R r = [&] {
                std::lock_guard l(s_->mu);
                return f(s_->inner.machine);
            }();
            emit(app);
            return r;
        }
    }
    // Exclusive access to the state, for changes of both machine and pending.
    std::pair<std::unique_lock<std::mutex>, Inner*> lock() const {
        return {std::unique_lock(s_->mu), &s_->inner};
    }
    void disable(const App& app, std::string reason);

    UpdateStatus check(const App& app);
    wexa_client::updates::UpdaterResult<void> check_desktop(const App& app);
    wexa_base::Status install(const App& app, bool restart);
    void install_on_exit(const App& app);
    UpdateStatus later(const App& app);
    // Logs whether checks are on and, if they are, starts the periodic task.
    void start(const App& app);
    // Ends the periodic task at its next wait (tests).
    void stop();

  private:
    std::int64_t now() const;
    struct Shared {
        std::string channel;
        std::filesystem::path dir;
        std::string feed;
        std::optional<std::string> target;
        Settings settings;
        mutable std::mutex mu;
        Inner inner;
        wexa_base::rt::CancelToken stop;
    };
    std::shared_ptr<Shared> s_;
};

// ---- policy and start-up

struct FileConfig {
    std::optional<bool> enabled;
    std::optional<std::string> channel;
};

FileConfig read_file_config(const std::filesystem::path& path);

struct Policy {
    bool on = false;
    std::string channel;  // on
    std::string reason;   // off
};

Policy policy(bool development, std::optional<std::string> updates_var,
              std::optional<std::string> channel_var, const FileConfig& file);

// What start-up reads of its surroundings; the process's by default.
struct StartEnv {
    std::optional<std::filesystem::path> config_dir;
    std::optional<std::filesystem::path> cache_dir;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::string> appimage;
    std::optional<std::string> updates_var;
    std::optional<std::string> channel_var;
    bool development = false;
    bool package = false;  // a build for a distribution package
    std::string base;      // the update server's base URL, ".../updates"
    std::string pubkey;    // base64 of the minisign public-key file
    std::string version;
    Settings settings;  // restart, clock, pool; the updater part is filled in here
};

StartEnv process_start_env();

// The download directory when the shell gives neither cache nor data directory: a directory of
// this user's own in the temporary directory, made 0700; nothing when that cannot be had safely.
std::optional<std::filesystem::path> private_temp_dir(const std::filesystem::path& tmp);

// Removes the download directory and everything in it without following symbolic links.
void remove_download_dir(const std::filesystem::path& dir);

// Decides the policy, clears the download directory and builds the engine; `start` it afterwards.
Updates make_updates(const StartEnv& env);

// The process's engine once start-up has made it (the commands and the exit handler find it here).
std::optional<Updates> managed();
void manage(Updates u);
void reset_managed_for_tests();

// The start-up hook: builds and manages the engine and starts it in the background.
void start_updates(const App& app);

}  // namespace wexa_app_lib::updates
