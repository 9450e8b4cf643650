// The byte form of the whole storage map ("WEXAMLS1"): magic, a u64 entry count, then each entry as
// a u32 key length, the key, a u32 value length and the value, keys ascending byte-wise, all
// integers big-endian. Its integrity rests on the encrypted state file that carries it.
#pragma once

#include <map>

#include "wexa-base/src/bytes.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_core {

using StorageMap = std::map<wexa_base::Bytes, wexa_base::Bytes>;

inline constexpr std::string_view kSnapshotMagic = "WEXAMLS1";

// The same contents always give the same bytes. Fails with Encoding when a key or value does not fit
// a 32-bit length.
Result<wexa_base::Bytes> encode_state(const StorageMap& entries);
// A key that occurs twice keeps the later value; bytes after the last counted entry are ignored.
// Short input, a wrong magic, or a length running past the end: Encoding "corrupt MLS state".
Result<StorageMap> decode_state(wexa_base::ByteView snapshot);

}  // namespace wexa_core
