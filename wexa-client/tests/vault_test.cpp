/*
 * Tests the encrypted state file against real files in temporary directories. A save writes to a
 * temporary path and renames it over the state file, so the tests look at three things: the bytes
 * on disk, what load returns for them, and what is left when a save breaks off. Damage is made by
 * editing the file directly, failing system calls come from a FileOps subclass handed to the
 * vault, and crashes and competing processes are real forked children.
 */
#include "wexa-client/src/state/vault.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using wexa_base::Bytes;
using wexa_client::vault::FileOps;
using wexa_client::vault::Vault;

const Bytes kKey(32, 0x42);

// mkdtemp overwrites the X characters in place, so the template must be a writable string. The
// destructor deletes the whole tree, which is why forked children below leave through _exit: a
// normal return would remove the parent's directory.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "wexa-vault-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// A file that can't be opened reads as empty, so callers comparing sizes or contents fail there
// instead of at the open.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes in place, past the vault, to plant damaged or leftover files.
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A missing state file also counts as loaded here, because load treats it as success without a
// value.
std::string load_error(const Vault& v) {
    auto r = v.load();
    return r ? std::string("(loaded)") : r.error().to_string();
}

// A lone question mark stands for an error as well as for a missing file. It keeps both apart from
// a saved empty state, which gives no bytes, so no test may save "?" as its state.
Bytes load_bytes(const Vault& v) {
    auto r = v.load();
    if (!r || !*r) return Bytes{'?'};
    return Bytes((*r)->begin(), (*r)->end());
}

TEST(Vault, FileLayoutAndFreshNonces) {
    TempDir dir;
    Vault v(dir.path, kKey);
    for (std::size_t size : {0u, 1u, 5000u}) {
        Bytes plain(size, 0x61);
        ASSERT_TRUE(v.save(plain));
        Bytes first = read_file(v.path());
        // The fixed part is 48 bytes: 8 of magic, 24 of nonce at offsets 8 to 31, and 16 that
        // encryption adds. A state of 5000 bytes thus makes a file of 5048, and an empty one still
        // makes 48.
        ASSERT_EQ(first.size(), 48 + size);
        EXPECT_EQ(std::string(first.begin(), first.begin() + 8), "WEXAST01");
        EXPECT_EQ(load_bytes(v), plain);

        ASSERT_TRUE(v.save(plain));
        Bytes second = read_file(v.path());
        EXPECT_TRUE(std::equal(first.begin(), first.begin() + 8, second.begin()));
        // The same plaintext is saved twice under the same key, so the nonce has to differ;
        // repeating one would let two files be compared to learn about their contents.
        EXPECT_FALSE(std::equal(first.begin() + 8, first.begin() + 32, second.begin() + 8));
        EXPECT_NE(first, second);
        EXPECT_EQ(load_bytes(v), plain);
    }
}

// Opens and saves pass one big buffer between them: a plaintext still held keeps its bytes while the
// next save and open run, and every open gives what was saved last.
TEST(Vault, BufferPassedBetweenSavesAndOpens) {
    TempDir dir;
    Vault v(dir.path, kKey);
    // 6 << 20 is 6291456 bytes, against 100 for the small state, so a stale length or leftover
    // tail from the big one would show.
    const Bytes big(std::size_t{6} << 20, 0x61);
    const Bytes small(100, 0x62);
    ASSERT_TRUE(v.save(big));
    auto held = v.load();
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE(v.save(small));
    EXPECT_EQ(load_bytes(v), small);
    // Checked only after another save and another open have run, since either could have
    // overwritten a buffer that was still in use.
    EXPECT_EQ(Bytes((*held)->begin(), (*held)->end()), big);
    held = v.load();
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(Bytes((*held)->begin(), (*held)->end()), small);
    // Lets go of the held plaintext first, so the next big save runs with no reader left.
    held = {};
    ASSERT_TRUE(v.save(big));
    EXPECT_EQ(load_bytes(v), big);
    EXPECT_EQ(load_bytes(v), big);
}

TEST(Vault, RefusesDamagedShortAndForeignFiles) {
    TempDir dir;
    Vault v(dir.path, kKey);
    ASSERT_TRUE(v.save(wexa_base::to_bytes("hello state")));
    const Bytes good = read_file(v.path());
    const std::string not_vault = "storage: state file is not a WEXA vault";
    const std::string no_decrypt = "storage: state file does not decrypt with this device's key";

    Bytes short_file = wexa_base::to_bytes("WEXAST01");
    // One byte short of the smallest valid file, with the right magic, so the length alone
    // decides.
    short_file.resize(47, 0);
    Bytes bad_magic = good;
    bad_magic[7] = '2';
    // Long enough and with the right magic, this passes the first checks as if it held an empty
    // state. Decryption is what refuses it, hence the other message.
    Bytes empty_tagless(good.begin(), good.begin() + 48);
    struct Row {
        const char* name;
        Bytes content;
        std::string error;
    } rows[] = {{"47 bytes with magic", short_file, not_vault},
                {"empty file", {}, not_vault},
                {"other magic", bad_magic, not_vault},
                {"truncated to 48 bytes", empty_tagless, no_decrypt}};
    for (const auto& row : rows) {
        write_file(v.path(), row.content);
        EXPECT_EQ(load_error(v), row.error) << row.name;
    }
    // These are the first and last nonce bytes, the first byte after the nonce, and the end of the
    // file, which is offset 58 for this 11-byte state. A single flipped bit in any of them must
    // make the whole load fail. The magic is left out because damage there gives the other error.
    for (std::size_t offset : {std::size_t{8}, std::size_t{31}, std::size_t{32}, good.size() - 1}) {
        Bytes flipped = good;
        flipped[offset] ^= 0x01;
        write_file(v.path(), flipped);
        EXPECT_EQ(load_error(v), no_decrypt) << "offset " << offset;
    }
    write_file(v.path(), good);
    // The undamaged file is back in place, so only the different key can cause this error; the
    // line after it shows that the right key still opens the file.
    EXPECT_EQ(load_error(Vault(dir.path, Bytes(32, 0x43))), no_decrypt);
    EXPECT_EQ(load_bytes(v), wexa_base::to_bytes("hello state"));
}

TEST(Vault, MissingFileIsNoAccount) {
    TempDir dir;
    Vault v(dir.path, kKey);
    auto loaded = v.load();
    // No file is a success without a value, so a first start can be told from a state that exists
    // but can't be read.
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_FALSE(v.exists());
    EXPECT_TRUE(v.remove());

    // An empty state still makes a file, so exists() tells it from no state at all.
    ASSERT_TRUE(v.save({}));
    EXPECT_TRUE(v.exists());
    EXPECT_TRUE(v.remove());
    EXPECT_FALSE(v.exists());
}

TEST(Vault, OwnerOnlyModeAndNoDirectoryCreated) {
    TempDir dir;
    Vault v(dir.path, kKey);
    write_file(v.temp_path(), wexa_base::to_bytes("stale"));
    // The mode passed to open only applies when a file is created. With a leftover temporary file
    // at 0644, a save has to set the mode itself, or the state would end up readable by others.
    ASSERT_EQ(::chmod(v.temp_path().c_str(), 0644), 0);
    EXPECT_EQ(v.temp_path().filename(), "state.tmp");
    ASSERT_TRUE(v.save(wexa_base::to_bytes("x")));
    struct stat st {};
    ASSERT_EQ(::stat(v.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    Vault nowhere(dir.path / "missing", kKey);
    auto saved = nowhere.save(wexa_base::to_bytes("x"));
    ASSERT_FALSE(saved);
    // The text after the prefix is the system's message for ENOENT. A save reports the missing
    // directory and does not create it.
    EXPECT_EQ(saved.error().to_string(), "storage: No such file or directory");
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

// Fails the chosen call once with the chosen errno, and counts descriptors left open.
struct FailingOps : FileOps {
    // Stays set once chosen, so each call of that kind fails until the test changes it.
    enum class Call { none, open, fchmod, write, fsync, close, rename } fail = Call::none;
    int err = EIO;
    // Zero after a save means each successful open was matched by one close; a negative count
    // would mean a second close.
    int open_fds = 0;
    bool trickle = false;  // writes one byte at a time, interrupted before each
    bool interrupted = false;

    int open(const char* p, int f, mode_t m) override {
        // Sets errno and returns -1, the way the real call reports failure, so the vault takes its
        // normal error path.
        if (fail == Call::open) return errno = err, -1;
        int fd = FileOps::open(p, f, m);
        if (fd >= 0) ++open_fds;
        return fd;
    }
    int fchmod(int fd, mode_t m) override {
        return fail == Call::fchmod ? (errno = err, -1) : FileOps::fchmod(fd, m);
    }
    ssize_t write(int fd, const void* d, std::size_t n) override {
        if (fail == Call::write) return errno = err, -1;
        if (trickle) {
            // Flips on each call: the first is interrupted, the next writes one byte, and so on.
            // Each byte therefore costs two calls.
            interrupted = !interrupted;
            if (interrupted) return errno = EINTR, -1;
            return FileOps::write(fd, d, 1);
        }
        return FileOps::write(fd, d, n);
    }
    int fsync(int fd) override { return fail == Call::fsync ? (errno = err, -1) : FileOps::fsync(fd); }
    int close(int fd) override {
        --open_fds;
        // The descriptor is really closed before the failure is reported, as on Linux, where it is
        // gone even if close returns an error. The caller must not close it again.
        int r = FileOps::close(fd);
        return fail == Call::close ? (errno = err, -1) : r;
    }
    int rename(const char* a, const char* b) override {
        return fail == Call::rename ? (errno = err, -1) : FileOps::rename(a, b);
    }
};

TEST(Vault, FailedCallsKeepTheOldFile) {
    using Call = FailingOps::Call;
    struct Row {
        Call call;
        int err;
        std::string error;
    } rows[] = {{Call::open, EACCES, "storage: Permission denied"},
                {Call::fchmod, EPERM, "storage: Operation not permitted"},
                {Call::write, ENOSPC, "storage: No space left on device"},
                {Call::fsync, EIO, "storage: Input/output error"},
                {Call::close, EIO, "storage: Input/output error"},
                {Call::rename, EXDEV, "storage: Invalid cross-device link"}};
    for (const auto& row : rows) {
        TempDir dir;
        // The old state is saved through the real calls, so the chosen failure can only hit the
        // second save.
        ASSERT_TRUE(Vault(dir.path, kKey).save(wexa_base::to_bytes("old")));
        FailingOps ops;
        ops.fail = row.call;
        ops.err = row.err;
        Vault v(dir.path, kKey, &ops);
        auto saved = v.save(wexa_base::to_bytes("new"));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().to_string(), row.error);
        EXPECT_EQ(ops.open_fds, 0);
        // The old file survives each row because it is untouched until the rename, which is the
        // last step that can fail here.
        EXPECT_EQ(load_bytes(v), wexa_base::to_bytes("old"));
        // Even when only the rename failed, and the temporary file was already complete, it must
        // be removed.
        EXPECT_FALSE(fs::exists(v.temp_path())) << row.error;
    }
}

// One holder at a time: a second opener of the directory, here or in another process, is refused and
// the holder's files stay as they are; leftovers of an interrupted save go when the lock is taken and
// at removal.
TEST(Vault, DirectoryLockAndLeftovers) {
    TempDir dir;
    Vault first(dir.path, kKey);
    ASSERT_TRUE(first.save(wexa_base::to_bytes("state")));
    write_file(first.temp_path(), wexa_base::to_bytes("left by a killed save"));
    ASSERT_TRUE(first.lock());
    EXPECT_TRUE(first.locked());
    EXPECT_FALSE(fs::exists(first.temp_path()));
    const Bytes before = read_file(first.path());

    Vault second(dir.path, kKey);
    // A separate Vault object in the same process is refused too. Locks counted per process, as
    // fcntl record locks are, would let it through.
    auto refused = second.lock();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "storage: this data directory is in use by another WEXA process");
    EXPECT_FALSE(second.locked());
    // This process's own hold is none of another's; the probe takes nothing.
    EXPECT_FALSE(second.held_elsewhere());

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // A failed expectation in the child would not reach the parent, so the child packs its result
    // into the exit status. It sees the lock as held elsewhere, whereas the second vault in the
    // parent did not.
    if (pid == 0) {
        Vault other(dir.path, kKey);
        const bool elsewhere = other.held_elsewhere();
        auto r = other.lock();
        ::_exit(elsewhere && !r &&
                        r.error().to_string() ==
                            "storage: this data directory is in use by another WEXA process"
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(first.path()), before);

    // A copy shares the lock; removal gives it up.
    Vault copy = first;
    write_file(first.temp_path(), wexa_base::to_bytes("left"));
    // Removing through the copy also releases the lock for the original, which is why the second
    // vault can take it below while both still exist.
    ASSERT_TRUE(copy.remove());
    EXPECT_FALSE(fs::exists(first.path()));
    EXPECT_FALSE(fs::exists(first.temp_path()));
    EXPECT_FALSE(first.held_elsewhere());
    EXPECT_TRUE(second.lock());
}

TEST(Vault, ShortAndInterruptedWritesComplete) {
    TempDir dir;
    FailingOps ops;
    ops.trickle = true;
    Vault v(dir.path, kKey, &ops);
    // The state has 26 bytes, so the file has 74, and with every other call interrupted the save
    // needs 148 writes. An EINTR or a short count must lead to another attempt, not to an error or
    // a cut file.
    ASSERT_TRUE(v.save(wexa_base::to_bytes("written one byte at a time")));
    EXPECT_EQ(load_bytes(v), wexa_base::to_bytes("written one byte at a time"));
}

// A child saves two alternating states as fast as it can and is killed at random moments; the file must
// always open with one of them.
TEST(Vault, SurvivesKillDuringRepeatedSaves) {
    TempDir dir;
    // Different lengths and letters, so neither a mixture nor a cut file can pass for one of the
    // two.
    const Bytes a(3000, 'a');
    const Bytes b(5000, 'b');
    ASSERT_TRUE(Vault(dir.path, kKey).save(a));
    // The fixed seed repeats the same delays, from 0 to 2999 microseconds, though where in a save
    // the kill lands still depends on scheduling.
    std::mt19937 rng(12345);
    for (int round = 0; round < 12; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            Vault child(dir.path, kKey);
            for (unsigned i = 0;; ++i) {
                // Even passes save b and odd ones save a, so the first pass already replaces what
                // was there. The loop has no end of its own; status 3 marks a save that failed.
                if (!child.save(i % 2 ? a : b)) ::_exit(3);
                if (i == 0) (void)!::write(ready[1], "r", 1);
            }
        }
        ::close(ready[1]);
        char c = 0;
        // Waits until the child has finished one save, so the delay counts from a running loop and
        // not from process start. The parent has closed its own write end by now; if the child
        // dies early, read returns 0 and the assertion fails instead of hanging.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped by itself";
        // A new vault reads the file as the next start would, and an unreadable one comes back as
        // "?" and matches neither state. The next round's child then saves over whatever temporary
        // file the kill left behind.
        Bytes got = load_bytes(Vault(dir.path, kKey));
        EXPECT_TRUE(got == a || got == b) << "round " << round;
    }
}

}  // namespace
