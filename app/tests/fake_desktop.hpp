// A private session bus with the stand-in portal and file manager (fake_portal.cpp): the bus is up
// while the object lives, and DBUS_SESSION_BUS_ADDRESS names it.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/tests/app_fixture.hpp"

extern char** environ;

namespace wexa_app_lib::testing {

class FakeDesktop {
  public:
    FakeDesktop() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
    ~FakeDesktop() {
        stop();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    // Starts the stand-in and waits until it owns its names; without `portal` only the file manager.
    void start(bool portal) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        // A number neither end has, so the child's copy loses close-on-exec.
        const int target = std::max(ready[0], ready[1]) + 1;
        std::string prog = WEXA_FAKE_PORTAL, log_arg = log.string(), flag = "--no-portal",
                    fd = std::to_string(target);
        std::string ready_flag = "--ready", choose_flag = "--choose", choose_arg = choose.string();
        std::vector<char*> argv = {prog.data(), log_arg.data(),     ready_flag.data(),
                                   fd.data(),   choose_flag.data(), choose_arg.data()};
        if (!portal) argv.push_back(flag.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], target);
        const int rc = ::posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (rc != 0) ::close(ready[0]);
        ASSERT_EQ(rc, 0);
        pollfd p{ready[0], POLLIN, 0};
        char byte = 0;
        const bool owned = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ASSERT_TRUE(owned) << "the stand-in did not own its names";
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Every call the stand-in took, in order.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

  private:
    TempDir dir_;
    GTestDBus* bus_;
    pid_t pid_ = -1;

  public:
    const std::filesystem::path log = dir_.path / "calls.jsonl";
    const std::filesystem::path choose = dir_.path / "choose.json";  // the stand-in's answers
};

}  // namespace wexa_app_lib::testing
