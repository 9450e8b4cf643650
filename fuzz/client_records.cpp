// Arbitrary bytes as a payload, as a peer's re-admission ask and as each stored record (a kept early
// message among them): nothing may crash or hang, and whatever reads must write text that reads back
// to the same record.
#include "fuzz/round_trip.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/conversation.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/messaging/early.hpp"
#include "wexa-client/src/records/messaging/resync.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/state/leaving.hpp"

#include <cstdlib>

namespace json = wexa_base::json;

using wexa_fuzz::round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wexa_base::ByteView bytes(data, size);
    std::string_view text = wexa_base::as_text(bytes);
    if (auto p = wexa_client::read_payload(bytes)) {
        auto back = wexa_client::read_payload(wexa_client::write_payload(*p));
        if (!back || !(*back == *p)) std::abort();
    }
    (void)wexa_client::receive_payload(bytes);
    if (auto ask = wexa_client::resync::read_item(bytes)) {
        auto back = wexa_client::resync::read_item(wexa_client::resync::write_item(*ask));
        if (!back || !(*back == *ask)) std::abort();
    }
    round_trip<wexa_client::resync::Request>(text);
    round_trip<wexa_client::resync::Ask>(text);
    round_trip<wexa_client::early::Held>(text);
    round_trip<wexa_client::Message>(text);
    round_trip<wexa_client::ConversationInfo>(text);
    round_trip<wexa_client::attachments::Attachment>(text);
    round_trip<wexa_client::workspace::ConvPrefs>(text);
    round_trip<wexa_client::team::DirEntry>(text);
    round_trip<wexa_client::team_people::MemberProfile>(text);
    round_trip<wexa_client::tree::TreeTask>(text);
    round_trip<wexa_client::calls::Signal>(text);
    if (auto v = json::parse(text)) (void)wexa_client::tree::lenient_tasks(*v);
    round_trip<wexa_client::leaving::Owed>(text);
    // The pending device removal as it lies on disk, opened with a fixed key; what opens seals again.
    const wexa_base::Bytes key(32, 7);
    if (auto owed = wexa_client::leaving::open(bytes, key)) {
        auto sealed = wexa_client::leaving::seal(*owed, key);
        if (!sealed) std::abort();
        auto back = wexa_client::leaving::open(*sealed, key);
        if (!back || !(*back == *owed)) std::abort();
    }
    return 0;
}
