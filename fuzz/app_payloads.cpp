// Arbitrary bytes as the plaintext of an application message in a group, from another member and from
// this device's own account: every payload handler the message reaches (texts, edits, reactions,
// receipts, settings, calls, team records, own-device sync, …). Nothing may crash or hang.
#include "fuzz/client_world.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& w = wexa_fuzz::client_world();
    w.reset();
    auto group = w.in->device.conversation(w.fixture->at(wexa_fuzz::kGroupId));
    if (!group) std::abort();
    // The sender by the input's size, so the seeds reach both the peers' and the own account's paths.
    const std::string& from = w.devices[size % w.devices.size()];
    (void)w.in->on_app(w.conversation, *group, from, wexa_base::ByteView(data, size));
    return 0;
}
