// The sections of the state other than the messages and the reminders and scheduled messages, as a
// journal record carries them: each compared with a copy of what the disk holds and written only when
// it differs, the big ones by entry (journal_sections.cpp describes the form).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/error.hpp"

namespace wexa_client {
struct Inner;
struct Saved;
}  // namespace wexa_client

namespace wexa_client::journal {

// What changed in those sections since the last save, found by comparing them with a copy of what the
// disk holds: in the big maps (contacts, conversations, team logs and their rows), only the entries
// the live state marked changed since the copy was brought up to that same state.
class Sections {
  public:
    Sections();
    ~Sections();
    Sections(Sections&&) noexcept;
    Sections& operator=(Sections&&) noexcept;

    // After the state was written or read whole: what `inner` holds is what the disk holds. Until then
    // the disk counts as holding the empty state.
    void saved(const Inner& inner);
    bool known() const noexcept { return disk_ != nullptr; }
    // The sections of `inner` that differ from the disk's, as the JSON object a record holds.
    std::string find(const Inner& inner);
    // Once the record holding what find() gave is written, with `inner` unchanged since.
    void taken(const Inner& inner);

  private:
    std::unique_ptr<Saved> disk_;
    std::vector<std::function<void()>> pending_;
    // The state whose marks go with the copy; any other is compared whole.
    const Inner* marked_ = nullptr;
};

// The copy of the journal that extends the snapshot `generation` (journal::Saving::generation). The
// process keeps one for each journal it writes, whichever state object writes it; only the holder of the
// directory's lock writes a journal.
Sections& sections_for(wexa_base::ByteView generation);
// When that journal no longer goes with the state file (a compaction replaced it) or is closed.
void drop_sections(wexa_base::ByteView generation);
// The journal `from` was replaced by `to` holding the same state (a compaction in the background): the
// copy goes with `to`, where it stays, so a reference taken before still names it.
void rename_sections(wexa_base::ByteView from, wexa_base::ByteView to);

// Applies a record's "sections" to a decoded state.
Status apply_sections(const wexa_base::json::Value& sections, Saved& saved);

}  // namespace wexa_client::journal
