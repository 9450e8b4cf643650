/*
 * Tests the journal that carries changes made since the last snapshot, mostly by writing real
 * files, altering their bytes and reading them again. A journal is bound to a key and to the
 * generation of its snapshot, and its records are numbered and appended at a known offset. Reading
 * tells apart a torn tail, which is cut and written over, damage further in, which is counted as
 * lost, and a foreign journal, which is an error. The later tests replay message changes onto
 * saved lists and kill a writing process at random moments to check that acknowledged writes
 * survive.
 */
#include "wexa-client/src/state/journal.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/state/vault.hpp"
#include "wexa-client/tests/kill_rounds.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wexa_client;
using journal::File;
using journal::MessageChanges;
using journal::MessageOp;
using wexa_base::Bytes;
using wexa_base::ByteView;

const Bytes kKey(32, 0x42);
// Two generations under one key, so a mismatch between them is caught by the generation and not by
// a failed decryption.
const Bytes kGenA(24, 0xa1);
const Bytes kGenB(24, 0xb2);
using Lists = std::map<std::string, std::vector<Message>>;

// Declare it before any File that uses it: locals are destroyed in reverse order, so the directory
// then goes last. mkdtemp fills in the X's in place, which is why the template is a writable
// string.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "wexa-journal-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// read sees all the bytes.
void spill(const fs::path& p, const std::string& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

// Where each record starts, record 0 first, and the end.
std::vector<std::size_t> bounds(const std::string& raw) {
    std::vector<std::size_t> at;
    std::size_t i = journal::kHeaderSize;
    // Meant for intact files. A length that points past the end stops the loop, and the file size
    // is added as the last bound, so n appended records give n + 2 entries: record 0, the n
    // records and the end.
    while (i + 4 <= raw.size()) {
        at.push_back(i);
        const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data()) + i;
        // A record is a four-byte big-endian length followed by that many bytes. The bytes 00 00
        // 01 00, for example, move on by 4 + 256.
        i += 4 + ((std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    }
    at.push_back(raw.size());
    return at;
}

std::vector<std::string> texts(const journal::Found& f) {
    std::vector<std::string> out;
    for (const auto& r : f.records) out.emplace_back(reinterpret_cast<const char*>(r.data()), r.size());
    return out;
}

// A journal of generation A holding "one", "two", "three".
File three(const fs::path& dir) {
    // prepare writes the new journal to its temporary file and install puts it in place. Appended
    // records are numbered from 1, and each append takes the end offset that the one before
    // returned, so a wrong size here would misplace every later record.
    File f(dir, kKey);
    EXPECT_TRUE(f.prepare(kGenA));
    EXPECT_TRUE(f.install());
    std::uint64_t size = fs::file_size(f.path());
    std::uint64_t seq = 1;
    for (std::string_view t : {"one", "two", "three"})
        size = f.append(kGenA, seq++, size, wexa_base::as_bytes(t)).value();
    return f;
}

TEST(Journal, AppendsReadBackInOrderAndTornTailIsCut) {
    TempDir dir;
    File f = three(dir.path);
    // Record 0 is not among the records returned, hence three texts and a next number of 4.
    auto found = f.read(kGenA).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(texts(*found), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(found->next_seq, 4u);
    EXPECT_EQ(found->size, fs::file_size(f.path()));
    EXPECT_FALSE(found->torn);
    EXPECT_EQ(fs::status(f.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // With no journal there, the read succeeds and holds nothing; it is not an error.
    EXPECT_FALSE(File(dir.path / "none", kKey).read(kGenA).value());

    const std::string raw = slurp(f.path());
    auto at = bounds(raw);
    ASSERT_EQ(at.size(), 5u);

    // A crash mid-append: the last record cut anywhere inside, or garbage after the last whole record.
    for (std::size_t keep : {at[3] + 1, at[3] + 4, at[3] + 20, at[4] - 1}) {
        // at[3] is where "three" starts. The four cuts leave part of its length, the length alone,
        // some of its content, and all but the last byte.
        spill(f.path(), raw.substr(0, keep));
        auto torn = f.read(kGenA).value();
        ASSERT_TRUE(torn) << keep;
        EXPECT_EQ(texts(*torn), (std::vector<std::string>{"one", "two"})) << keep;
        EXPECT_TRUE(torn->torn);
        EXPECT_EQ(torn->size, at[3]);
        EXPECT_EQ(torn->next_seq, 3u);
    }
    // The last record unreadable (written only in part before the crash) counts as torn too.
    std::string flipped = raw;
    // Offset 40 lies past the four length bytes, so the record keeps its extent and only its
    // content fails to verify.
    flipped[at[3] + 40] ^= 0x01;
    spill(f.path(), flipped);
    EXPECT_EQ(texts(*f.read(kGenA).value()), (std::vector<std::string>{"one", "two"}));
    // The next append goes where the torn record began.
    auto end = f.append(kGenA, 3, at[3], wexa_base::as_bytes("again"));
    // The torn record never used up its number, so 3 is given out again at the offset the read
    // reported.
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, fs::file_size(f.path()));
    EXPECT_EQ(texts(*f.read(kGenA).value()), (std::vector<std::string>{"one", "two", "again"}));
    // The length claims 256 bytes but only seven follow. cut takes the file back to the end of
    // "again".
    spill(f.path(), slurp(f.path()) + std::string("\0\0\1\0garbage", 11));
    ASSERT_TRUE(f.cut(*end));
    EXPECT_EQ(fs::file_size(f.path()), *end);
}

// What a crash can leave of a last record that was never synced (the cache trim writes one): cut short,
// zero-filled to its length or past it, or with a block of zeros inside. Each is torn, never damage.
TEST(Journal, CrashTailsAfterAnUnsyncedRecordAreTorn) {
    TempDir dir;
    File f = three(dir.path);
    const std::uint64_t whole = fs::file_size(f.path());
    // Long enough to span several 4096-byte blocks, so a whole block inside the record can be lost
    // while data on both sides of it survives.
    const std::string trim(10000, 't');
    ASSERT_TRUE(f.append(kGenA, 4, whole, wexa_base::as_bytes(trim), false));
    const std::string raw = slurp(f.path());
    const std::size_t start = static_cast<std::size_t>(whole);
    // Resizes a copy of the file to total bytes, padding with zeros, then overwrites n bytes from
    // the given offset with zeros.
    auto zeros = [&](std::size_t from, std::size_t n, std::size_t total) {
        std::string out = raw;
        out.resize(total, '\0');
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(from), n, '\0');
        return out;
    };
    // The first block boundary after the record starts: a start of 300 gives (0 + 1) * 4096 =
    // 4096. Zeroing from there leaves the record's length and first bytes in place.
    const std::size_t block = (start / 4096 + 1) * 4096;
    struct Tail {
        const char* what;
        std::string bytes;
    } tails[] = {
        {"cut", raw.substr(0, start + 6000)},
        {"zero-filled", zeros(start, raw.size() - start, raw.size())},
        {"zero-filled past its end", zeros(start, raw.size() - start, raw.size() + 8192)},
        {"length only", zeros(start + 4, raw.size() - start - 4, raw.size())},
        {"zero block", zeros(block, 4096, raw.size())},
        {"zero block at its end", zeros(block + 4096, raw.size() - block - 4096, block + 3 * 4096)},
    };
    // Every tail must give the same answer: three records, nothing lost, and a size equal to the
    // offset where the unsynced record began, which is where cut and the next append go.
    for (const auto& t : tails) {
        spill(f.path(), t.bytes);
        auto found = f.read(kGenA).value();
        ASSERT_TRUE(found) << t.what;
        EXPECT_EQ(texts(*found), (std::vector<std::string>{"one", "two", "three"})) << t.what;
        EXPECT_TRUE(found->torn) << t.what;
        EXPECT_EQ(found->lost, 0u) << t.what;
        EXPECT_EQ(found->size, whole) << t.what;
        EXPECT_EQ(found->next_seq, 4u) << t.what;
    }
    // Written again where it began, it reads back.
    ASSERT_TRUE(f.cut(whole));
    // The same number and offset are used again; without the cut, leftovers of the longer tails
    // would remain after the new record.
    ASSERT_TRUE(f.append(kGenA, 4, whole, wexa_base::as_bytes(trim)));
    EXPECT_EQ(f.read(kGenA).value()->records.size(), 4u);
}

// Damage before the last record, or records out of place: the records before it are read, and it and
// those after it are counted as lost saves. Another key or another snapshot's journal: an error. The
// file is left as it is either way.
TEST(Journal, DamagedMovedAndForeignJournals) {
    TempDir dir;
    File f = three(dir.path);
    const std::string raw = slurp(f.path());
    const auto at = bounds(raw);
    std::string flipped = raw;
    flipped[at[1] + 40] ^= 0x01;
    std::string flipped_late = raw;
    flipped_late[at[2] + 40] ^= 0x01;
    // Both records are intact and under the right key, so only their order can give them away.
    // "two" stands where number 1 is due, and all three count as lost.
    std::string swapped = raw.substr(0, at[1]) + raw.substr(at[2], at[3] - at[2]) +
                          raw.substr(at[1], at[2] - at[1]) + raw.substr(at[3]);
    // With "one" gone, "two" comes where number 1 is due. Only the two records still in the file
    // can be counted, so lost is 2 and not 3.
    std::string dropped = raw.substr(0, at[1]) + raw.substr(at[2]);
    TempDir other;
    File theirs(other.path, kKey);
    ASSERT_TRUE(theirs.prepare(kGenB));
    ASSERT_TRUE(theirs.install());
    ASSERT_TRUE(theirs.append(kGenB, 1, fs::file_size(theirs.path()), wexa_base::as_bytes("theirs")));
    // Puts the other journal's record, from its first appended one to its end, in front of
    // "three". It shares the key but not the generation, so reading stops there and counts it and
    // "three" as lost.
    std::string spliced = raw.substr(0, at[3]) +
                          slurp(theirs.path()).substr(bounds(slurp(theirs.path()))[1]) + raw.substr(at[3]);
    // Here the length is wiped along with the content, and the records behind it must still be
    // counted.
    std::string zeroed = raw;
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(at[1]),
              zeroed.begin() + static_cast<std::ptrdiff_t>(at[2]), '\0');
    struct Kept {
        const char* what;
        std::string bytes;
        std::vector<std::string> texts;
        std::uint64_t lost;
        std::uint64_t size;
    } kept[] = {
        {"bit flipped", flipped, {}, 3, at[1]},
        {"bit flipped in the middle", flipped_late, {"one"}, 2, at[2]},
        {"records swapped", swapped, {}, 3, at[1]},
        {"record left out", dropped, {}, 2, at[1]},
        {"record from another journal", spliced, {"one", "two"}, 2, at[3]},
        {"record zeroed", zeroed, {}, 3, at[1]},
    };
    // With "two" flipped, for example, the read gives "one", lost 2, size at[2] and next number 2.
    // torn stays false, since that flag is for a tail a crash can explain, and cutting there would
    // discard saves.
    for (const auto& c : kept) {
        spill(f.path(), c.bytes);
        auto r = f.read(kGenA);
        ASSERT_TRUE(r && *r) << c.what;
        EXPECT_EQ(texts(**r), c.texts) << c.what;
        EXPECT_EQ((*r)->lost, c.lost) << c.what;
        EXPECT_FALSE((*r)->torn) << c.what;
        EXPECT_EQ((*r)->size, c.size) << c.what;
        EXPECT_EQ((*r)->next_seq, c.texts.size() + 1) << c.what;
        EXPECT_EQ(slurp(f.path()), c.bytes) << c.what;
    }
    // These fail as a whole instead of giving a shorter list: with the wrong key or generation, no
    // record can be taken as belonging to this state.
    struct Case {
        const char* what;
        std::string bytes;
        Bytes key;
        std::string error;
    } cases[] = {
        {"another data directory", slurp(theirs.path()), kKey,
         "storage: journal belongs to another state file"},
        {"another key", raw, Bytes(32, 0x11), "storage: journal does not decrypt with this device's key"},
        {"not a journal", "WEXAJR0", kKey, "storage: journal is not a WEXA journal"},
        {"header damaged", raw.substr(0, 8) + std::string(24, 'x') + raw.substr(32), kKey,
         "storage: journal does not decrypt with this device's key"},
    };
    for (const auto& c : cases) {
        spill(f.path(), c.bytes);
        // A fresh File takes the row's key over the same path, so the key can vary independently
        // of the bytes.
        auto r = File(dir.path, c.key).read(kGenA);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().to_string(), c.error) << c.what;
        EXPECT_EQ(slurp(f.path()), c.bytes) << c.what;
    }
}

// A journal written against an older snapshot is never replayed onto a newer one; only the new journal
// a compaction left in its temporary file (renamed snapshot, journal not yet) is taken up.
TEST(Journal, OlderSnapshotsJournalIsNotReplayed) {
    TempDir dir;
    File f = three(dir.path);
    const std::string old_journal = slurp(f.path());
    auto stale = f.read(kGenB);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().to_string(), "storage: journal belongs to another state file");

    // prepare leaves the installed journal alone. A read for generation B passes over it and finds
    // the match in the temporary file, as after a kill between saving the snapshot and install.
    ASSERT_TRUE(f.prepare(kGenB));
    auto resumed = f.read(kGenB).value();
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(resumed->from_temp);
    EXPECT_TRUE(resumed->records.empty());
    EXPECT_EQ(slurp(f.path()), old_journal);
    // Not for the generation it was made for: still refused.
    EXPECT_FALSE(File(dir.path, kKey).read(Bytes(24, 0xcc)));
    // adopt finishes the interrupted install: the temporary file is gone, and the same journal is
    // now read from its usual path, still empty with 1 as its next number.
    ASSERT_TRUE(f.adopt());
    auto now = f.read(kGenB).value();
    ASSERT_TRUE(now);
    EXPECT_FALSE(now->from_temp);
    EXPECT_EQ(now->next_seq, 1u);
    EXPECT_FALSE(fs::exists(f.temp_path()));
}

Message msg(std::string id, std::string body = "") {
    Message m;
    m.id = std::move(id);
    m.body = std::move(body);
    return m;
}

// Noted changes written as records and applied to the lists as last saved give the lists as they are,
// whether the changes were noted one by one or caught by a list's length.
TEST(Journal, MessageChangesReplayToTheSameLists) {
    struct Case {
        const char* what;
        std::function<void(Lists&, MessageChanges&)> change;
        // How many ops write must emit. It catches a fallback to rewriting whole lists, which
        // would still replay to the right result.
        std::size_t ops;
    } cases[] = {
        {"appends",
         [](Lists& l, MessageChanges& c) {
             for (auto id : {"a3", "a4"}) {
                 l["a"].push_back(msg(id));
                 c.appended("a", l["a"].back());
             }
             l["n"].push_back(msg("n1"));
             c.appended("n", l["n"].back());
         },
         3},
        {"updates and removals by position and id",
         [](Lists& l, MessageChanges& c) {
             // Positions are those at the time of the note, so replay must keep the order: put at
             // 1, delete at 0, then add. erased is called before the vector changes, while the id
             // can still be read. "b" ends up empty but present, and the replayed lists must have
             // it too.
             l["a"][1].body = "edited";
             c.replaced("a", 1, l["a"][1]);
             c.erased("a", 0, l["a"][0].id);
             l["a"].erase(l["a"].begin());
             l["a"].push_back(msg("a3"));
             c.appended("a", l["a"].back());
             c.erased("b", 0, l["b"][0].id);
             l["b"].erase(l["b"].begin());
         },
         4},
        {"a list changed without notes is written whole",
         [](Lists& l, MessageChanges&) { l["a"].push_back(msg("untracked")); }, 1},
        {"a list dropped and a new one never noted",
         [](Lists& l, MessageChanges&) {
             l.erase("b");
             // operator[] inserts an empty list under "e". It has no messages to note, yet the
             // replay must create it for the maps to compare equal.
             l["e"];
         },
         2},
        {"a list marked whole carries no other changes",
         [](Lists& l, MessageChanges& c) {
             l["a"].push_back(msg("a3"));
             c.appended("a", l["a"].back());
             // Reversing keeps the length, so comparing lengths would miss it; any reordering has
             // to be marked with whole. The mark also replaces the append noted before it, leaving
             // one op.
             std::reverse(l["a"].begin(), l["a"].end());
             c.whole("a");
         },
         1},
    };
    for (const auto& c : cases) {
        Lists lists{{"a", {msg("a1"), msg("a2")}}, {"b", {msg("b1")}}};
        const Lists before = lists;
        MessageChanges changes;
        // Sets the baseline that later notes and lengths are compared with. It has to be called
        // again after each save, as below, or the same changes would be written twice.
        changes.saved(lists);
        EXPECT_TRUE(changes.empty());
        c.change(lists, changes);
        wexa_base::json::Writer w;
        changes.write(w, lists);
        auto ops = wexa_base::json::read<std::vector<MessageOp>>(w.take());
        ASSERT_TRUE(ops) << c.what << ": " << ops.error();
        EXPECT_EQ(ops->size(), c.ops) << c.what;
        // Replay starts from the lists as last saved, as an open would after loading the snapshot,
        // and goes through JSON so that the written form is tested too.
        Lists replayed = before;
        ASSERT_TRUE(journal::apply(*ops, replayed)) << c.what;
        EXPECT_EQ(replayed, lists) << c.what;
        changes.saved(lists);
        wexa_base::json::Writer none;
        changes.write(none, lists);
        EXPECT_EQ(none.take(), "[]") << c.what;
    }
    // A change that does not fit the list is damage.
    Lists lists{{"a", {msg("a1")}}};
    // In turn: an id that differs from the message at that position, a position past the end, an
    // unknown conversation, an add without a message, and an unknown kind.
    for (auto op : {MessageOp{"a", "put", 0, "other", {msg("x")}}, MessageOp{"a", "del", 3, "a1", {}},
                    MessageOp{"z", "del", 0, "a1", {}}, MessageOp{"a", "add", 0, "", {}},
                    MessageOp{"a", "what", 0, "", {}}}) {
        auto r = journal::apply({op}, lists);
        ASSERT_FALSE(r) << op.k;
        EXPECT_EQ(r.error().to_string(),
                  "storage: journal: change " + op.k + " does not fit conversation " + op.c);
    }
}

// The state as snapshot plus journal: numbers 0..n-1, one record each, the snapshot rewritten (with a
// new journal) every few records.
struct Numbers {
    vault::Vault snapshot;
    File file;
    Bytes generation;
    // seq and size are the number and offset for the next append; count is how many numbers are
    // stored in snapshot and journal together.
    std::uint64_t seq = 1, size = 0, count = 0;

    explicit Numbers(const fs::path& dir) : snapshot(dir, kKey), file(dir, kKey) {}

    Status compact() {
        std::string all;
        for (std::uint64_t i = 0; i < count; ++i) all += std::to_string(i) + "\n";
        vault::Image image;
        image.bytes.append(all);
        image.bytes.append(vault::kTagSize, '\0');
        Bytes made;
        // save hands over the new snapshot's nonce, which becomes the generation of the journal
        // prepared in the callback. If a kill comes after the snapshot is replaced but before
        // install, the old journal no longer matches and the prepared one is found in the
        // temporary file.
        WEXA_TRY_VOID(snapshot.save(image, [&](ByteView nonce) {
            made.assign(nonce.begin(), nonce.end());
            return file.prepare(nonce);
        }));
        WEXA_TRY_VOID(file.install());
        generation = made;
        seq = 1;
        size = fs::file_size(file.path());
        return {};
    }
    Status add() {
        // Seven appends fill a journal. The eighth add raises count first, so its number goes into
        // the snapshot: after 0 to 6 are appended, compact writes 0 to 7 and the new journal
        // starts empty.
        if (seq > 7) {
            ++count;
            return compact();
        }
        const std::string n = std::to_string(count) + "\n";
        // The end offset returned becomes the place of the next record. seq and count move only
        // once the append has succeeded, so a failure leaves them at the last stored number.
        WEXA_TRY(size, file.append(generation, seq, size, wexa_base::as_bytes(n)));
        ++seq;
        ++count;
        return {};
    }
    // The numbers an open finds, in order.
    Result<std::vector<std::uint64_t>> open() {
        // The snapshot's numbers come first, then the journal's, read with the nonce of the
        // snapshot just loaded. This only reads: generation, seq and size stay unset, so a caller
        // must compact before it adds.
        WEXA_TRY(auto plain, snapshot.load());
        std::string text(plain->begin(), plain->end());
        WEXA_TRY(auto found, file.read(plain->nonce()));
        if (found)
            for (const auto& r : found->records)
                text.append(reinterpret_cast<const char*>(r.data()), r.size());
        std::vector<std::uint64_t> out;
        std::size_t at = 0;
        for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(std::stoull(text.substr(at, nl - at)));
        return out;
    }
};

// SIGKILL at random moments of appends and compactions: every open finds the numbers in order and at
// least every one whose write had returned.
TEST(Journal, SurvivesKillsDuringAppendsAndCompactions) {
    TempDir dir;
    // Leaves an empty snapshot and journal, so the first child has something to open.
    ASSERT_TRUE(Numbers(dir.path).compact());
    std::mt19937 rng(2024);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const auto acked = wexa_client::testing::run_until_killed<std::uint64_t>(
            [&](int ack) {
                // Numbers carry over from round to round, so each child picks up the count it
                // finds and compacts before adding. The separate exit codes tell which step
                // failed, and _exit skips the exit handlers and destructors of the process.
                Numbers child(dir.path);
                auto had = child.open();
                if (!had) ::_exit(3);
                child.count = had->size();
                if (!child.compact()) ::_exit(4);
                for (;;) {
                    if (!child.add()) ::_exit(5);
                    // Reported only after add has returned, so each acknowledged number must
                    // survive the kill.
                    const std::uint64_t done = child.count;
                    if (::write(ack, &done, sizeof done) != sizeof done) ::_exit(6);
                }
            },
            std::chrono::microseconds(rng() % 4000));
        Numbers reader(dir.path);
        auto numbers = reader.open();
        ASSERT_TRUE(numbers) << "round " << round << ": " << numbers.error().to_string();
        // Not an equality: a kill between add and the report leaves a stored number that was never
        // acknowledged.
        ASSERT_GE(numbers->size(), acked) << "round " << round;
        // Each value must equal its index, which rules out gaps and also repeats, such as an old
        // journal replayed onto a snapshot that already holds its numbers.
        for (std::size_t i = 0; i < numbers->size(); ++i) ASSERT_EQ((*numbers)[i], i) << "round " << round;
        // What the open leaves for the next writer: the torn record cut, the new journal taken up.
        auto found = reader.file.read(reader.snapshot.load().value()->nonce()).value();
        if (found && found->from_temp) {
            ASSERT_TRUE(reader.file.adopt());
        }
        if (found && found->torn) {
            ASSERT_TRUE(reader.file.cut(found->size));
        }
    }
}

}  // namespace
