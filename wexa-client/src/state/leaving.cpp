/*
 * Stores a device removal that could not be delivered and delivers it later. keep() takes the
 * address, device id and secret key from an Api, seals them and moves the file into place under
 * its final name. settle() opens that file with the same vault key, rebuilds an Api from it and
 * sends the DELETE through remove_device(); retry_later() then decides whether the file stays for
 * another attempt or is deleted. The file is the only state between the two: its presence means a
 * removal is owed.
 */
#include "wexa-client/src/state/leaving.hpp"

#include <fcntl.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/net/api.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/state/vault.hpp"
#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-crypto/src/wipe.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/request.hpp"

constexpr auto wexa_client::leaving::Owed::json_fields() {
    namespace j = wexa_base::json;
    // All three are required, so a record lacking one is refused by open().
    return std::tuple{j::required("api", &Owed::api), j::required("device", &Owed::device),
                      j::required("key", &Owed::key)};
}
WEXA_JSON_DEFINE(wexa_client::leaving::Owed);

namespace wexa_client::leaving {

namespace fs = std::filesystem;
namespace aead = wexa_crypto::xchacha20poly1305;

namespace {

constexpr std::string_view kLeavingLog = "wexa_client::leaving";
// 8 bytes of magic and 24 of nonce, so the ciphertext starts at offset 32.
constexpr std::size_t kHeader = kMagic.size() + aead::kNonceSize;

Error unreadable() {
    return Error::Storage{"the pending device removal cannot be read"};
}

// The home's refusal of a device it does not hold.
bool forgotten(const net::Response& r) {
    // A 401 with any other detail remains an error for remove_device().
    return r.status == 401 && net::error_detail(r) == "device not enrolled";
}

}  // namespace

// A 429 or a 503 is worth another try, while a 404 is final, as is an error that is neither a
// network nor a server one.
bool retry_later(const Error& e) {
    if (e.is<Error::Network>()) return true;
    if (const auto* s = e.get<Error::Server>()) return s->status == 429 || s->status >= 500;
    return false;
}

Result<wexa_base::Bytes> seal(const Owed& owed, wexa_base::ByteView vault_key) {
    std::string text = wexa_base::json::write(owed);
    // A new nonce for each call, since one must not repeat under the same key; it is stored in the
    // clear for open().
    const wexa_base::Bytes nonce = wexa_crypto::random(aead::kNonceSize);
    auto sealed =
        aead::seal(vault_key, nonce, wexa_base::as_bytes(kAssociatedData), wexa_base::as_bytes(text));
    // The JSON contains the device's secret key, so it is wiped before the result is checked and
    // the failure path leaves no copy either.
    wexa_crypto::wipe(text);
    if (!sealed) return fail(Error::Crypto{"sealing the pending device removal"});
    wexa_base::Bytes out(kMagic.begin(), kMagic.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    wexa_crypto::wipe(*sealed);
    return out;
}

Result<Owed> open(wexa_base::ByteView file, wexa_base::ByteView vault_key) {
    // The size is checked first, which keeps first() and subspan() below within the file.
    if (file.size() < kHeader || file.size() > kMaxFile ||
        wexa_base::as_text(file.first(kMagic.size())) != kMagic)
        return fail(unreadable());
    auto plain = aead::open(vault_key, file.subspan(kMagic.size(), aead::kNonceSize),
                            wexa_base::as_bytes(kAssociatedData), file.subspan(kHeader));
    if (!plain) return fail(unreadable());
    auto owed = wexa_base::json::read<Owed>(wexa_base::as_text(*plain));
    wexa_crypto::wipe(*plain);
    if (!owed) return fail(unreadable());
    return std::move(owed).value();
}

Status remove_device(const net::Api& api) {
    WEXA_TRY(net::Response r, api.request("DELETE", "/v1/devices/self"));
    // A home that has forgotten the device (reset, or removed from another device) holds nothing to remove.
    if (forgotten(r)) return {};
    if (r.status < 200 || r.status > 299) return fail(net::status_error(r));
    return {};
}

Status keep(const fs::path& dir, wexa_base::ByteView vault_key, const net::Api& api) {
    WEXA_TRY(wexa_base::Bytes bytes,
             seal(Owed{api.base(), api.device_id(), wexa_proto::b64(api.key().secret())}, vault_key));
    vault::FileOps& ops = vault::system_file_ops();
    const fs::path path = dir / kFileName;
    const fs::path tmp = dir / (std::string(kFileName) + ".tmp");
    // A temporary file left by an interrupted run would make the O_EXCL open fail.
    ops.unlink(tmp.c_str());
    int fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::Storage{std::generic_category().message(errno)});
    Status written = vault::write_all(ops, fd, bytes);
    // The contents must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (written && ops.fsync(fd) != 0) written = fail(Error::Storage{std::generic_category().message(errno)});
    ops.close(fd);
    if (written && ops.rename(tmp.c_str(), path.c_str()) != 0)
        written = fail(Error::Storage{std::generic_category().message(errno)});
    if (!written) {
        ops.unlink(tmp.c_str());
        return written;
    }
    // Makes the rename itself survive a crash.
    return vault::sync_dir(ops, dir);
}

bool owed(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / kFileName, ec);
}

Result<bool> settle(const fs::path& dir, wexa_base::ByteView vault_key) {
    const fs::path path = dir / kFileName;
    std::error_code ec;
    if (!fs::exists(path, ec)) return true;
    std::ifstream in(path, std::ios::binary);
    wexa_base::Bytes file;
    // Reads at most kMaxFile + 1 bytes: enough for open() to see that the file is too long,
    // without loading all of it.
    char c;
    while (file.size() <= kMaxFile && in.get(c)) file.push_back(static_cast<std::uint8_t>(c));
    WEXA_TRY(Owed owed, open(file, vault_key));
    auto seed = wexa_proto::unb64(owed.key);
    wexa_crypto::wipe(owed.key);
    if (!seed) return fail(unreadable());
    auto key = wexa_proto::DeviceKey::from_secret(*seed);
    wexa_crypto::wipe(*seed);
    if (!key) return fail(unreadable());
    net::Api api(owed.api, owed.device, net::http(), std::move(key).value());
    if (auto removed = remove_device(api); !removed) {
        // The file stays in place, so the next call tries again. Any other failure falls through
        // and the removal is dropped as settled.
        if (retry_later(removed.error())) return false;
        wexa_base::log::info(kLeavingLog, "{} is not held by the home any more: {}", owed.device,
                             removed.error().to_string());
    }
    fs::remove(path, ec);
    if (ec) return fail(Error::Storage{ec.message()});
    return true;
}

}  // namespace wexa_client::leaving
