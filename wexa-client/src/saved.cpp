/*
 * Turns the client's in-memory state into the bytes its vault stores, and back. The stored form is
 * a 4-byte big-endian length, a JSON text of that length, then the device snapshot up to the end.
 * Inner::save goes through save_state, which has encode_state build the bytes and hands them to
 * the vault; on the way back decode_state splits and checks them, and restore_state rebuilds the
 * live objects. Two process-wide spare buffers are borrowed during a save and returned wiped, the
 * text when encode_state ends and the full plaintext after the vault write.
 */
#include "wexa-client/src/saved.hpp"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {

namespace {

namespace json = wexa_base::json;
using wexa_base::ByteView;
using wexa_crypto::SecretBuffer;

// Wipes the whole capacity, not just the current length, because an earlier, longer content can
// leave bytes past the end.
void wipe_text(std::string& s) {
    wexa_crypto::wipe({reinterpret_cast<std::uint8_t*>(s.data()), s.capacity()});
    s.clear();
}

// The two large buffers of a save, kept wiped from one save to the next: a big state then reuses memory
// already mapped instead of faulting in tens of megabytes of fresh pages on every save.
struct Spare {
    std::mutex lock;
    std::string text;
    SecretBuffer plain;

    static Spare& get() {
        static Spare spare;
        return spare;
    }
    // Moves the buffer out, so a second save running at the same time gets no spare text and
    // simply allocates its own.
    std::string take_text() {
        std::lock_guard guard(lock);
        return std::move(text);
    }
    SecretBuffer take_plain() {
        std::lock_guard guard(lock);
        return std::move(plain);
    }
    // Both arrive wiped.
    void keep(std::string&& t) {
        std::lock_guard guard(lock);
        // Keeps the larger of the two allocations; a smaller one stays with the caller and is
        // freed there.
        if (t.capacity() > text.capacity()) text = std::move(t);
    }
    void keep(SecretBuffer&& p) {
        std::lock_guard guard(lock);
        plain = std::move(p);
    }
};

template <class T>
void member(json::Writer& w, std::string_view key, const T& value) {
    w.key(key);
    json::Codec<T>::write(w, value);
}

}  // namespace

// The JSON is assembled from four parts: head, seed, the separator after the seed, and the
// ordinary members. Only the parts that go through the writer ever sit in a growing string.
Result<SecretBuffer> encode_state(const Inner& inner, std::uint64_t max_json) {
    // Everything after the seed holds nothing secret and goes through the ordinary writer.
    Spare& spare = Spare::get();
    json::Writer w(spare.take_text());
    w.begin_object();
    member(w, "mls_key", wexa_proto::b64(inner.device.signature_key()));
    member(w, "attestation", inner.attestation);
    member(w, "home_keys", inner.home_keys);
    member(w, "contacts", inner.contacts);
    member(w, "conversations", inner.conversations);
    member(w, "messages", inner.messages);
    member(w, "endpoints_api", inner.endpoints.api);
    // Ordered whatever the endpoints keep.
    member(w, "endpoints_homes",
           std::map<std::string, std::string>(inner.endpoints.homes.begin(), inner.endpoints.homes.end()));
    member(w, "kt", inner.kt);
    member(w, "sealed", inner.sealed);
    member(w, "link", inner.link);
    member(w, "backup", inner.backup);
    member(w, "rich", inner.rich);
    member(w, "ws", inner.ws);
    member(w, "teams", inner.teams);
    w.end_object();
    std::string rest = w.take();
    // Runs on every way out, errors included, and only after the return value is built, so the
    // view into rest taken below stays valid until then.
    struct WipeRest {
        std::string& s;
        ~WipeRest() {
            wipe_text(s);
            Spare::get().keep(std::move(s));
        }
    } wipe_rest{rest};

    // decode_state compares this version with kStateVersion, so the two have to change together or
    // a freshly written state is refused.
    std::string head = R"({"v":1,"device_id":)";
    json::append_string(head, inner.api.device_id());
    // Base64 text has no character that JSON must escape, so the seed can be copied between these
    // quotes as it is.
    head += R"(,"auth_secret":")";
    // The seed goes only into wiped buffers.
    SecretBuffer seed_b64;
    {
        SecretBuffer seed(inner.api.key().secret());
        std::string b64 = wexa_proto::b64(seed);
        seed_b64.assign(wexa_base::as_bytes(b64));
        wipe_text(b64);
    }
    const std::string_view after_seed = "\",";
    // The writer opened an object, so rest has at least its brace and substr(1) cannot throw.
    // Cutting the brace lets these members continue the object begun in head.
    const std::string_view members = std::string_view(rest).substr(1);  // without its opening brace
    const std::uint64_t n = head.size() + seed_b64.size() + after_seed.size() + members.size();
    // Checked before the snapshot is exported and the spare buffer taken, so a refusal leaves that
    // buffer in place. The length prefix has 32 bits, so max_json must not exceed 2^32 for the
    // cast below to keep the value.
    if (n >= max_json) return fail(Error::Storage{"state too large"});

    auto exported = inner.device.export_state();
    if (!exported) return fail(Error::from_mls(exported.error()));
    wexa_base::Bytes& snapshot = *exported;

    // One buffer of the final size, filled once.
    SecretBuffer plain = spare.take_plain();
    // With n = 1000 and a snapshot of 500 bytes this is 1504: the prefix, the JSON, then the
    // snapshot.
    plain.resize(4 + n + snapshot.size());
    std::uint8_t* out = plain.data();
    const auto n32 = static_cast<std::uint32_t>(n);
    *out++ = static_cast<std::uint8_t>(n32 >> 24);
    *out++ = static_cast<std::uint8_t>(n32 >> 16);
    *out++ = static_cast<std::uint8_t>(n32 >> 8);
    *out++ = static_cast<std::uint8_t>(n32);
    // Has no bounds check: whatever is put here must be counted in the size above. Empty parts are
    // skipped because their data() may be null, which memcpy does not allow even for zero bytes.
    auto put = [&](wexa_base::ByteView part) {
        if (!part.empty()) std::memcpy(out, part.data(), part.size());
        out += part.size();
    };
    put(wexa_base::as_bytes(head));
    put(seed_b64);
    put(wexa_base::as_bytes(after_seed));
    put(wexa_base::as_bytes(members));
    put(snapshot);
    wexa_crypto::wipe(snapshot);
    return plain;
}

Status save_state(const Inner& inner, std::uint64_t max_json) {
    WEXA_TRY(SecretBuffer plain, encode_state(inner, max_json));
    Status saved = inner.vault.save(plain);
    // Cleared before it is kept, as the spare expects, and whether or not the vault write
    // succeeded; the status is returned afterwards.
    plain.clear();
    Spare::get().keep(std::move(plain));
    return saved;
}

Status Inner::save() const {
    if (closed) return fail(Error::Refused{"not signed in"});
    return save_state(*this);
}

// Splits the plaintext by its prefix. The bytes 00 00 01 00 give n = 256, so the JSON is bytes 4
// to 259 and the snapshot starts at 260; it may be empty.
Result<Decoded> decode_state(ByteView plain) {
    if (plain.size() < 4) return fail(Error::Storage{"corrupt state"});
    const std::uint64_t n = (std::uint64_t{plain[0]} << 24) | (std::uint64_t{plain[1]} << 16) |
                            (std::uint64_t{plain[2]} << 8) | std::uint64_t{plain[3]};
    // n is 64 bits wide, so adding 4 cannot wrap even for the largest prefix.
    if (4 + n > plain.size()) return fail(Error::Storage{"corrupt state"});
    auto saved = json::read<Saved>(wexa_base::as_text(plain.subspan(4, n)));
    if (!saved) return fail(Error::Storage{"state: " + saved.error()});
    if (saved->v != kStateVersion) {
        wipe_text(saved->auth_secret);
        return fail(Error::Storage{fmt::format("state version {} not supported", saved->v)});
    }
    return Decoded{std::move(saved).value(), plain.subspan(4 + n)};
}

Result<Restored> restore_state(Saved&& saved, ByteView snapshot, vault::Vault vault) {
    // saved is a reference, so this wipes the caller's own string, on failure as well as on
    // success.
    struct WipeSecret {
        std::string& s;
        ~WipeSecret() { wipe_text(s); }
    } wipe_secret{saved.auth_secret};

    auto mls_key = wexa_proto::unb64(saved.mls_key);
    if (!mls_key) return fail(Error::from_protocol(mls_key.error()));
    auto device = wexa_core::Device::restore(saved.device_id, *mls_key, snapshot);
    if (!device) return fail(Error::from_mls(device.error()));

    auto seed_bytes = wexa_proto::unb64(saved.auth_secret);
    if (!seed_bytes) return fail(Error::from_protocol(seed_bytes.error()));
    SecretBuffer seed(*seed_bytes);
    wexa_crypto::wipe(*seed_bytes);
    auto key = wexa_proto::DeviceKey::from_secret(seed);
    if (!key) return fail(Error::from_protocol(key.error()));

    net::Endpoints endpoints =
        net::Endpoints::assemble(saved.endpoints_api, std::move(saved.endpoints_homes));
    // Copied before endpoints is moved into Inner, because the caller gets the address back beside
    // the state.
    std::string base = endpoints.api;
    net::Api api(base, saved.device_id, net::http(), std::move(key).value());
    // The values are matched by position, so their order has to follow Inner; two neighbours of
    // the same type could be swapped without a compile error.
    Inner inner{std::move(device).value(),    std::move(api),
                std::move(endpoints),         std::move(vault),
                std::move(saved.attestation), std::move(saved.home_keys),
                std::move(saved.contacts),    std::move(saved.conversations),
                std::move(saved.messages),    std::move(saved.kt),
                std::move(saved.sealed),      std::move(saved.link),
                std::move(saved.backup),      std::move(saved.rich),
                std::move(saved.ws),          std::move(saved.teams)};
    return Restored{std::move(inner), std::move(base)};
}

}  // namespace wexa_client
