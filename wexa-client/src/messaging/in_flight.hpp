// A text on its way to the home, kept in the outbox while it goes: the journal record synced before the
// ciphertext leaves (the MLS generation it used) holds it too, so the save after the home's answer
// needs no sync of its own. A crash before that save reaches the disk leaves the text queued; it goes
// again under the same id, and a receiver that has it already drops the copy.
#pragma once

#include <string>
#include <string_view>

namespace wexa_client {
struct Inner;
struct Message;
}  // namespace wexa_client

namespace wexa_client::outbox {

class InFlight {
  public:
    // Queues `m` unless it cannot go again from the outbox (an attachment, a forward), is there already (a
    // retry from it) or the outbox is full. The caller holds the lock for the whole send.
    InFlight(Inner& inner, std::string_view conversation, const Message& m);
    ~InFlight() { land(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // Whether a crash after the home's answer loses nothing without a sync of the save that follows.
    bool covers() const noexcept { return covers_; }
    // Takes the item out again (in memory; the next save records it).
    void land();

  private:
    Inner& inner_;
    std::string id_;
    bool held_ = false;    // this send put the item there
    bool covers_ = false;  // held, or in the outbox before
};

}  // namespace wexa_client::outbox
