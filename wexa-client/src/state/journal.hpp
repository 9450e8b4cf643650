// The journal beside the state file: an append-only run of sealed records, each holding what one save
// changed, so a save costs what changed rather than the whole history. The snapshot ("state.wexa")
// is rewritten now and then (compaction) and the journal starts again, bound to that snapshot.
//
// File: "WEXAJR01", the 24-byte nonce of the snapshot it extends (its generation), then records. A
// record is a 4-byte big-endian length n, then n bytes: an 8-byte big-endian sequence number, a fresh
// 24-byte nonce, and the XChaCha20-Poly1305 ciphertext with its tag under the vault key. The associated
// data is "WEXA state journal v1", the generation and the sequence number, so a record cannot be moved,
// replayed or taken from another journal. Record 0 is empty and written with the file, which is made
// whole through a temporary file and a rename. Every later record's plaintext is laid out like the
// state's (a 4-byte length, JSON, then MLS storage entries): the JSON is "v", "sections" (the other
// sections that changed, journal_sections.hpp), "ops" (the message-list changes in order), "later" (the
// reminders and scheduled messages changed) and "mls_gone" (the MLS storage keys erased); the entries
// are those written since the last save. Earlier records hold the saved state whole in place of
// "sections", its message lists empty, and with "later" its reminders and scheduled messages too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/state.hpp"
#include "wexa-client/src/state/journal_saving.hpp"
#include "wexa-client/src/state/vault.hpp"
#include "wexa-core/src/snapshot.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_client {
struct Inner;
struct Saved;
}  // namespace wexa_client

namespace wexa_client::journal {

inline constexpr std::string_view kMagic = "WEXAJR01";
inline constexpr std::string_view kAssociatedData = "WEXA state journal v1";
inline constexpr std::size_t kGenerationSize = 24;
inline constexpr std::size_t kHeaderSize = kMagic.size() + kGenerationSize;
// Sequence number, nonce and tag around each record's ciphertext.
inline constexpr std::size_t kRecordOverhead = 8 + 24 + 16;
// Compaction once the journal passes a quarter of the snapshot or this.
inline constexpr std::uint64_t kMaxBytes = std::uint64_t{4} << 20;
inline constexpr bool compaction_due(std::uint64_t journal, std::uint64_t snapshot) noexcept {
    return journal > kMaxBytes || journal > snapshot / 4;
}
// A record longer than this is damage, never a record of ours.
inline constexpr std::uint64_t kMaxRecord = std::uint64_t{1} << 31;

// The changes of the reminders and scheduled messages one record carries: entries written or
// replaced, then the ids removed.
struct LaterOps {
    std::map<std::string, later::Reminder> reminders;
    std::map<std::string, later::Scheduled> scheduled;
    std::vector<std::string> reminders_gone;
    std::vector<std::string> scheduled_gone;

    WEXA_JSON_OUT_OF_LINE(LaterOps);

    bool operator==(const LaterOps&) const = default;
    static constexpr bool json_array_form = false;
};

// Applies a record's later changes.
void apply(LaterOps&& ops, later::LaterState& state);

// Applies records' message changes in order; a change that does not fit the list it names (an index
// past its end, another id there) is a storage error.
Status apply(const std::vector<MessageOp>& ops, std::map<std::string, std::vector<Message>>& lists);

// The plaintext of one record: the noted message changes, the later changes `later`, the sections that
// differ from its journal's copy (sections_for), and the MLS storage entries under `mls` (or erased).
Result<wexa_crypto::SecretBuffer> encode_record(const Inner& inner, const MessageChanges& changes,
                                                const LaterOps& later, const std::set<wexa_base::Bytes>& mls);
// A record's plaintext applied to a decoded state and its MLS storage.
Status replay(wexa_base::ByteView record, Saved& saved, wexa_core::StorageMap& mls);

// What a read of the journal found.
struct Found {
    // The plaintexts of the records after record 0, in order.
    std::vector<wexa_crypto::SecretBuffer> records;
    // The sequence number the next record takes.
    std::uint64_t next_seq = 1;
    // The length up to the end of the last whole record.
    std::uint64_t size = 0;
    // A torn record at the end (a crash mid-append) was left out; cut() removes it.
    bool torn = false;
    // A damaged record with more after it: the saves from it on that were left out, it included.
    std::uint64_t lost = 0;
    // The journal was the temporary file of a compaction interrupted after its snapshot was renamed
    // (with the records it carried over); adopt() puts it in place.
    bool from_temp = false;
};

// The journal file of a data directory, under the vault key. All writes happen under the directory's
// lock (vault::Vault::lock).
class File {
  public:
    File(const std::filesystem::path& dir, wexa_base::ByteView key,
         vault::FileOps* ops = &vault::system_file_ops());
    const std::filesystem::path& path() const noexcept { return path_; }
    const std::filesystem::path& temp_path() const noexcept { return temp_; }

    // The journal of the snapshot whose nonce is `generation`; nothing when there is none. A journal
    // that is no journal, is sealed with another key or belongs to another snapshot is a storage error.
    // A record that does not open with none after it that does (cut short, zero-filled, zeros inside:
    // what a crash mid-append leaves) is torn and left out; one that does not open before one that
    // does ends the records read there, and it and the records after it are counted as lost.
    Result<std::optional<Found>> read(wexa_base::ByteView generation) const;
    // A new journal (record 0 alone) for the snapshot `generation`, in the temporary file and on the
    // device; the caller renames the snapshot into place, then calls install().
    Status prepare(wexa_base::ByteView generation) const {
        auto made = prepare(generation, {});
        if (!made) return wexa_base::fail(std::move(made).error());
        return {};
    }
    // The same with `records` after record 0, numbered from 1 (those a compaction in the background
    // carries over); the new journal's size.
    Result<std::uint64_t> prepare(wexa_base::ByteView generation,
                                  const std::vector<wexa_crypto::SecretBuffer>& records) const;
    // The records between `from` and `to` (both ends of whole records) of the journal of
    // `generation`, the first numbered `seq`, opened; one that does not open is a storage error.
    Result<std::vector<wexa_crypto::SecretBuffer>> read_range(wexa_base::ByteView generation,
                                                              std::uint64_t seq, std::uint64_t from,
                                                              std::uint64_t to) const;
    Status install() const;
    // The temporary file of an interrupted compaction becomes the journal.
    Status adopt() const { return install(); }
    // Drops what follows `size` (a torn record).
    Status cut(std::uint64_t size) const;
    // Appends record `seq` at `size` (the end of the last whole record; whatever a failed append left
    // after it is cut away and synced first) and syncs it unless `sync` is false; the new size. An
    // unsynced record is covered by the sync of the next one; a crash before that finds it last, where
    // a torn record is dropped.
    Result<std::uint64_t> append(wexa_base::ByteView generation, std::uint64_t seq, std::uint64_t size,
                                 wexa_base::ByteView plaintext, bool sync = true) const;
    // Syncs what was appended so far; needs no lock (a journal renamed into place meanwhile was synced
    // whole by the compaction that wrote it).
    Status sync() const;

  private:
    std::filesystem::path path_;
    std::filesystem::path temp_;
    wexa_crypto::SecretBuffer key_;
    vault::FileOps* ops_;
};

// The sync an unsynced last record waits for, done once the client's lock is let go: the journal, and
// where it stood then.
struct LateSync {
    File file;
    wexa_base::Bytes generation;
    std::uint64_t size = 0;
};

}  // namespace wexa_client::journal
