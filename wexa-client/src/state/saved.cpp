#include "wexa-client/src/state/saved.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/journal.hpp"
#include "wexa-client/src/state/journal_sections.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/provider.hpp"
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

// What the state file is written from: the live state, or a saved state read back from the disk.
const std::string& api_of(const Inner& in) {
    return in.endpoints.api;
}
const std::string& api_of(const Saved& s) {
    return s.endpoints_api;
}
// Ordered whatever the endpoints keep.
std::map<std::string, std::string> homes_of(const Inner& in) {
    return {in.endpoints.homes.begin(), in.endpoints.homes.end()};
}
const std::map<std::string, std::string>& homes_of(const Saved& s) {
    return s.endpoints_homes;
}
std::string device_id_of(const Inner& in) {
    return std::string(in.api.device_id());
}
const std::string& device_id_of(const Saved& s) {
    return s.device_id;
}
Result<SecretBuffer> seed_of(const Inner& in) {
    return SecretBuffer(in.api.key().secret());
}
Result<SecretBuffer> seed_of(const Saved& s) {
    auto seed = wexa_proto::unb64(s.auth_secret);
    if (!seed) return fail(Error::Storage{"encode"});
    SecretBuffer out(*seed);
    wexa_crypto::wipe(*seed);
    return out;
}
std::string mls_key_of(const Inner& in) {
    return wexa_proto::b64(in.device.signature_key());
}
const std::string& mls_key_of(const Saved& s) {
    return s.mls_key;
}

// Every section but the identity, in the state file's order; `lists` writes the message lists between
// the conversations and the endpoints.
template <class State, class Lists>
void write_sections(json::Writer& w, const State& st, Lists&& lists) {
    member(w, "attestation", st.attestation);
    member(w, "home_keys", st.home_keys);
    member(w, "contacts", st.contacts);
    member(w, "conversations", st.conversations);
    w.key("messages");
    lists();
    member(w, "endpoints_api", api_of(st));
    member(w, "endpoints_homes", homes_of(st));
    member(w, "kt", st.kt);
    member(w, "sealed", st.sealed);
    member(w, "link", st.link);
    member(w, "backup", st.backup);
    member(w, "rich", st.rich);
    member(w, "ws", st.ws);
    member(w, "teams", st.teams);
}

constexpr std::size_t b64_size(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// The JSON begins with the request key's seed, written last, once no buffer holding it can grow.
constexpr std::string_view kOpen = R"({"v":1,"device_id":)";
constexpr std::string_view kSeedKey = R"(,"auth_secret":")";
constexpr std::string_view kAfterSeed = "\",";
// The seed is 32 bytes.
constexpr std::size_t kSeedSize = 32;

// A message list read from the state file is sized up front for at most this many bytes of messages
// per byte of its text.
constexpr std::size_t kRoomPerByte = 16;

// The 4-byte length and the state's JSON, appended to `out` with its head left as room; `lists` writes
// the message lists. fill_head puts the head in place.
struct Json {
    std::string device_id;
    std::size_t head = 0;
    std::size_t at = 0;
    std::uint64_t n = 0;
};
template <class State, class Lists>
Result<Json> write_json(std::string& out, const State& st, std::uint64_t max_json, Lists&& lists) {
    Json j;
    json::append_string(j.device_id, device_id_of(st));
    j.head = kOpen.size() + j.device_id.size() + kSeedKey.size() + b64_size(kSeedSize) + kAfterSeed.size();
    j.at = out.size();
    // Room for the length and the head; the writer's opening brace lands on the head's last byte.
    out.append(4 + j.head - 1, '\0');
    const std::size_t members_at = out.size() + 1;
    json::Writer w = json::Writer::after(std::move(out));
    w.begin_object();
    member(w, "mls_key", mls_key_of(st));
    write_sections(w, st, [&] { lists(w); });
    w.end_object();
    out = w.take();
    j.n = j.head + (out.size() - members_at);
    if (j.n >= max_json) return fail(Error::Storage{"state too large"});
    return j;
}

template <class State>
Status fill_head(char* out, const State& st, const Json& j) {
    const auto n32 = static_cast<std::uint32_t>(j.n);
    *out++ = static_cast<char>(n32 >> 24);
    *out++ = static_cast<char>(n32 >> 16);
    *out++ = static_cast<char>(n32 >> 8);
    *out++ = static_cast<char>(n32);
    auto put = [&](std::string_view part) { out = std::copy(part.begin(), part.end(), out); };
    put(kOpen);
    put(j.device_id);
    put(kSeedKey);
    {
        WEXA_TRY(SecretBuffer seed, seed_of(st));
        std::string b64 = wexa_proto::b64(seed);
        const bool fits = seed.size() == kSeedSize && b64.size() == b64_size(kSeedSize);
        if (fits) put(b64);
        wexa_crypto::wipe(b64);
        if (!fits) return fail(Error::Storage{"encode"});
    }
    put(kAfterSeed);
    return {};
}

// The state file's bytes from `st`, its message lists and the MLS storage snapshot `mls`.
template <class State>
Result<vault::Image> image_of(const State& st, const Messages& messages, ByteView mls, std::size_t last,
                              std::uint64_t max_json) {
    // Sized for the state as last saved, and for a few hundred bytes a message should the file be
    // missing or older; the kept buffer is usually big enough already.
    std::size_t count = 0;
    for (const auto& [id, list] : messages) count += list.size();
    vault::Image image(std::max(last + last / 16, count * 384));
    WEXA_TRY(Json j, write_json(image.bytes, st, max_json,
                                [&](json::Writer& w) { json::Codec<Messages>::write(w, messages); }));
    image.reserve(image.bytes.size() + mls.size() + vault::kTagSize);
    image.bytes.append(reinterpret_cast<const char*>(mls.data()), mls.size());
    image.bytes.append(vault::kTagSize, '\0');
    WEXA_TRY_VOID(fill_head(image.bytes.data() + j.at, st, j));
    return image;
}

}  // namespace

void MessageLists::write(json::Writer& w, const Messages& lists) {
    json::Codec<Messages>::write(w, lists);
}

json::Status MessageLists::read(const json::Value& v, Messages& out) {
    return json::Codec<Messages>::read(v, out);
}

bool MessageLists::parse(json::Scanner& s, Messages& out) {
    Messages lists;
    if (!s.object([&](std::string_view k) {
            std::string key(k);
            std::vector<Message> list;
            // Counted by a pass that only steps over the elements, with room for the messages the
            // journal adds (room never written takes no memory). The room is held to what elements
            // of that much text could fill, so that a list of tiny values claims little.
            const json::Scanner::Mark start = s.mark();
            std::size_t n = 0;
            if (s.array([&] {
                    ++n;
                    return s.skip();
                })) {
                const auto bytes = static_cast<std::size_t>(s.mark().pos - start.pos);
                list.reserve(std::min(n + n / 8 + 16, kRoomPerByte * bytes / sizeof(Message) + 1));
            }
            s.reset(start);
            if (!s.array([&] {
                    list.emplace_back();
                    return json::parse_as<json::Codec<Message>>(s, list.back());
                }))
                return false;
            lists.insert_or_assign(std::move(key), std::move(list));
            return true;
        }))
        return false;
    out = std::move(lists);
    return true;
}

Result<vault::Image> encode_image(const Inner& inner, std::uint64_t max_json) {
    auto exported = inner.device.export_state();
    if (!exported) return fail(Error::from_mls(exported.error()));
    struct Wipe {
        wexa_base::Bytes& b;
        ~Wipe() { wexa_crypto::wipe(b); }
    } wipe{*exported};
    return image_of(inner, inner.messages, *exported, inner.vault.file_size(), max_json);
}

Result<vault::Image> encode_image(const Saved& saved, ByteView mls, std::uint64_t max_json) {
    return image_of(saved, saved.messages, mls, 0, max_json);
}

Result<SecretBuffer> encode_state(const Inner& inner, std::uint64_t max_json) {
    WEXA_TRY(vault::Image image, encode_image(inner, max_json));
    return SecretBuffer(image.plaintext());
}

Status save_state(const Inner& inner, std::uint64_t max_json) {
    WEXA_TRY(vault::Image image, encode_image(inner, max_json));
    return inner.vault.save(image);
}

namespace {

constexpr std::string_view kSavedLog = "wexa_client::state";

journal::File journal_of(const vault::Vault& v) {
    return journal::File(v.path().parent_path(), v.key(), &v.ops());
}

// A new journal holds its header and the empty record 0.
constexpr std::uint64_t kFreshJournal = journal::kHeaderSize + 4 + journal::kRecordOverhead;

// A compaction in the background: the state file and the records its journal held when it began are
// read back from the disk and written as a new state file beside the old one, with no lock; then, under
// the journal's lock, the records appended meanwhile are carried over into the new file's journal, the
// state file is renamed into place and that journal installed, as compact() does. A crash at any point
// opens to the old pair or the new one, both holding every record saved.
Status compact_from_files(journal::Background& bg, const vault::Vault& v, ByteView base,
                          std::uint64_t failed_appends) {
    WEXA_TRY(auto loaded, read_state(v));
    // Stale (another compaction replaced the file) or nothing to fold.
    if (!loaded || !std::ranges::equal(loaded->generation, base) || !loaded->journal ||
        loaded->journal->from_temp || loaded->journal->lost || loaded->journal->next_seq == 1)
        return {};
    // What was folded: the records before `folded_seq`, up to `folded_size`.
    const std::uint64_t folded_seq = loaded->journal->next_seq, folded_size = loaded->journal->size;
    std::uint64_t size = 0;
    wexa_base::Bytes made;
    {
        WEXA_TRY(vault::Image image, encode_image(loaded->saved, loaded->snapshot.view()));
        wexa_crypto::wipe(loaded->saved.auth_secret);
        loaded.reset();
        size = image.bytes.size();
        if (std::lock_guard held(bg.mu); bg.closed) return {};
        WEXA_TRY(made, v.write_aside(image, v.next_path()));
    }
    const std::string next = v.next_path().string();
    std::lock_guard held(bg.mu);
    journal::Saving* s = bg.owner;
    if (bg.closed || !s || !std::ranges::equal(s->generation, base) || s->seq < folded_seq ||
        s->size < folded_size || bg.failed_appends != failed_appends) {
        v.ops().unlink(next.c_str());
        return {};
    }
    const journal::File file = journal_of(v);
    auto carried = file.read_range(base, folded_seq, folded_size, s->size);
    if (!carried) {
        v.ops().unlink(next.c_str());
        return fail(carried.error());
    }
    auto journal_size = file.prepare(made, *carried);
    if (!journal_size) {
        v.ops().unlink(next.c_str());
        return fail(journal_size.error());
    }
    WEXA_TRY_VOID(v.put_in_place(v.next_path()));
    // From here the state file is the new one: should its journal not be installed, the next open
    // takes it up from the temporary file, and this state writes the whole state again.
    if (auto installed = file.install(); !installed) {
        journal::drop_sections(s->generation);
        s->generation.clear();
        return installed;
    }
    // The new pair holds what the old one held, so the copy of its sections stays as it is.
    journal::rename_sections(base, made);
    s->generation = std::move(made);
    s->seq = carried->size() + 1;
    s->size = *journal_size;
    s->snapshot = size;
    s->unsynced = false;
    ++bg.done;
    return {};
}

// Under the journal's lock, after a save that left a compaction due.
void compact_in_background(const Inner& inner) {
    journal::Background& bg = *inner.saving.background;
    if (bg.closed || bg.running || inner.saving.size < bg.retry_at) return;
    if (bg.thread.joinable()) bg.thread.join();
    bg.running = true;
    bg.thread = std::thread(
        [&bg, v = vault::Vault(inner.vault.path().parent_path(), inner.vault.key(), &inner.vault.ops()),
         base = inner.saving.generation, failed = bg.failed_appends, before = bg.done] {
            auto done = compact_from_files(bg, v, base, failed);
            if (!done)
                wexa_base::log::warn(kSavedLog, "state: compaction in the background: {}",
                                     done.error().to_string());
            std::lock_guard held(bg.mu);
            // One that put nothing in place is tried again once the journal has grown some more; the
            // save on the path compacts whole should it reach twice the due size first.
            bg.retry_at = bg.done == before && bg.owner ? bg.owner->size + bg.owner->snapshot / 16 : 0;
            bg.running = false;
        });
}

}  // namespace

namespace journal {

Saving::Saving() : background(std::make_unique<Background>()) {
    background->owner = this;
}

Saving::~Saving() {
    if (background) close();
}

Saving::Saving(Saving&& other) noexcept
    : messages(std::move(other.messages)), mls(std::move(other.mls)), later(std::move(other.later)) {
    std::lock_guard held(other.background->mu);
    generation = std::move(other.generation);
    seq = other.seq;
    size = other.size;
    snapshot = other.snapshot;
    unsynced = other.unsynced;
    background = std::move(other.background);
    background->owner = this;
    other.background = std::make_unique<Background>();
    other.background->owner = &other;
}

Saving& Saving::operator=(Saving&& other) noexcept {
    if (this == &other) return *this;
    close();
    background->thread = std::thread();
    messages = std::move(other.messages);
    mls = std::move(other.mls);
    later = std::move(other.later);
    std::lock_guard held(other.background->mu);
    generation = std::move(other.generation);
    seq = other.seq;
    size = other.size;
    snapshot = other.snapshot;
    unsynced = other.unsynced;
    std::swap(background, other.background);
    background->owner = this;
    other.background->owner = &other;
    return *this;
}

void Saving::close() const {
    {
        std::lock_guard held(background->mu);
        background->closed = true;
    }
    if (background->thread.joinable()) background->thread.join();
}

void Saving::settle() const {
    std::thread done;
    {
        std::lock_guard held(background->mu);
        if (background->running) done.swap(background->thread);
    }
    if (done.joinable()) done.join();
}

}  // namespace journal

Status Inner::save() const {
    return save_record(true);
}

Status Inner::save_unsynced() const {
    return save_record(false);
}

std::optional<journal::LateSync> Inner::late_sync() const {
    auto held = saving.hold();
    if (!saving.unsynced) return std::nullopt;
    return journal::LateSync{journal_of(vault), saving.generation, saving.size};
}

void Inner::synced(const journal::LateSync& done) const {
    auto held = saving.hold();
    if (saving.generation == done.generation && saving.size == done.size) saving.unsynced = false;
}

Status Inner::save_record(bool sync) const {
    if (closed) return fail(Error::Refused{"not signed in"});
    auto held = saving.hold();
    // Without the copy of what the journal's sections hold (a journal this process did not write or
    // take up), a record could not say what left them. A due compaction runs in the background; only
    // a journal twice past due (one the background could not compact) is compacted here.
    if (!saving.live() || journal::compaction_due(saving.size / 2, saving.snapshot) ||
        !journal::sections_for(saving.generation).known()) {
        held.unlock();
        return compact();
    }
    for (auto& key : device.provider().storage().take_changed()) saving.mls.insert(std::move(key));
    journal::LaterOps later = saving.later.find(teams.later);
    WEXA_TRY(SecretBuffer record, journal::encode_record(*this, saving.messages, later, saving.mls));
    // A failed append leaves the position where it was: the next one overwrites what it left. Only the
    // last record may go unsynced, so one after an unsynced one syncs both.
    sync = sync || saving.unsynced;
    auto end = journal_of(vault).append(saving.generation, saving.seq, saving.size, record.view(), sync);
    if (!end) {
        ++saving.background->failed_appends;
        return fail(end.error());
    }
    saving.unsynced = !sync;
    saving.size = *end;
    ++saving.seq;
    saving.messages.saved(messages);
    saving.later.saved(std::move(later));
    journal::sections_for(saving.generation).taken(*this);
    saving.mls.clear();
    if (journal::compaction_due(saving.size, saving.snapshot)) compact_in_background(*this);
    return {};
}

Status Inner::compact() const {
    if (closed) return fail(Error::Refused{"not signed in"});
    auto held = saving.hold();
    // The whole MLS storage goes into the image.
    (void)device.provider().storage().take_changed();
    saving.mls.clear();
    WEXA_TRY(vault::Image image, encode_image(*this));
    const std::uint64_t size = image.bytes.size();
    const journal::File file = journal_of(vault);
    wexa_base::Bytes made;
    // Until the new journal is in place the old one may no longer go with the file on disk: should
    // anything fail from here, the next save writes the whole state again.
    journal::drop_sections(saving.generation);
    saving.generation.clear();
    WEXA_TRY_VOID(vault.save(image, [&](ByteView nonce) {
        made.assign(nonce.begin(), nonce.end());
        return file.prepare(nonce);
    }));
    WEXA_TRY_VOID(file.install());
    saving.generation = std::move(made);
    saving.seq = 1;
    saving.size = kFreshJournal;
    saving.snapshot = size;
    saving.unsynced = false;
    saving.background->retry_at = 0;
    saving.messages.saved(messages);
    saving.later.saved(teams.later);
    journal::sections_for(saving.generation).saved(*this);
    return {};
}

Status resume_journal(Inner& inner, const Loaded& loaded) {
    if (!loaded.journal) return {};
    const journal::Found& found = *loaded.journal;
    const journal::File file = journal_of(inner.vault);
    if (found.from_temp) WEXA_TRY_VOID(file.adopt());
    if (found.torn) {
        wexa_base::log::warn(kSavedLog, "state: journal: the last record was cut short and is dropped");
        WEXA_TRY_VOID(file.cut(found.size));
    }
    inner.saving.generation = loaded.generation;
    inner.saving.seq = found.next_seq;
    inner.saving.size = found.size;
    inner.saving.snapshot = loaded.snapshot_size;
    inner.saving.messages.saved(inner.messages);
    inner.saving.later.saved(inner.teams.later);
    journal::sections_for(inner.saving.generation).saved(inner);
    (void)inner.device.provider().storage().take_changed();
    inner.saving.mls.clear();
    if (found.lost) {
        // The next record goes where the damage began. Should it not be written, the next open finds
        // the same damage and says so again.
        inner.lost_saves(found.lost);
        if (auto saved = inner.save(); !saved)
            wexa_base::log::warn(kSavedLog, "state: journal: save after lost saves: {}",
                                 saved.error().to_string());
    }
    return {};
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

Result<std::optional<Loaded>> read_state(const vault::Vault& vault) {
    WEXA_TRY(auto plain, vault.load());
    if (!plain) return std::optional<Loaded>{};
    WEXA_TRY(Decoded decoded, decode_state(*plain));
    Loaded loaded{std::move(decoded.saved), SecretBuffer(decoded.snapshot)};
    const ByteView nonce = plain->nonce();
    loaded.generation.assign(nonce.begin(), nonce.end());
    loaded.snapshot_size = plain->size() + vault::kMinFileSize;
    WEXA_TRY(auto found, journal_of(vault).read(nonce));
    if (found && !found->records.empty()) {
        auto decoded_mls = wexa_core::decode_state(loaded.snapshot);
        if (!decoded_mls) return fail(Error::from_mls(decoded_mls.error()));
        wexa_core::StorageMap& mls = *decoded_mls;
        struct WipeValues {
            wexa_core::StorageMap& m;
            ~WipeValues() {
                for (auto& [k, v] : m) wexa_crypto::wipe(v);
            }
        } wipe_values{mls};
        for (const auto& record : found->records)
            WEXA_TRY_VOID(journal::replay(record.view(), loaded.saved, mls));
        auto encoded = wexa_core::encode_state(mls);
        if (!encoded) return fail(Error::from_mls(encoded.error()));
        loaded.snapshot = SecretBuffer(*encoded);
        wexa_crypto::wipe(*encoded);
        found->records.clear();
    }
    if (found) loaded.journal = std::move(found);
    return std::optional<Loaded>(std::move(loaded));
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
