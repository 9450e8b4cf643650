// What a live state keeps of its journal between saves (journal.hpp has the file and its records): the
// message-list and later changes noted since the last save, and where the journal stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/state.hpp"

namespace wexa_client::journal {

// One change of a stored message list, replayed in order: "add" appends `m[0]`; "put" replaces the
// message at `i`, which must have the id `id`, with `m[0]`; "del" removes it; "set" makes the list `m`;
// "drop" removes the list.
struct MessageOp {
    std::string c;
    std::string k;
    std::uint64_t i = 0;
    std::string id;
    std::vector<Message> m;

    WEXA_JSON_OUT_OF_LINE(MessageOp);

    bool operator==(const MessageOp&) const = default;
    static constexpr bool json_array_form = false;
};

// What changed in the message lists since the last save. Every change of a stored list is noted here
// once it is made; a list changed some other way is caught by its length and written whole.
class MessageChanges {
  public:
    void appended(std::string_view conversation, const Message& m);
    // The message now at `index` of the list.
    void replaced(std::string_view conversation, std::size_t index, const Message& m);
    void erased(std::string_view conversation, std::size_t index, std::string_view id);
    // The list (or its absence) is written whole by the next save.
    void whole(std::string_view conversation);
    // The changes as a JSON array of MessageOp, given the lists they led to; a list whose length is not
    // what the noted changes give, or that is new and was never noted, is written whole.
    void write(wexa_base::json::Writer& w, const std::map<std::string, std::vector<Message>>& lists) const;
    bool empty() const noexcept { return ops_.empty() && whole_.empty(); }
    // After a save: the lists as they are now are what the disk holds.
    void saved(const std::map<std::string, std::vector<Message>>& lists);

  private:
    std::vector<MessageOp> ops_;
    std::set<std::string> whole_;
    // The length of each list as the disk plus the noted changes give it.
    std::map<std::string, std::size_t> lengths_;
};

struct LaterOps;
struct LateSync;

// What changed in the reminders and scheduled messages since the last save, found by comparing them
// with a copy of what the disk holds: however an entry was changed, a record carries that entry alone
// rather than the section whole.
class LaterChanges {
  public:
    LaterOps find(const later::LaterState& now) const;
    // After a save that wrote `ops`.
    void saved(LaterOps&& ops);
    // After the state was written or read whole: `now` is what the disk holds.
    void saved(const later::LaterState& now);

  private:
    later::LaterState disk_;
};

struct Saving;

// The compaction in the background (saved.cpp): it builds the new state file from the files alone (the
// state file and the records it found), without the client's lock, and takes only `mu` to put the file
// in place and carry the journal's later records over. `mu` is the journal's own lock: every append,
// and every change of where the journal stands, happens under it.
struct Background {
    std::mutex mu;
    // The state whose journal it compacts; moved with it.
    Saving* owner = nullptr;
    // Set once the state is closed or gone: nothing more is put in place, none is started.
    bool closed = false;
    bool running = false;
    // Failed appends so far: one that left a whole record on the disk after the end makes a compaction
    // that read it stale.
    std::uint64_t failed_appends = 0;
    // Compactions it put in place.
    std::uint64_t done = 0;
    // After a failure, the journal size from which the next one is tried.
    std::uint64_t retry_at = 0;
    std::thread thread;
};

// Where the journal of a live state stands, and what its next record holds; never saved itself.
struct Saving {
    Saving();
    // Closes: a compaction under way ends without putting anything in place.
    ~Saving();
    Saving(Saving&& other) noexcept;
    Saving& operator=(Saving&& other) noexcept;

    MessageChanges messages;
    // MLS storage keys changed since the last save.
    std::set<wexa_base::Bytes> mls;
    LaterChanges later;
    // The nonce of the snapshot the journal extends; empty while there is none on the save path, so
    // the next save writes the snapshot.
    wexa_base::Bytes generation;
    std::uint64_t seq = 1;
    // The end of the last whole record.
    std::uint64_t size = 0;
    // The snapshot's size, against which the journal's is weighed.
    std::uint64_t snapshot = 0;
    // The last record was appended without a sync.
    bool unsynced = false;
    bool live() const noexcept { return !generation.empty(); }

    // The journal's own lock; the position above changes only under it.
    std::unique_lock<std::mutex> hold() const { return std::unique_lock(background->mu); }
    // Ends and waits for a compaction in the background; none starts after this.
    void close() const;
    // Waits for a compaction in the background to end (tests and benchmarks).
    void settle() const;
    // The compactions in the background put in place so far.
    std::uint64_t compacted_in_background() const {
        auto held = hold();
        return background->done;
    }

    std::unique_ptr<Background> background;
};

}  // namespace wexa_client::journal
