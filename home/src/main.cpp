// wexa-home --port PORT --config FILE [--data-dir DIR | --in-memory]: serves until SIGINT or SIGTERM.
#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "home/src/config.hpp"
#include "home/src/server.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-base/src/test_clock.hpp"
#include "wexa-base/src/version.hpp"

namespace {

// Returns 2 so that a caller can print the text and give the exit status in one statement; a
// config that does not load or a server that does not start gives 1 instead.
int usage() {
    fmt::print(stderr,
               "usage: wexa-home --port PORT --config FILE [--host ADDRESS] [--data-dir DIR | --in-memory]\n"
               "  --data-dir DIR  keeps the home's state in DIR (else the config's \"data_dir\")\n"
               "  --in-memory     keeps it in memory only, lost when the home stops (for tests)\n");
    return 2;
}

// The man page is made from these two.
constexpr const char* kHelp =
    "Usage: wexa-home --port PORT --config FILE [--host ADDRESS] [--data-dir DIR | --in-memory]\n"
    "A home server for WEXA: accounts and sign-in, device attestations and their key-transparency log,\n"
    "key packages, message delivery, attachments, sealed drops and call tokens, over plain HTTP.\n"
    "\n"
    "It serves until SIGINT or SIGTERM. Put a TLS proxy in front of it for anything but loopback.\n"
    "\n"
    "Options:\n"
    "  --port PORT       the TCP port to listen on; 0 takes a free one (the start line names it)\n"
    "  --config FILE     the home's config: its name, signing keys, accounts and limits (JSON)\n"
    "  --host ADDRESS    the address to listen on (default 127.0.0.1)\n"
    "  --data-dir DIR    keeps the home's state in DIR (else the config's \"data_dir\")\n"
    "  --in-memory       keeps it in memory only, lost when the home stops (for tests)\n"
    "  --help            show this text and exit\n"
    "  --version         show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
    wexa_base::rt::install_test_clock(std::getenv(wexa_base::rt::kTestClockVar));
    wexa_base::log::init();
    // Seen only as the sole argument. Beside others it falls to the loop below, which takes it for
    // an unknown option and ends in usage().
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        fmt::print("{}", kHelp);
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        fmt::print("wexa-home {}\n", wexa_base::kVersion);
        return 0;
    }
    wexa_home::Options options;
    std::string config_path;
    std::string data_dir;
    bool in_memory = false;
    // Each option but --in-memory takes the next word as its value, whatever that word looks like,
    // and a repeated option keeps its last value.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--in-memory") {
            in_memory = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            long p = std::strtol(value.c_str(), &end, 10);
            // A non-zero *end means text after the digits, as in "80x". A number too big for long
            // comes back as LONG_MAX or LONG_MIN, so the range check refuses it too.
            if (*end != '\0' || p < 0 || p > 65535) return usage();
            options.port = static_cast<int>(p);
        } else if (arg == "--config") {
            config_path = value;
        } else if (arg == "--data-dir") {
            data_dir = value;
        } else if (arg == "--host") {
            options.host = value;
        } else {
            return usage();
        }
    }
    if (config_path.empty() || (in_memory && !data_dir.empty())) return usage();

    auto config = wexa_home::load_config(config_path);
    if (!config) {
        fmt::print(stderr, "wexa-home: {}\n", config.error());
        return 1;
    }
    // The command line wins over the config's folder. An empty data_dir is what tells the server
    // to keep its state in memory, so --in-memory clears a folder the config names.
    if (!data_dir.empty()) config->data_dir = data_dir;
    if (in_memory) config->data_dir.clear();
    // Running without a folder has to be asked for, or a forgotten setting would lose all state at
    // exit.
    if (config->data_dir.empty() && !in_memory) {
        fmt::print(stderr,
                   "wexa-home: no data folder: give \"data_dir\" in the config or --data-dir DIR "
                   "(--in-memory keeps nothing)\n");
        return 2;
    }

    // Block the stop signals before any thread starts, so only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit this mask. Set after Server::start, it would leave the accept thread
    // open to the signals, and their default action would end the process without stop().
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Copied now because the next line moves the config away, and the start line still needs the
    // name.
    std::string home = config->home;
    auto server = wexa_home::Server::start(std::move(*config), options);
    if (!server) {
        fmt::print(stderr, "wexa-home: {}\n", server.error());
        return 1;
    }
    fmt::print("wexa-home: {} serving at {}\n", home, (*server)->base_url());
    // Output to a pipe or file is buffered in full, so without the flush a parent process waiting
    // to read the port from this line would not see it.
    std::fflush(stdout);

    int sig = 0;
    // The main thread sleeps here while the server works on its own threads.
    sigwait(&stop_signals, &sig);
    (*server)->stop();
    return 0;
}
