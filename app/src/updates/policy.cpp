// The update policy decided once at start-up, the download directory and the engine's creation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "app/src/state/context.hpp"
#include "app/src/state/env.hpp"
#include "app/src/state/update_settings.hpp"
#include "app/src/updates/restart.hpp"
#include "app/src/updates/updates.hpp"
#include "app/src/webview/utf8.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/net/user_agent.hpp"
#include "wexa-proto/src/error.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_app_lib::updates {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManaged = "Automatic updates are turned off on this computer (managed install).";
constexpr std::string_view kDevelopment = "Updates are off in development builds.";
constexpr std::size_t kMaxConfigFile = 64 * 1024;

// Both fields are optional, so a file may set just one; an absent one stays empty and leaves the
// choice to policy().
struct FileRecord {
    std::optional<bool> enabled;
    std::optional<std::string> channel;
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::optional("enabled", &FileRecord::enabled),
                          j::optional("channel", &FileRecord::channel)};
    }
    static constexpr bool json_array_form = false;
};

// Accepts 1 to 32 characters from a-z, 0-9 and "-". The channel becomes a path segment of the feed
// address, so "/" and "." must stay out: "beta-2" passes, "Beta" and "../x" do not.
bool valid_channel(std::string_view c) {
    if (c.empty() || c.size() > 32) return false;
    for (char ch : c)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
    return true;
}

// A variable set to nothing gives an empty string, not nullopt, so callers that care test for
// both. The value is copied, so later changes to the environment do not affect it.
std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    for (std::size_t i = 0; i < s.size();)
        if (!wexa_proto::utf8::next(s, i)) return std::nullopt;  // not Unicode: unset
    return s;
}

// The variable counts only as an absolute path. With "/var/c" the result is /var/c/ plus the app
// id; with "cache" or nothing it is HOME, the fallback and the app id. Without a usable HOME there
// is no directory.
std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
    if (auto x = env_var(var); x && !x->empty() && x->front() == '/') return fs::path(*x) / kAppId;
    if (auto home = env_var("HOME"); home && !home->empty()) return fs::path(*home) / fallback / kAppId;
    return std::nullopt;
}

// Deletes what lies below the open directory `fd`, never following a link.
void remove_below(int fd) {
    // fdopendir takes over `fd`, and closedir at the end closes it. Only when fdopendir fails is
    // the descriptor still ours to close.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    while (auto* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Looks at the entry itself, so a link to a directory is not S_ISDIR and is unlinked like
        // a file.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Opened relative to the parent's descriptor and without following links: if the entry
            // became a link after the check above, the open fails and nothing behind it is
            // touched. Each level of nesting holds one more descriptor open.
            int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) remove_below(sub);
            ::unlinkat(::dirfd(d), e->d_name, AT_REMOVEDIR);
        } else {
            ::unlinkat(::dirfd(d), e->d_name, 0);
        }
    }
    ::closedir(d);
}

}  // namespace

// A missing file gives an empty config silently; one that is too large or does not parse gives the
// same with a warning. Since policy() treats an absent `enabled` as true, a broken file does not
// turn updates off.
FileConfig read_file_config(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // One byte more than the limit is requested, so an oversized file can be told from one that
    // just fits: 65536 bytes are accepted, a count of 65537 is refused.
    std::string text(kMaxConfigFile + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eof and fail but not bad, so only a real read error
    // stops here; gcount then gives the true length.
    if (in.bad()) return {};
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string error;
    if (text.size() > kMaxConfigFile) {
        error = "the file is larger than 64 KiB";
    } else if (auto r = wexa_base::json::read<FileRecord>(text); r) {
        return FileConfig{r->enabled, r->channel};
    } else {
        error = r.error();
    }
    wexa_base::log::warn(kLog, "updates: ignoring unreadable update.json: {} file={}", error, path.string());
    return {};
}

// Decides on or off first, then the channel. In both steps the variable wins over the file, and a
// result that is off carries the reason to show.
Policy policy(bool development, std::optional<std::string> updates_var,
              std::optional<std::string> channel_var, const FileConfig& file) {
    if (channel_var) {
        channel_var = wexa_app_lib::utf8::trim(*channel_var);
        if (channel_var->empty()) channel_var.reset();
    }
    std::optional<bool> decided;
    // Case and surrounding blanks do not matter: " ON " becomes "on" and decides true. A word in
    // neither list leaves `decided` empty, so the file's setting or the default of true applies.
    if (updates_var) {
        std::string v = wexa_app_lib::utf8::trim(*updates_var);
        for (auto& c : v)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (v == "1" || v == "true" || v == "on" || v == "yes") decided = true;
        if (v == "0" || v == "false" || v == "off" || v == "no") decided = false;
    }
    if (!decided) decided = file.enabled.value_or(true);
    if (!*decided) return Policy{false, "", std::string(kManaged)};
    // Only the variable was trimmed; a channel from the file is used as written, so one with
    // blanks fails valid_channel.
    std::optional<std::string> channel = channel_var ? channel_var : file.channel;
    if (!channel) {
        // A development build needs a named channel. Setting the updates variable to "1" without
        // one still ends here.
        if (development) return Policy{false, "", std::string(kDevelopment)};
        return Policy{true, "stable", ""};
    }
    if (valid_channel(*channel)) return Policy{true, *channel, ""};
    return Policy{false, "",
                  fmt::format("Update channel {} is not valid.", wexa_proto::quoted_form(*channel))};
}

std::optional<fs::path> private_temp_dir(const fs::path& tmp) {
    const fs::path dir = tmp / fmt::format("wexa-updates-{}", ::getuid());
    // An existing entry is accepted for now, because the checks below decide whether it can be
    // used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    // Another account may have made it first, or planted a link in its place.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        wexa_base::log::warn(kLog, "updates: refusing download directory {} not owned by this user",
                             dir.string());
        return std::nullopt;
    }
    // Ownership is settled by now, so the mode may be tightened. For example 0750 & 077 is 050,
    // not zero, and the directory is set to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
    return dir;
}

namespace {

// The private directory in the system's temporary one; none when TMPDIR names no directory.
std::optional<fs::path> in_temp_dir() {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) {
        wexa_base::log::warn(kLog, "updates: no temporary directory: {}", ec.message());
        return std::nullopt;
    }
    return private_temp_dir(tmp);
}

}  // namespace

void remove_download_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(dir.c_str());  // a link or file in its place goes, its target stays
        return;
    }
    // Should opening fail, the contents stay, and the rmdir below removes the directory only if it
    // is empty.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) remove_below(fd);
    ::rmdir(dir.c_str());
}

StartEnv process_start_env() {
    StartEnv env;
    env.config_dir = xdg_dir("XDG_CONFIG_HOME", ".config");
    env.cache_dir = xdg_dir("XDG_CACHE_HOME", ".cache");
    env.data_dir = app_data_dir(environment(), kAppId);
    if (auto a = env_var("APPIMAGE"); a && !a->empty()) env.appimage = *a;
    env.updates_var = env_var("WEXA_UPDATES");
    env.channel_var = env_var("WEXA_UPDATE_CHANNEL");
    env.development = kDevelopmentBuild;
    env.package = kPackageBuild;
    env.base = std::string(kUpdateBase);
    env.pubkey = std::string(kUpdatePubkey);
    env.version = std::string(kVersion);
    return env;
}

// Builds the engine from `env`, clearing the download directory on the way. It must therefore run
// before a download starts, since files left there from an earlier run are deleted.
Updates make_updates(const StartEnv& env) {
    // An AppImage path wins over the package flag.
    const InstallKind kind = env.appimage  ? InstallKind::SelfUpdate
                             : env.package ? InstallKind::Manual
                                           : InstallKind::Source;
    FileConfig file = env.config_dir ? read_file_config(*env.config_dir / "update.json") : FileConfig{};
    Policy p = policy(env.development, env.updates_var, env.channel_var, file);
    // With updates off the policy's channel is empty; "stable" stands in so that the feed address
    // and the machine still have one.
    const std::string channel = p.on ? p.channel : "stable";
    std::optional<fs::path> dir;
    // Must match the last branch below: only the temporary directory is made again after clearing.
    const bool in_temp = !env.cache_dir && !env.data_dir;
    if (env.cache_dir)
        dir = *env.cache_dir / "updates";
    else if (env.data_dir)
        dir = *env.data_dir / "updates";
    else
        dir = in_temp_dir();
    const std::string feed = env.base + "/" + channel + "/latest.json";
    if (dir) remove_download_dir(*dir);
    // Made again at once, so no other account can take the name before the first download.
    if (dir && in_temp) dir = in_temp_dir();

    Machine m;
    m.current_version = env.version;
    m.channel = channel;
    m.kind = kind;
    // The policy's reason comes first; a missing folder is reported only when updates would
    // otherwise be on.
    if (!p.on) {
        m.phase.tag = Phase::Tag::Disabled;
        m.phase.reason = p.reason;
    } else if (!dir) {
        m.phase.tag = Phase::Tag::Disabled;
        m.phase.reason = "Updates are off: no private folder for downloads.";
    }
    Settings settings = env.settings;
    settings.updater.pubkey = env.pubkey;
    settings.updater.require_signed_version = true;
    if (settings.updater.agent.empty())
        settings.updater.agent = wexa_client::user_agent::user_agent_with_component("updater");
    if (env.appimage) settings.appimage = *env.appimage;
    // The empty path goes only with a machine already set to Disabled, because a missing `dir`
    // leads there in both branches above.
    return Updates(channel, dir.value_or(fs::path()), feed, std::string("linux-x86_64"), std::move(m),
                   std::move(settings));
}

namespace {
// Guards g_updates, which is read and replaced only under this lock.
std::mutex g_mu;
std::optional<Updates> g_updates;
}  // namespace

// Returns a copy, so the lock is not held while the caller works with the engine. Empty until
// manage() has run.
std::optional<Updates> managed() {
    std::lock_guard l(g_mu);
    return g_updates;
}

void manage(Updates u) {
    std::lock_guard l(g_mu);
    g_updates = std::move(u);
}

void reset_managed_for_tests() {
    std::lock_guard l(g_mu);
    g_updates.reset();
}

// The restart callback has to be set before make_updates, which copies the settings into the
// engine. The engine is managed before its job is submitted, so commands can find it by the time
// the job runs.
void start_updates(const App& app) {
    StartEnv env = process_start_env();
    env.settings.restart = [] { request_restart(); };
    Updates u = make_updates(env);
    manage(u);
    // The job owns its copies of the engine and the handle, since this function may return before
    // it runs.
    wexa_base::rt::jobs().submit([u, app]() mutable { u.start(app); });
}

}  // namespace wexa_app_lib::updates
