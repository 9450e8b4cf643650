// Arbitrary bytes as a typed recovery phrase, a backup blob from the server and a rejoin request
// from a peer: each reads or fails cleanly, and whatever reads writes text that reads back alike.
#include <cstdlib>

#include "fuzz/round_trip.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/backup/backup.hpp"

namespace backup = wexa_client::backup;

using wexa_fuzz::round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wexa_base::ByteView bytes(data, size);
    std::string_view text = wexa_base::as_text(bytes);
    if (auto words = backup::parse_phrase(text)) {
        if (words->size() != backup::kPhraseWords || !backup::keys(backup::RecoveryPhrase{*words}))
            std::abort();
    }
    static const wexa_base::Bytes key(32, 1);
    if (auto plain = backup::open(key, "fuzz@wexa.test", bytes)) {
        if (plain->size() + backup::kBlobOverhead != size) std::abort();
    }
    (void)wexa_base::json::read<backup::Plain>(text);
    round_trip<backup::BackupState>(text);
    round_trip<backup::Rejoin>(text);
    return 0;
}
