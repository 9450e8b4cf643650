// A writer killed at a random moment: `work(fd)` runs in a child process and writes an Ack to `fd` after
// every step it finished; the child is killed with SIGKILL `delay` after its first Ack (or, given `ready`,
// after the first Ack that `ready` takes, waited for up to 30 s), and the last Ack it wrote is returned. An
// exit of the child on its own (its code says why) fails the test.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace wexa_client::testing {

template <class Ack, class Work>
Ack run_until_killed(Work&& work, std::chrono::microseconds delay,
                     const std::function<bool(const Ack&)>& ready = {}) {
    int acks[2];
    if (::pipe(acks) != 0) {
        ADD_FAILURE() << "pipe";
        return Ack{};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(acks[0]);
        work(acks[1]);
        ::_exit(2);
    }
    ::close(acks[1]);
    Ack ack{}, last{};
    EXPECT_EQ(::read(acks[0], &ack, sizeof ack), static_cast<ssize_t>(sizeof ack)) << "no first step";
    if (ready) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool got = ready(ack);
        while (!got && std::chrono::steady_clock::now() < limit) {
            pollfd p{acks[0], POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            if (::read(acks[0], &ack, sizeof ack) != static_cast<ssize_t>(sizeof ack)) break;
            got = ready(ack);
        }
        EXPECT_TRUE(got) << "the step waited for did not come";
    }
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "child stopped by itself: " << WEXITSTATUS(status);
    do last = ack;
    while (::read(acks[0], &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack));
    ::close(acks[0]);
    return last;
}

}  // namespace wexa_client::testing
