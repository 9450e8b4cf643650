// Helpers of the link flows shared by both sides and the job step: drop keys from their saved halves,
// and the file that keeps a job's sealed chunks against a restart.
#pragma once

#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-drop/src/drop.hpp"

namespace wexa_client {
struct Inner;
}

namespace wexa_client::link {

inline constexpr std::size_t kChunkBytes = 200'000;
inline constexpr std::size_t kMaxBundleBytes = kChunkBytes * 64;
inline constexpr std::uint64_t kChunkLife = 86'400;

// Security for bad base64, Crypto for a key the drop suite refuses.
Result<wexa_drop::DropKey> drop_key_of(std::string_view secret_b64, std::string_view public_b64);

// The bundle text cut into chunks of kChunkBytes behind their 4-byte header (index, total), each
// sealed to the new device's key until `expires`; Crypto with the drop error's text.
Result<std::vector<wexa_base::Bytes>> seal_chunks(std::string_view text, wexa_base::ByteView public_key,
                                                  std::uint64_t expires);

// The kept-chunks file: "WEXALK01", the number of chunks (u16 big-endian, 1 to 64), then each
// envelope as its length (u32 big-endian, at most the largest envelope) and its bytes.
wexa_base::Bytes encode_kept(const std::vector<wexa_base::Bytes>& chunks);
// Storage "kept link chunks" for anything else.
Result<std::vector<wexa_base::Bytes>> decode_kept(wexa_base::ByteView bytes);

// Forgets the kept chunks of a link, in memory and on disk; a missing file is fine.
void forget_chunks(Inner& in, std::string_view link_id);

}  // namespace wexa_client::link
