#include "wexa-client/src/state/saved.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/state/journal.hpp"
#include "wexa-crypto/src/wipe.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {

namespace {

namespace json = wexa_base::json;
using wexa_base::ByteView;
using wexa_crypto::SecretBuffer;

template <class T>
void member(json::Writer& w, std::string_view key, const T& value) {
    w.key(key);
    json::Codec<T>::write(w, value);
}

// Every section but the identity, in the state file's order; `lists` writes, under `lists_key`, what
// stands for the message lists between the conversations and the endpoints.
template <class Lists>
void write_sections(json::Writer& w, const Inner& inner, std::string_view lists_key, Lists&& lists) {
    member(w, "attestation", inner.attestation);
    member(w, "home_keys", inner.home_keys);
    member(w, "contacts", inner.contacts);
    member(w, "conversations", inner.conversations);
    w.key(lists_key);
    lists();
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
}

constexpr std::size_t b64_size(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

}  // namespace

Result<vault::Image> encode_image(const Inner& inner, std::uint64_t max_json) {
    // The JSON begins with the request key's seed, written last, once no buffer holding it can grow.
    constexpr std::string_view kOpen = R"({"v":1,"device_id":)";
    constexpr std::string_view kSeedKey = R"(,"auth_secret":")";
    constexpr std::string_view kAfterSeed = "\",";
    std::string device_id;
    json::append_string(device_id, inner.api.device_id());
    const ByteView seed = inner.api.key().secret();
    const std::size_t head =
        kOpen.size() + device_id.size() + kSeedKey.size() + b64_size(seed.size()) + kAfterSeed.size();

    // Sized for the state as last saved, and for a few hundred bytes a message should the file be
    // missing or older; the kept buffer is usually big enough already.
    const std::size_t last = inner.vault.file_size();
    std::size_t messages = 0;
    for (const auto& [id, list] : inner.messages) messages += list.size();
    vault::Image image(std::max(last + last / 16, messages * 384));
    // Room for the length and the head; the writer's opening brace lands on the head's last byte.
    image.bytes.append(4 + head - 1, '\0');
    const std::size_t members_at = image.bytes.size() + 1;
    json::Writer w = json::Writer::after(std::move(image.bytes));
    w.begin_object();
    member(w, "mls_key", wexa_proto::b64(inner.device.signature_key()));
    write_sections(w, inner, "messages", [&] { json::Codec<Messages>::write(w, inner.messages); });
    w.end_object();
    image.bytes = w.take();
    const std::uint64_t n = head + (image.bytes.size() - members_at);
    if (n >= max_json) return fail(Error::Storage{"state too large"});

    auto exported = inner.device.export_state();
    if (!exported) return fail(Error::from_mls(exported.error()));
    wexa_base::Bytes& snapshot = *exported;
    image.reserve(image.bytes.size() + snapshot.size() + vault::kTagSize);
    image.bytes.append(reinterpret_cast<const char*>(snapshot.data()), snapshot.size());
    wexa_crypto::wipe(snapshot);
    image.bytes.append(vault::kTagSize, '\0');

    char* out = image.bytes.data() + vault::kHeaderSize;
    const auto n32 = static_cast<std::uint32_t>(n);
    *out++ = static_cast<char>(n32 >> 24);
    *out++ = static_cast<char>(n32 >> 16);
    *out++ = static_cast<char>(n32 >> 8);
    *out++ = static_cast<char>(n32);
    auto put = [&](std::string_view part) { out = std::copy(part.begin(), part.end(), out); };
    put(kOpen);
    put(device_id);
    put(kSeedKey);
    {
        SecretBuffer seed_copy(seed);
        std::string b64 = wexa_proto::b64(seed_copy);
        const bool fits = b64.size() == b64_size(seed.size());
        if (fits) put(b64);
        wexa_crypto::wipe(b64);
        if (!fits) return fail(Error::Storage{"encode"});
    }
    put(kAfterSeed);
    return image;
}

Result<SecretBuffer> encode_state(const Inner& inner, std::uint64_t max_json) {
    WEXA_TRY(vault::Image image, encode_image(inner, max_json));
    return SecretBuffer(image.plaintext());
}

Status save_state(const Inner& inner, std::uint64_t max_json) {
    WEXA_TRY(vault::Image image, encode_image(inner, max_json));
    return inner.vault.save(image);
}

Status Inner::save() const {
    if (closed) return fail(Error::Refused{"not signed in"});
    return save_state(*this);
}

Result<Decoded> decode_state(ByteView plain) {
    if (plain.size() < 4) return fail(Error::Storage{"corrupt state"});
    const std::uint64_t n = (std::uint64_t{plain[0]} << 24) | (std::uint64_t{plain[1]} << 16) |
                            (std::uint64_t{plain[2]} << 8) | std::uint64_t{plain[3]};
    if (4 + n > plain.size()) return fail(Error::Storage{"corrupt state"});
    auto saved = json::read<Saved>(wexa_base::as_text(plain.subspan(4, n)));
    if (!saved) return fail(Error::Storage{"state: " + saved.error()});
    if (saved->v != kStateVersion) {
        wexa_crypto::wipe(saved->auth_secret);
        return fail(Error::Storage{fmt::format("state version {} not supported", saved->v)});
    }
    return Decoded{std::move(saved).value(), plain.subspan(4 + n)};
}

namespace {

// The sections of a record, read as the state file's are.
struct Record {
    std::vector<journal::MessageOp> ops;
    wexa_proto::SignedAttestation attestation;
    std::map<std::string, wexa_proto::HomeKeys> home_keys;
    std::map<std::string, Contact> contacts;
    Conversations conversations;
    std::string endpoints_api;
    std::map<std::string, std::string> endpoints_homes;
    kt::KtState kt;
    sealed::SealedState sealed;
    link::LinkState link;
    backup::BackupState backup;
    rich::RichState rich;
    workspace::WsState ws;
    team::TeamState teams;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using R = Record;
        return std::tuple{j::required("ops", &R::ops),
                          j::required("attestation", &R::attestation),
                          j::required("home_keys", &R::home_keys),
                          j::required("contacts", &R::contacts),
                          j::required("conversations", &R::conversations),
                          j::defaulted("endpoints_api", &R::endpoints_api),
                          j::defaulted("endpoints_homes", &R::endpoints_homes),
                          j::defaulted("kt", &R::kt),
                          j::defaulted("sealed", &R::sealed),
                          j::defaulted("link", &R::link),
                          j::defaulted("backup", &R::backup),
                          j::lenient("rich", &R::rich),
                          j::lenient("ws", &R::ws),
                          j::lenient("teams", &R::teams)};
    }
    static constexpr bool json_array_form = false;
};

}  // namespace

Result<SecretBuffer> journal::encode_record(const Inner& inner, const journal::MessageChanges& changes) {
    std::string text;
    struct Wipe {
        std::string& s;
        ~Wipe() { wexa_crypto::wipe(s); }
    } wipe{text};
    text.append(4, '\0');
    wexa_base::json::Writer w = wexa_base::json::Writer::after(std::move(text));
    w.begin_object();
    write_sections(w, inner, "ops", [&] { changes.write(w, inner.messages); });
    w.end_object();
    text = w.take();
    const std::uint64_t n = text.size() - 4;
    if (n >= kMaxStateJson) return fail(Error::Storage{"state too large"});
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(n >> (8 * (3 - i)));
    auto exported = inner.device.export_state();
    if (!exported) return fail(Error::from_mls(exported.error()));
    SecretBuffer out(text.size() + exported->size());
    std::copy(text.begin(), text.end(), out.begin());
    std::copy(exported->begin(), exported->end(), out.begin() + static_cast<std::ptrdiff_t>(text.size()));
    wexa_crypto::wipe(*exported);
    return out;
}

Status journal::replay(ByteView record, Saved& saved, SecretBuffer& snapshot) {
    if (record.size() < 4) return fail(Error::Storage{"journal: corrupt record"});
    const std::uint64_t n = (std::uint64_t{record[0]} << 24) | (std::uint64_t{record[1]} << 16) |
                            (std::uint64_t{record[2]} << 8) | std::uint64_t{record[3]};
    if (4 + n > record.size()) return fail(Error::Storage{"journal: corrupt record"});
    auto read = wexa_base::json::read<Record>(wexa_base::as_text(record.subspan(4, n)));
    if (!read) return fail(Error::Storage{"journal: " + read.error()});
    Record& r = *read;
    WEXA_TRY_VOID(journal::apply(r.ops, saved.messages));
    saved.attestation = std::move(r.attestation);
    saved.home_keys = std::move(r.home_keys);
    saved.contacts = std::move(r.contacts);
    saved.conversations = std::move(r.conversations);
    saved.endpoints_api = std::move(r.endpoints_api);
    saved.endpoints_homes = std::move(r.endpoints_homes);
    saved.kt = std::move(r.kt);
    saved.sealed = std::move(r.sealed);
    saved.link = std::move(r.link);
    saved.backup = std::move(r.backup);
    saved.rich = std::move(r.rich);
    saved.ws = std::move(r.ws);
    saved.teams = std::move(r.teams);
    snapshot = SecretBuffer(record.subspan(4 + n));
    return {};
}

Result<std::optional<Loaded>> read_state(const vault::Vault& vault) {
    WEXA_TRY(auto plain, vault.load());
    if (!plain) return std::optional<Loaded>{};
    WEXA_TRY(Decoded decoded, decode_state(*plain));
    return std::optional<Loaded>(Loaded{std::move(decoded.saved), SecretBuffer(decoded.snapshot)});
}

Result<Restored> restore_state(Saved&& saved, ByteView snapshot, vault::Vault vault,
                               const net::Tables& tables) {
    struct WipeSecret {
        std::string& s;
        ~WipeSecret() { wexa_crypto::wipe(s); }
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
        net::Endpoints::assemble(saved.endpoints_api, std::move(saved.endpoints_homes), tables);
    std::string base = endpoints.api;
    net::Api api(base, saved.device_id, net::http(), std::move(key).value());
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
