// Arbitrary bytes as a received attachment record and as an encrypted attachment file: nothing may
// crash, hang or read past what the record's size allows. Input: an 8-byte little-endian plaintext
// size, 44 characters of base64 key, then the file.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/attachments/sanitize.hpp"

namespace att = wexa_client::attachments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wexa_base::ByteView bytes(data, size);
    if (auto record = wexa_base::json::read<att::Attachment>(wexa_base::as_text(bytes))) {
        auto clean = att::Attachment::sanitized(*record, 1'800'000'000);
        if (clean && clean->ct != att::encrypted_size(clean->size)) std::abort();
    }
    if (size < 52) return 0;
    std::uint64_t plain = 0;
    for (int i = 7; i >= 0; --i) plain = (plain << 8) | data[i];
    plain %= 4 * att::kChunk;  // a few chunks are enough to reach every path
    att::Attachment a;
    a.key = std::string(reinterpret_cast<const char*>(data + 8), 44);
    a.size = plain;
    static const std::string path = "/tmp/wexa-fuzz-attachment-" + std::to_string(::getpid());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 52), static_cast<std::streamsize>(size - 52));
    auto d = att::Decryptor::open(path, a);
    if (!d) return 0;
    for (std::uint64_t off : {std::uint64_t{0}, plain / 2, plain ? plain - 1 : 0}) {
        auto r = d->read_at(off, att::kChunk + 3);
        if (r && r->size() > plain - std::min(off, plain)) std::abort();
    }
    att::PlainReader reader(std::move(*d));
    wexa_base::Bytes buf(att::kChunk);
    std::uint64_t total = 0;
    for (;;) {
        auto n = reader.read(buf);
        if (!n || *n == 0) break;
        total += *n;
    }
    if (total > plain) std::abort();
    return 0;
}
