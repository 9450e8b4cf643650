// The standalone program: --port/--config, the line naming its URL, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Starts the program on `port` with its standard output (or error) on a pipe.
pid_t start(const std::string& port, int& read_end, int stream = STDOUT_FILENO) {
    // The child writes to out[1] and the parent reads from out[0]; the caller owns the read end
    // and must close it.
    int out[2];
    if (pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], stream);
        close(out[0]);
        // The argument list must end in a null pointer of pointer type, hence the cast.
        // --in-memory spares the program the data folder it otherwise asks for.
        execl(WEXA_HOME_BIN, WEXA_HOME_BIN, "--port", port.c_str(), "--config", WEXA_HOME_DEMO_CONFIG,
              "--in-memory", static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and stream buffers the child
        // copied from the test process.
        _exit(127);
    }
    // The parent must drop its write end, or read_line would never see the end of the pipe when
    // the child dies without printing.
    close(out[1]);
    read_end = out[0];
    return pid;
}

// Blocks until a newline, the end of the pipe or an error, and returns what came before it.
// Reading single bytes leaves anything after the newline in the pipe.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

bool serves(int port) {
    httplib::Client client("127.0.0.1", port);
    auto r = client.Get("/.well-known/wexa-home.json");
    return r && r->status == 200 && nlohmann::json::parse(r->body)["home"] == "wexa.test";
}

int stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    // Death by a signal counts as -1, so a 0 means the program caught SIGTERM and exited by
    // itself.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Starts the program on a free port; returns the port its first line names, empty on failure.
std::string start_on_free_port(pid_t& pid) {
    int out = -1;
    // Port 0 lets the system choose a free port, which only the program's own output can tell.
    pid = start("0", out);
    if (pid < 0) return "";
    std::string line = read_line(out);
    close(out);
    auto at = line.find("http://127.0.0.1:");
    return at == std::string::npos ? "" : line.substr(at + 17);
}

TEST(Program, ServesTheDemoConfigAndStopsOnSigterm) {
    pid_t pid = -1;
    std::string port = start_on_free_port(pid);
    ASSERT_FALSE(port.empty());
    EXPECT_TRUE(serves(std::stoi(port)));
    EXPECT_EQ(stop(pid), 0);
}

TEST(Program, ASecondStartOnATakenPortFailsAndTheFirstServesOn) {
    pid_t first = -1;
    const std::string port = start_on_free_port(first);
    ASSERT_FALSE(port.empty());

    int err = -1;
    // This start listens to standard error, where the refusal is printed.
    pid_t second = start(port, err, STDERR_FILENO);
    ASSERT_GE(second, 0);
    std::string message = read_line(err);
    close(err);
    int status = 0;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(message, "wexa-home: address already in use: 127.0.0.1:" + port);

    EXPECT_TRUE(serves(std::stoi(port)));
    EXPECT_EQ(stop(first), 0);
}

TEST(Program, RefusesAMissingConfig) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(WEXA_HOME_BIN, WEXA_HOME_BIN, "--port", "0", "--config", "/nonexistent/home.json",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A failed exec would give 127, so 1 can only come from the program itself.
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Runs the program with `args` to its end: its exit status and the first line of its error output.
std::pair<int, std::string> run_to_end(std::vector<std::string> args) {
    int err[2];
    if (pipe(err) != 0) return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        // The pointers lead into the strings of args, which is taken by value so that they are
        // writable and live until execv.
        std::vector<char*> argv{const_cast<char*>(WEXA_HOME_BIN)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(WEXA_HOME_BIN, argv.data());
        _exit(127);
    }
    close(err[1]);
    // Read before waiting: the line ends at its newline, or when the child's exit closes the pipe.
    std::string line = read_line(err[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, line};
}

TEST(Program, StartsOnlyWithADataFolderItCanUse) {
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("wexa-home-program-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // 5000 bytes without SQLite's header. The temporary stream closes at the end of the statement,
    // so the file is complete before the program starts.
    std::ofstream(dir / "home.db") << std::string(5000, 'x');
    auto [none_status, none] = run_to_end({"--port", "0", "--config", WEXA_HOME_DEMO_CONFIG});
    // A missing setting exits with 2, a folder that is named but unusable with 1.
    EXPECT_EQ(none_status, 2);
    EXPECT_EQ(
        none,
        "wexa-home: no data folder: give \"data_dir\" in the config or --data-dir DIR (--in-memory keeps "
        "nothing)");
    auto [bad_status, bad] =
        run_to_end({"--port", "0", "--config", WEXA_HOME_DEMO_CONFIG, "--data-dir", dir.string()});
    EXPECT_EQ(bad_status, 1);
    EXPECT_EQ(bad, "wexa-home: " + (dir / "home.db").string() + ": file is not a database");
    // With an error code, a failed clean-up does not throw.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
