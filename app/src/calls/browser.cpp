/*
 * Finds an installed Chromium-family browser, describes the result as JSON and starts the browser
 * as a separate process. Discovery carries the inputs of the search, so find_browser itself reads
 * no environment variable. A launch puts the pieces together: the path from find_browser, the
 * switches from browser_args and the filtered variables from child_environment all go into
 * start_browser. Nothing is kept here between calls; a started browser is followed only by the
 * detached thread that waits for it.
 */
#include "app/src/calls/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "wexa-base/src/json.hpp"

extern char** environ;

namespace wexa_app_lib::call_window {
namespace {

// The order is the preference. The search tries one name in each PATH directory before it turns to
// the next name, so chromium in the last directory wins over google-chrome in the first.
constexpr std::array<std::string_view, 9> kCandidates{
    "chromium",       "chromium-browser", "google-chrome-stable",
    "google-chrome",  "brave-browser",    "microsoft-edge-stable",
    "microsoft-edge", "vivaldi-stable",   "opera"};

// With the error_code overload a missing or unreadable path counts as "no" instead of throwing.
// Symlinks are followed, so a link to a regular file passes.
bool regular_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// Component-wise, so "/snapshots" is not under "/snap".
bool under(const std::filesystem::path& p, const std::filesystem::path& root) {
    // The root has to run out first: /snap/bin/x matches "/" and "snap" and is under /snap, while
    // /snapshots/x differs at the second component. An empty root has nothing to compare, so every
    // path is under it.
    auto r = root.begin();
    for (auto it = p.begin(); r != root.end(); ++it, ++r)
        if (it == p.end() || *it != *r) return false;
    return true;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

Discovery Discovery::from_environment() {
    Discovery d;
    d.override_path = env_text(std::string(kBrowserVar).c_str());
    d.path = env_text("PATH");
    return d;
}

std::optional<std::filesystem::path> find_browser(const Discovery& d) {
    // An override that is empty or names no regular file is passed over without an error and the
    // PATH search goes on. An accepted one skips the snap check below.
    if (d.override_path && !d.override_path->empty() && regular_file(*d.override_path))
        return std::filesystem::path(*d.override_path);
    if (!d.path) return std::nullopt;
    std::vector<std::string_view> dirs;
    std::string_view rest = *d.path;
    while (true) {
        auto colon = rest.find(':');
        // When no colon is left, substr(0, npos) takes the whole rest, so the last directory is
        // added before the loop ends. An empty PATH entry stays in the list and makes the
        // candidate a bare name, relative to the current directory.
        dirs.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    for (auto name : kCandidates) {
        for (auto dir : dirs) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (!regular_file(candidate) || under(candidate, d.snap)) continue;
            std::error_code ec;
            // A launcher outside the snap directory can still be a link into it. One step of the
            // link is read and its text compared as written; if reading fails, the candidate is
            // kept.
            if (std::filesystem::is_symlink(candidate, ec)) {
                auto target = std::filesystem::read_symlink(candidate, ec);
                if (!ec && under(target, d.snap)) continue;
            }
            return candidate;
        }
    }
    return std::nullopt;
}

std::string engine_json(const std::optional<std::filesystem::path>& browser) {
    wexa_base::json::Writer w;
    w.begin_object();
    w.key("available");
    w.boolean(browser.has_value());
    w.key("browser");
    if (browser)
        w.string(browser->string());
    else
        w.null();
    w.key("install");
    w.begin_array();
    const std::array<std::array<std::string_view, 2>, 3> hints{{
        {"Debian 13", "sudo apt install chromium"},
        {"Fedora", "sudo dnf install chromium"},
        {"Ubuntu 24.04 (Google Chrome)",
         "wget https://dl.google.com/linux/direct/google-chrome-stable_current_amd64.deb && sudo apt install "
         "./google-chrome-stable_current_amd64.deb"},
    }};
    for (const auto& [label, command] : hints) {
        w.begin_array();
        w.string(label);
        w.string(command);
        w.end_array();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

std::vector<std::string> browser_args(const std::string& url, const std::filesystem::path& profile,
                                      bool loopback) {
    // With a profile directory of its own, Chromium runs apart from a browser the user already has
    // open on the default profile.
    std::vector<std::string> args{"--app=" + url,
                                  "--user-data-dir=" + profile.string(),
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-sync",
                                  "--disable-features=Translate,MediaRouter",
                                  "--autoplay-policy=no-user-gesture-required",
                                  "--window-size=1040,720",
                                  "--class=WEXA-call"};
    if (loopback) args.emplace_back("--allow-loopback-in-peer-connection");
    return args;
}

std::vector<std::string> child_environment(const std::vector<std::string>& env) {
    static constexpr std::array<std::string_view, 10> dropped{
        "OWD",     "ARGV0",    "APPDIR",     "APPIMAGE",      "LD_PRELOAD", "LD_LIBRARY_PATH",
        "PERLLIB", "GTK_PATH", "PYTHONPATH", "QT_PLUGIN_PATH"};
    std::vector<std::string> out;
    for (const auto& entry : env) {
        // An entry without "=" gives npos, and the whole entry is then its name. Names in the list
        // must match in full, the three prefixes need not: GST_PLUGIN_PATH goes, APPDIR_X stays.
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        bool drop = name.starts_with("GST_") || name.starts_with("GIO_") || name.starts_with("GDK_PIXBUF");
        for (auto d : dropped) drop = drop || name == d;
        if (!drop) out.push_back(entry);
    }
    return out;
}

std::vector<std::string> process_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

wexa_base::Status start_browser(const std::filesystem::path& browser, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, std::function<void()> exited) {
    std::vector<std::string> argv_text{browser.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // posix_spawn takes arrays of char* closed by a null pointer. These point into argv_text,
    // which must be complete before the loop and unchanged until the spawn, as a reallocation
    // would leave them dangling.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // The browser outlives us and must not hold the bridge's socket or any other file of ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // The error number is the return value, not errno, which is why rc goes into the message
    // below. The path is used as given, without a PATH search.
    const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return wexa_base::fail(
            fmt::format("could not start {}: {}", browser.string(), std::generic_category().message(rc)));
    std::thread([pid, exited = std::move(exited)] {
        int status = 0;
        // Only an interrupted wait is repeated; any other failure also leaves the loop, so
        // `exited` still runs. The status is not looked at: a crash and a normal quit count the
        // same.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (exited) exited();
    }).detach();
    return {};
}

}  // namespace wexa_app_lib::call_window
