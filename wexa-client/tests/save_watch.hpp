// File calls that see each save of the client state finish: the rename that puts a new state file in
// place, or the sync of a record appended to the journal.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "wexa-client/src/state/vault.hpp"

namespace wexa_client::testing {

class SaveWatch : public vault::FileOps {
  public:
    // Called as a save finishes; false fails that save with EIO.
    virtual bool finishing() { return true; }

    int rename(const char* from, const char* to) override {
        if (std::filesystem::path(to).filename() == vault::kFileName && !finishing()) return errno = EIO, -1;
        return FileOps::rename(from, to);
    }
    int fsync(int fd) override {
        if (is_journal(fd) && !finishing()) return errno = EIO, -1;
        return FileOps::fsync(fd);
    }
    // Called as a journal record is written, synced or not; false fails that write with EIO.
    virtual bool writing() { return true; }
    ssize_t write(int fd, const void* data, std::size_t size) override {
        if (is_journal(fd) && !writing()) return errno = EIO, -1;
        return FileOps::write(fd, data, size);
    }

  private:
    static bool is_journal(int fd) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) return false;
        return std::filesystem::path(std::string(target, static_cast<std::size_t>(n))).filename() ==
               vault::kJournalName;
    }
};

// Fails the saves that finish once `sent` holds: with it set to "a message went out since", a
// command's save after its send fails and the one before it does not.
class FailOnceSent : public SaveWatch {
  public:
    std::function<bool()> sent;
    bool finishing() override { return !sent || !sent(); }
};

// Fails only the first save that finishes once `sent` holds, as a save that failed once and works
// again: what the command does after its failure can still be saved and sent.
class FailFirstSent : public SaveWatch {
  public:
    std::function<bool()> sent;
    bool finishing() override {
        if (failed_ || !sent || !sent()) return true;
        failed_ = true;
        return false;
    }

  private:
    bool failed_ = false;
};

}  // namespace wexa_client::testing
