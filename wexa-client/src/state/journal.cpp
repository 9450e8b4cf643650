/*
 * Turns the changes of one save into a sealed, numbered record at the end of a file, and reads
 * such files back after a crash. MessageChanges and LaterChanges compare the current data with
 * what was last saved; saved() moves that baseline forward, so it belongs after a write has
 * succeeded. File seals and opens records, and its callers carry the position between calls: the
 * next sequence number and the end of the last whole record, as read() reports them and append()
 * extends them. A compaction runs prepare(), the snapshot's rename and install(), in that order,
 * because read() can recover from a stop between the last two.
 */
#include "wexa-client/src/state/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "wexa-base/src/json.hpp"
#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-crypto/src/wipe.hpp"

namespace wexa_client::journal {

namespace {

namespace fs = std::filesystem;
using wexa_base::ByteView;
using wexa_crypto::SecretBuffer;
using Lists = std::map<std::string, std::vector<Message>>;

// Together with the 8-byte sequence number these two sizes make up kRecordOverhead (8 + 24 + 16 =
// 48). The offsets in frame() and open_record() rest on that sum, so a change to one must be made
// to all.
constexpr std::size_t kNonceSize = 24;
constexpr std::size_t kTagSize = 16;

Error storage(std::string text) {
    return Error::Storage{std::move(text)};
}
Error io_error(int err) {
    return storage(std::generic_category().message(err));
}

// Only the low `bytes` bytes of v are kept, so the caller must know that v fits. With 4 bytes, 48
// becomes 00 00 00 30, which get_be() turns back into 48.
void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint64_t get_be(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Sealing and opening must build exactly the same bytes here, or the tag check fails. The sequence
// number has a fixed width of 8 bytes, so it always takes up the last 8 bytes of the result.
std::string associated(ByteView generation, std::uint64_t seq) {
    std::string ad(kAssociatedData);
    ad.append(reinterpret_cast<const char*>(generation.data()), generation.size());
    put_be(ad, seq, 8);
    return ad;
}

// One record, length first, sealed in the buffer it is built in.
Result<std::string> frame(ByteView key, ByteView generation, std::uint64_t seq, ByteView plaintext) {
    // The length field counts everything after itself. An empty plaintext gives a body of 48 and a
    // record of 52 bytes; 100 bytes of plaintext give 148 and 152.
    const std::size_t body = kRecordOverhead + plaintext.size();
    if (body > kMaxRecord) return wexa_base::fail(storage("journal record too large"));
    std::string out;
    // The full size is reserved up front so that the string does not reallocate while it holds
    // plaintext, which would leave a copy behind in freed memory.
    out.reserve(4 + body);
    put_be(out, body, 4);
    put_be(out, seq, 8);
    out.append(kNonceSize, '\0');
    out.append(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    out.append(kTagSize, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    // The nonce starts at 12, after the 4-byte length and the 8-byte sequence number; the
    // plaintext starts at 36 and the tag follows it. The pointers into the string hold only
    // because nothing is appended after this point.
    std::span<std::uint8_t> nonce(bytes + 12, kNonceSize);
    wexa_crypto::random_bytes(nonce);
    const std::string ad = associated(generation, seq);
    auto sealed = wexa_crypto::xchacha20poly1305::seal_in_place(
        key, nonce, wexa_base::as_bytes(ad), std::span(bytes + 12 + kNonceSize, plaintext.size()),
        std::span<std::uint8_t, kTagSize>(bytes + 12 + kNonceSize + plaintext.size(), kTagSize));
    if (!sealed) {
        // On failure the buffer may still hold the plaintext, so it is wiped before the string
        // frees it.
        wexa_crypto::wipe({bytes, out.size()});
        return wexa_base::fail(storage("encrypt"));
    }
    return out;
}

// The whole file, capped; nothing when it does not exist.
Result<std::optional<std::string>> slurp(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return wexa_base::fail(io_error(errno));
    }
    std::string raw;
    struct stat info {};
    // The size is only a hint to spare regrowth. The loop reads to the end of the file whatever
    // fstat says, and a failed fstat is no error.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) raw.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first, since close() may overwrite it.
            int err = errno;
            ::close(fd);
            return wexa_base::fail(io_error(err));
        }
        if (n == 0) break;
        raw.append(chunk, static_cast<std::size_t>(n));
        // Checked after each chunk, so a file that grows while it is read is stopped too, at most
        // one chunk past the cap.
        if (raw.size() > 2 * kMaxRecord) {
            ::close(fd);
            return wexa_base::fail(storage("journal too large"));
        }
    }
    ::close(fd);
    return std::optional<std::string>(std::move(raw));
}

// `torn` means that the bytes end before the record does; `damaged` means that they are there but
// are not the expected record. A zero-filled tail has a length of 0 and so comes out as `damaged`,
// which is why read() does not decide by this value alone.
enum class Opened { ok, torn, damaged };

// Opens the record at `at` into `plain`, leaving `raw` as it is; `torn` when it runs past the end.
Opened open_record(ByteView key, ByteView generation, std::uint64_t seq, ByteView raw, std::size_t at,
                   std::size_t& next, SecretBuffer& plain) {
    // `at` must not be past the end of `raw`, or this subtraction wraps. The checks subtract from
    // the size rather than add to `at`, so a huge length read from the file cannot overflow them.
    // `next` and `plain` are set only on `ok`.
    if (raw.size() - at < 4) return Opened::torn;
    const std::uint8_t* bytes = raw.data() + at;
    const std::uint64_t body = get_be(bytes, 4);
    if (body > raw.size() - at - 4) return Opened::torn;
    // Without this lower bound the subtraction for `size` below would wrap around for a length
    // under 48.
    if (body < kRecordOverhead) return Opened::damaged;
    if (get_be(bytes + 4, 8) != seq) return Opened::damaged;
    const std::size_t size = body - kRecordOverhead;
    const std::string ad = associated(generation, seq);
    const std::uint8_t* data = bytes + 12 + kNonceSize;
    // Decryption happens in place, so it works on a copy: next_opening() may try the same bytes
    // again from another offset.
    SecretBuffer out(ByteView(data, size));
    auto opened = wexa_crypto::xchacha20poly1305::open_in_place(
        key, ByteView(bytes + 12, kNonceSize), wexa_base::as_bytes(ad), std::span(out.data(), size),
        std::span<const std::uint8_t, kTagSize>(data + size, kTagSize));
    if (!opened) return Opened::damaged;
    plain = std::move(out);
    next = at + 4 + body;
    return Opened::ok;
}

// The first record from `from` on that opens under its own sequence number (`seq` or later), wherever
// it starts: what a crash mid-append cannot leave after the record it cut.
std::optional<std::size_t> next_opening(ByteView key, ByteView generation, std::uint64_t seq, ByteView raw,
                                        std::size_t from) {
    // A record takes at least 52 bytes, so the file's size bounds how far the numbers can have
    // run. With 520 bytes and seq 3, numbers above 13 are ruled out. This and the length check
    // reject most offsets without the cost of a decryption.
    const std::uint64_t most = seq + raw.size() / (4 + kRecordOverhead);
    for (std::size_t o = from; o + 4 + kRecordOverhead <= raw.size(); ++o) {
        const std::uint64_t body = get_be(raw.data() + o, 4);
        if (body < kRecordOverhead || body > raw.size() - o - 4) continue;
        const std::uint64_t s = get_be(raw.data() + o + 4, 8);
        if (s < seq || s > most) continue;
        std::size_t next = 0;
        SecretBuffer plain;
        if (open_record(key, generation, s, raw, o, next, plain) == Opened::ok) return o;
    }
    return std::nullopt;
}

// The header's generation, checked against `generation`, and record 0; the offset after record 0.
Result<bool> check_start(ByteView key, ByteView generation, const std::string& raw, std::size_t& at) {
    if (raw.size() < kHeaderSize || std::string_view(raw).substr(0, kMagic.size()) != kMagic)
        return wexa_base::fail(storage("journal is not a WEXA journal"));
    const ByteView found(reinterpret_cast<const std::uint8_t*>(raw.data()) + kMagic.size(), kGenerationSize);
    SecretBuffer plain;
    std::size_t next = 0;
    // Record 0 came with the file, whole, so it must open.
    if (open_record(key, found, 0, wexa_base::as_bytes(raw), kHeaderSize, next, plain) != Opened::ok ||
        !plain.empty())
        return wexa_base::fail(storage("journal does not decrypt with this device's key"));
    at = next;
    return std::equal(found.begin(), found.end(), generation.begin(), generation.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Message changes

void MessageChanges::appended(std::string_view conversation, const Message& m) {
    ops_.push_back(MessageOp{std::string(conversation), "add", 0, {}, {m}});
}

// The index is the position at the moment of the change, so the order of the notes matters: after
// erasing index 0, index 0 names the message that was at 1. The id noted is the new message's own,
// and apply() compares it with the one in place, so a replacement must keep its id.
void MessageChanges::replaced(std::string_view conversation, std::size_t index, const Message& m) {
    ops_.push_back(MessageOp{std::string(conversation), "put", index, m.id, {m}});
}

void MessageChanges::erased(std::string_view conversation, std::size_t index, std::string_view id) {
    ops_.push_back(MessageOp{std::string(conversation), "del", index, std::string(id), {}});
}

void MessageChanges::whole(std::string_view conversation) {
    whole_.emplace(conversation);
}

// Emits the noted changes, except for conversations whose notes do not add up to the current
// length; those are written whole. The notes are left as they are, so the same changes can be
// written again until saved() clears them.
void MessageChanges::write(wexa_base::json::Writer& w, const Lists& lists) const {
    namespace json = wexa_base::json;
    std::map<std::string, std::int64_t> delta;
    // A "put" adds 0 but still creates an entry, so `delta` holds every conversation that has a
    // note.
    for (const auto& op : ops_) delta[op.c] += op.k == "add" ? 1 : op.k == "del" ? -1 : 0;
    std::set<std::string> rewrite = whole_;
    // Both in key order: one walk beside the other, no lookup per list.
    auto known = lengths_.begin();
    for (const auto& [conv, list] : lists) {
        for (; known != lengths_.end() && known->first < conv; ++known) rewrite.insert(known->first);
        const bool was = known != lengths_.end() && known->first == conv;
        auto d = delta.find(conv);
        // A new list without notes is written whole even when it is empty; by length alone, 0
        // expected and 0 found would pass and the conversation would be missing from the record.
        if (!was && d == delta.end()) {
            rewrite.insert(conv);
            continue;
        }
        const std::int64_t expected =
            static_cast<std::int64_t>(was ? known->second : 0) + (d == delta.end() ? 0 : d->second);
        // With 5 messages saved, two added and one erased, 6 are expected; finding 7 means a
        // change was not noted, and the list is written whole. Only the length is compared, so a
        // change that keeps it must be noted through replaced() or whole().
        if (expected != static_cast<std::int64_t>(list.size())) rewrite.insert(conv);
        if (was) ++known;
    }
    for (; known != lengths_.end(); ++known) rewrite.insert(known->first);

    w.begin_array();
    for (const auto& conv : rewrite) {
        w.begin_object();
        w.key("c");
        w.string(conv);
        auto list = lists.find(conv);
        w.key("k");
        // Names that were saved but are no longer in `lists` come out as "drop", with no messages.
        w.string(list == lists.end() ? "drop" : "set");
        if (list != lists.end()) {
            w.key("m");
            json::Codec<std::vector<Message>>::write(w, list->second);
        }
        w.end_object();
    }
    // A list written whole already contains its noted changes; writing them as well would make
    // replay add the same message twice.
    for (const auto& op : ops_)
        if (!rewrite.contains(op.c)) json::Codec<MessageOp>::write(w, op);
    w.end_array();
}

void MessageChanges::saved(const Lists& lists) {
    ops_.clear();
    whole_.clear();
    // Brought up to the lists in place: in a save after one message, nothing is allocated.
    auto known = lengths_.begin();
    for (const auto& [conv, list] : lists) {
        while (known != lengths_.end() && known->first < conv) known = lengths_.erase(known);
        if (known != lengths_.end() && known->first == conv) {
            known->second = list.size();
            ++known;
        } else {
            lengths_.emplace_hint(known, conv, list.size());
        }
    }
    lengths_.erase(known, lengths_.end());
}

// Works directly on `lists`: when a change does not fit, those before it have already been
// applied, so after an error the lists are neither the old state nor the new one.
Status apply(const std::vector<MessageOp>& ops, Lists& lists) {
    auto misfit = [](const MessageOp& op) {
        return wexa_base::fail(storage("journal: change " + op.k + " does not fit conversation " + op.c));
    };
    for (const auto& op : ops) {
        if (op.k == "set") {
            lists[op.c] = op.m;
        } else if (op.k == "drop") {
            lists.erase(op.c);
        } else if (op.k == "add") {
            if (op.m.size() != 1) return misfit(op);
            // The index operator creates the list when this is the conversation's first message.
            lists[op.c].push_back(op.m.front());
        } else if (op.k == "put" || op.k == "del") {
            auto list = lists.find(op.c);
            // Position and id must both agree. From a, b, c, a "del" of index 1 with id b leaves
            // a, c; a following "put" at index 1 must then name c.
            if (list == lists.end() || op.i >= list->second.size() || list->second[op.i].id != op.id)
                return misfit(op);
            auto at = list->second.begin() + static_cast<std::ptrdiff_t>(op.i);
            if (op.k == "del") {
                list->second.erase(at);
            } else {
                if (op.m.size() != 1) return misfit(op);
                *at = op.m.front();
            }
        } else {
            return misfit(op);
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Later changes

namespace {

// Both maps are in id order, so one walk finds what was written, replaced and removed.
template <class R>
void differ(const std::map<std::string, R>& disk, const std::map<std::string, R>& now,
            std::map<std::string, R>& put, std::vector<std::string>& gone) {
    // With a, b, c on disk and a changed b, the same c and a new d now, `gone` gets a, and `put`
    // gets b and d. An id never lands in both. Keys arrive in ascending order, which makes the end
    // of `put` the right hint each time.
    auto d = disk.begin();
    for (auto n = now.begin(); n != now.end(); ++n) {
        for (; d != disk.end() && d->first < n->first; ++d) gone.push_back(d->first);
        if (d != disk.end() && d->first == n->first) {
            if (!(d->second == n->second)) put.emplace_hint(put.end(), *n);
            ++d;
        } else {
            put.emplace_hint(put.end(), *n);
        }
    }
    for (; d != disk.end(); ++d) gone.push_back(d->first);
}

template <class R>
void apply_to(std::map<std::string, R>& map, std::map<std::string, R>& put,
              const std::vector<std::string>& gone) {
    for (const auto& id : gone) map.erase(id);
    while (!put.empty()) {
        // Taking the node out lets both key and value be moved, as a key still inside a map is
        // const. `put` is empty afterwards.
        auto node = put.extract(put.begin());
        map.insert_or_assign(std::move(node.key()), std::move(node.mapped()));
    }
}

}  // namespace

LaterOps LaterChanges::find(const later::LaterState& now) const {
    LaterOps ops;
    differ(disk_.reminders, now.reminders, ops.reminders, ops.reminders_gone);
    differ(disk_.scheduled, now.scheduled, ops.scheduled, ops.scheduled_gone);
    return ops;
}

// Brings the saved copy up to date with just the changes, without copying the whole state. This is
// right only for ops that find() made against the present copy.
void LaterChanges::saved(LaterOps&& ops) {
    apply(std::move(ops), disk_);
}

void LaterChanges::saved(const later::LaterState& now) {
    disk_ = now;
}

void apply(LaterOps&& ops, later::LaterState& state) {
    apply_to(state.reminders, ops.reminders, ops.reminders_gone);
    apply_to(state.scheduled, ops.scheduled, ops.scheduled_gone);
}

// ---------------------------------------------------------------------------------------------
// The file

File::File(const fs::path& dir, ByteView key, vault::FileOps* ops)
    : path_(dir / vault::kJournalName), temp_(dir / vault::kJournalTemp), key_(key), ops_(ops) {}

Result<std::optional<Found>> File::read(ByteView generation) const {
    WEXA_TRY(auto raw, slurp(path_));
    if (!raw) return std::optional<Found>{};
    struct Wipe {
        std::string& s;
        ~Wipe() { wexa_crypto::wipe(s); }
    } wipe{*raw};
    Found found;
    std::size_t at = 0;
    WEXA_TRY(bool current, check_start(key_.view(), generation, *raw, at));
    if (!current) {
        // A compaction that renamed its snapshot but not yet its journal left the new one here, whole
        // (it was synced before the rename), with the records it carried over.
        WEXA_TRY(auto fresh, slurp(temp_));
        // Without a temporary file there is nothing that could belong to the wanted snapshot, so
        // the mismatch is final.
        if (!fresh) return wexa_base::fail(storage("journal belongs to another state file"));
        // The swap hands the old contents to `fresh`, which has no wipe guard, so they are wiped
        // first. The guard refers to the string itself and covers the new contents from then on.
        wexa_crypto::wipe(*raw);
        raw->swap(*fresh);
        auto adopted = check_start(key_.view(), generation, *raw, at);
        if (!adopted || !*adopted) return wexa_base::fail(storage("journal belongs to another state file"));
        found.from_temp = true;
    }
    std::uint64_t seq = 1;
    const ByteView bytes = wexa_base::as_bytes(*raw);
    while (at < raw->size()) {
        std::size_t next = 0;
        SecretBuffer plain;
        const Opened r = open_record(key_.view(), generation, seq, bytes, at, next, plain);
        if (r == Opened::ok) {
            found.records.push_back(std::move(plain));
            at = next;
            ++seq;
            continue;
        }
        // A temporary journal was whole when its snapshot took its place.
        if (found.from_temp) return wexa_base::fail(storage("journal belongs to another state file"));
        // A crash mid-append leaves the last record cut short, zero-filled (a length of 0) or with
        // blocks of zeros in it, and nothing after it that opens: torn. A record that opens after it
        // makes it damage; the state then opens with the records before it, and the saves from it on,
        // counted frame by frame, are lost.
        const auto after = next_opening(key_.view(), generation, seq, bytes, at + 4);
        if (!after) {
            found.torn = true;
            break;
        }
        // The failed record counts as one, then each frame from the next opening record on. If
        // record 2 of 5 is damaged, `records` holds record 1 and `lost` is 4. The frames are only
        // stepped over by their lengths, not opened.
        found.lost = 1;
        for (std::size_t frame = *after; frame + 4 <= raw->size();) {
            ++found.lost;
            const std::uint64_t body = get_be(bytes.data() + frame, 4);
            if (body == 0 || body > raw->size() - frame - 4) break;
            frame += 4 + body;
        }
        break;
    }
    // Both stop at the first record that was not read, so an append with these values takes that
    // record's number and place.
    found.next_seq = seq;
    found.size = at;
    return std::optional<Found>(std::move(found));
}

Result<std::vector<SecretBuffer>> File::read_range(ByteView generation, std::uint64_t seq, std::uint64_t from,
                                                   std::uint64_t to) const {
    std::vector<SecretBuffer> out;
    if (to <= from) return out;
    if (to - from > 2 * kMaxRecord) return wexa_base::fail(storage("journal too large"));
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return wexa_base::fail(io_error(errno));
    std::string raw(static_cast<std::size_t>(to - from), '\0');
    struct Wipe {
        std::string& s;
        ~Wipe() { wexa_crypto::wipe(s); }
    } wipe{raw};
    std::size_t filled = 0;
    while (filled < raw.size()) {
        ssize_t n = ::pread(fd, raw.data() + filled, raw.size() - filled, static_cast<off_t>(from + filled));
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes means that the file ends before `to`. No errno belongs to that case,
        // so `err` stays 0 and picks the other message.
        if (n <= 0) {
            const int err = n < 0 ? errno : 0;
            ::close(fd);
            return wexa_base::fail(err ? io_error(err) : storage("journal shorter than written"));
        }
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Stricter than read(): the buffer ends exactly at `to`, so a record that crosses it fails
    // like a damaged one, and no partial result is returned.
    for (std::size_t at = 0; at < raw.size(); ++seq) {
        std::size_t next = 0;
        SecretBuffer plain;
        if (open_record(key_.view(), generation, seq, wexa_base::as_bytes(raw), at, next, plain) !=
            Opened::ok)
            return wexa_base::fail(storage("journal record damaged"));
        out.push_back(std::move(plain));
        at = next;
    }
    return out;
}

Result<std::uint64_t> File::prepare(ByteView generation, const std::vector<SecretBuffer>& records) const {
    if (generation.size() != kGenerationSize) return wexa_base::fail(storage("journal generation"));
    std::string bytes(kMagic);
    bytes.append(reinterpret_cast<const char*>(generation.data()), generation.size());
    WEXA_TRY(std::string first, frame(key_.view(), generation, 0, {}));
    bytes += first;
    std::uint64_t seq = 1;
    for (const auto& record : records) {
        // The records are sealed afresh because the generation is part of the associated data;
        // ciphertext copied from the old journal would not open under the new one. Numbering from
        // 1 matches what read() expects after record 0.
        WEXA_TRY(std::string sealed, frame(key_.view(), generation, seq++, record.view()));
        bytes += sealed;
    }
    const std::string tmp = temp_.string();
    // A leftover from an earlier attempt has to go, or O_EXCL would make the open fail. That flag
    // in turn ensures the file is newly created, with mode 0600.
    if (ops_->unlink(tmp.c_str()) != 0 && errno != ENOENT) return wexa_base::fail(io_error(errno));
    int fd = ops_->open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return wexa_base::fail(io_error(errno));
    Status st = vault::write_all(*ops_, fd, wexa_base::as_bytes(bytes));
    // The contents must be on the device before install() renames the file, or a crash could leave
    // a journal in place whose data never arrived. Later steps keep the first error, and the
    // descriptor is closed in either case.
    if (st && ops_->fsync(fd) != 0) st = wexa_base::fail(io_error(errno));
    if (ops_->close(fd) != 0 && st) st = wexa_base::fail(io_error(errno));
    if (!st) {
        ops_->unlink(tmp.c_str());
        return wexa_base::fail(std::move(st).error());
    }
    return static_cast<std::uint64_t>(bytes.size());
}

// The rename replaces the old journal in one step. An error from the directory sync comes after
// it, so the new journal may already be in place when this fails.
Status File::install() const {
    if (ops_->rename(temp_.c_str(), path_.c_str()) != 0) return wexa_base::fail(io_error(errno));
    return vault::sync_dir(*ops_, path_.parent_path());
}

// `size` must be the end of a whole record and not past the end of the file, since ftruncate would
// then extend it with zeros. The fsync keeps the removed tail from coming back after a crash.
Status File::cut(std::uint64_t size) const {
    int fd = ops_->open(path_.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) return wexa_base::fail(io_error(errno));
    Status st;
    if (ops_->ftruncate(fd, static_cast<off_t>(size)) != 0 || ops_->fsync(fd) != 0)
        st = wexa_base::fail(io_error(errno));
    if (ops_->close(fd) != 0 && st) st = wexa_base::fail(io_error(errno));
    return st;
}

Status File::sync() const {
    // append() closes its descriptor, so the file is opened again; fsync covers the file's data,
    // whichever descriptor wrote it.
    int fd = ops_->open(path_.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) return wexa_base::fail(io_error(errno));
    Status st;
    if (ops_->fsync(fd) != 0) st = wexa_base::fail(io_error(errno));
    if (ops_->close(fd) != 0 && st) st = wexa_base::fail(io_error(errno));
    return st;
}

Result<std::uint64_t> File::append(ByteView generation, std::uint64_t seq, std::uint64_t size,
                                   ByteView plaintext, bool sync) const {
    // Sealing comes before the file is touched, so a record that is too large or fails to encrypt
    // leaves the journal as it was.
    WEXA_TRY(std::string record, frame(key_.view(), generation, seq, plaintext));
    int fd = ops_->open(path_.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) return wexa_base::fail(io_error(errno));
    Status st;
    // Whatever a failed append left after the last whole record goes first, and durably: should this
    // record be cut short as well, it is then the last one and reads as torn, not as damage.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        st = wexa_base::fail(io_error(errno));
    } else if (static_cast<std::uint64_t>(info.st_size) > size &&
               (ops_->ftruncate(fd, static_cast<off_t>(size)) != 0 || ops_->fsync(fd) != 0)) {
        st = wexa_base::fail(io_error(errno));
    }
    // The file is opened without O_APPEND, so a new descriptor stands at 0 and would overwrite the
    // header without this seek.
    if (st && ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) st = wexa_base::fail(io_error(errno));
    if (st) st = vault::write_all(*ops_, fd, wexa_base::as_bytes(record));
    const std::uint64_t end = size + record.size();
    if (st && sync && ops_->fsync(fd) != 0) st = wexa_base::fail(io_error(errno));
    if (ops_->close(fd) != 0 && st) st = wexa_base::fail(io_error(errno));
    // On an error the caller keeps its old `size` and `seq`; the next append with them cuts away
    // whatever part of this record was written.
    if (!st) return wexa_base::fail(std::move(st).error());
    return end;
}

}  // namespace wexa_client::journal
