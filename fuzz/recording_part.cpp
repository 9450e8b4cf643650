// Arbitrary bytes as a recording part file: decrypting may fail only with the security text, never
// crash or write more than the file can hold. Input: the 32-byte key, then the file. The input also
// goes through a writer in pieces and must come back byte-exact.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "wexa-client/src/recording/part_file.hpp"

namespace rec = wexa_client::recording;

namespace {

class Collect final : public rec::Sink {
  public:
    wexa_base::Bytes bytes;
    wexa_base::Status write_all(wexa_base::ByteView b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return {};
    }
    wexa_base::Status flush() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = "/tmp/wexa-fuzz-recording-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    wexa_base::ByteView input(data, size);
    if (size >= 32) {
        const std::string path = dir + "/in.part";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data + 32), static_cast<std::streamsize>(size - 32));
        rec::RecFile f(path, wexa_crypto::SecretBuffer(input.first(32)), 0);
        Collect out;
        auto n = f.decrypt_to(out);
        if (n && (*n != out.bytes.size() || *n > size)) std::abort();
        if (!n && n.error().to_string() != "security: " + std::string(rec::kNoDecrypt)) std::abort();
    }
    // Round trip: pieces of lengths taken from the input itself.
    const std::string path = dir + "/rt.part";
    std::filesystem::remove(path);
    auto w = rec::RecWriter::create(path);
    if (!w) std::abort();
    std::size_t at = 0, step = size ? data[0] * 1031u + 1 : 1;
    while (at < size) {
        std::size_t n = std::min(step, size - at);
        if (!w->write(input.subspan(at, n))) std::abort();
        at += n;
        step = step * 3 % 400000 + 1;
    }
    auto f = std::move(*w).finish();
    if (!f) std::abort();
    Collect back;
    auto n = f->decrypt_to(back);
    if (!n || back.bytes != wexa_base::Bytes(input.begin(), input.end())) std::abort();
    std::move(*f).remove();
    return 0;
}
