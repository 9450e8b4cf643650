// A journal record's plaintext: written in the current form, read in that and the earlier ones.
#include <algorithm>

#include <fmt/format.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/state/journal.hpp"
#include "wexa-client/src/state/journal_sections.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-core/src/provider.hpp"
#include "wexa-crypto/src/wipe.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client::journal {

namespace {

namespace json = wexa_base::json;
using wexa_base::ByteView;
using wexa_crypto::SecretBuffer;

// Every record of the current form begins so; the earlier forms begin with the device id.
constexpr std::string_view kOpen = R"({"v":1,"sections":)";

Error record_storage(std::string text) {
    return Error::Storage{std::move(text)};
}

// The buffer is moved into the writer and taken back, so the value is appended to what out already
// holds.
template <class T>
void put(std::string& out, const T& v) {
    json::Writer w = json::Writer::after(std::move(out));
    json::Codec<T>::write(w, v);
    out = w.take();
}

// The current form.
struct Changes {
    std::uint32_t v = 0;
    // Kept as a parsed value, since apply_sections picks the members out of it itself.
    json::Value sections;
    std::vector<MessageOp> ops;
    std::optional<LaterOps> later;
    std::vector<std::string> mls_gone;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using C = Changes;
        return std::tuple{j::required("v", &C::v), j::required("sections", &C::sections),
                          j::required("ops", &C::ops), j::optional("later", &C::later),
                          j::required("mls_gone", &C::mls_gone)};
    }
    static constexpr bool json_array_form = false;
};

// What follows the state in a record of the earlier forms: a state in the state file's form whose
// message lists (and, with "later", reminders and scheduled messages) are left empty, then the changes
// of those after it.
struct After {
    std::vector<MessageOp> ops;
    std::optional<LaterOps> later;
    // Base64 of the MLS storage keys erased.
    std::vector<std::string> mls_gone;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("ops", &After::ops), j::optional("later", &After::later),
                          j::required("mls_gone", &After::mls_gone)};
    }
    static constexpr bool json_array_form = false;
};

// Decodes the whole list before anything is erased: one key that is not valid base64 fails the
// record, not just that key.
Result<std::vector<wexa_base::Bytes>> erased_keys(const std::vector<std::string>& mls_gone) {
    std::vector<wexa_base::Bytes> gone;
    for (const auto& key : mls_gone) {
        auto bytes = wexa_proto::unb64(key);
        if (!bytes) return wexa_base::fail(record_storage("journal: mls_gone: " + bytes.error().to_string()));
        gone.push_back(std::move(bytes).value());
    }
    return gone;
}

// Moves the values out of written, so the caller's map is spent afterwards. A key in gone that mls
// does not hold is passed over.
void apply_mls(wexa_core::StorageMap& written, const std::vector<wexa_base::Bytes>& gone,
               wexa_core::StorageMap& mls) {
    for (auto& [key, value] : written) {
        auto& slot = mls[key];
        // The old value is wiped while the slot still owns it; after the move its bytes could no
        // longer be reached. For a new key the slot is empty.
        wexa_crypto::wipe(slot);
        slot = std::move(value);
    }
    for (const auto& key : gone)
        if (auto it = mls.find(key); it != mls.end()) {
            wexa_crypto::wipe(it->second);
            mls.erase(it);
        }
}

// The state part is read as the state file is, so the record's sections read as they would there.
Status replay_earlier(ByteView record, std::string_view text, Saved& saved, wexa_core::StorageMap& mls) {
    // Takes the record with its length and MLS entries, because an earlier record is laid out as a
    // whole state file.
    auto decoded = decode_state(record);
    if (!decoded) {
        const Error::Storage* failed = decoded.error().get<Error::Storage>();
        std::string why = failed ? failed->text : decoded.error().to_string();
        // The seven characters of "state: " are swapped for the journal's prefix, so "state: bad
        // length" would be reported as "journal: bad length".
        if (why.starts_with("state: ")) why = "journal: " + why.substr(7);
        return wexa_base::fail(record_storage(std::move(why)));
    }
    Saved& r = decoded->saved;
    struct WipeSecret {
        std::string& s;
        ~WipeSecret() { wexa_crypto::wipe(s); }
    } wipe_secret{r.auth_secret};
    // The same text is parsed a second time, now for the members that follow the state.
    auto after = json::read<After>(text);
    if (!after) return wexa_base::fail(record_storage("journal: " + after.error()));
    auto written = wexa_core::decode_state(decoded->snapshot);
    if (!written) return wexa_base::fail(record_storage("journal: " + written.error().to_string()));
    WEXA_TRY(auto gone, erased_keys(after->mls_gone));
    // The record's own lists are empty, so the changes are made to the lists already in saved,
    // which then move into r. Without that move, replacing saved below would lose every message.
    WEXA_TRY_VOID(journal::apply(after->ops, saved.messages));
    r.messages = std::move(saved.messages);
    // Without "later" the reminders and scheduled messages decoded with the state stand as they
    // are.
    if (after->later) {
        journal::apply(std::move(*after->later), saved.teams.later);
        r.teams.later = std::move(saved.teams.later);
    }
    wexa_crypto::wipe(saved.auth_secret);
    saved = std::move(r);
    apply_mls(*written, gone, mls);
    return {};
}

}  // namespace

// Builds four bytes of length, the JSON text of that length, then the encoded MLS entries. The
// inputs are only read, so noting them as saved is left to the caller.
Result<SecretBuffer> encode_record(const Inner& inner, const MessageChanges& changes, const LaterOps& later,
                                   const std::set<wexa_base::Bytes>& mls) {
    // The entries written since the last save, and the keys erased.
    wexa_core::StorageMap written;
    struct WipeValues {
        wexa_core::StorageMap& m;
        ~WipeValues() {
            for (auto& [k, v] : m) wexa_crypto::wipe(v);
        }
    } wipe_values{written};
    std::vector<std::string> gone;
    const auto& storage_map = inner.device.provider().storage();
    // The set only names keys; what storage holds now decides. A key written and then erased since
    // the last save ends up in gone alone.
    for (const auto& key : mls) {
        if (auto value = storage_map.get(key))
            written.emplace(key, std::move(*value));
        else
            gone.push_back(wexa_proto::b64(key));
    }

    // Room for the length first.
    std::string text(4, '\0');
    // Holds a reference, so it wipes whatever text owns on every return, also after the buffer has
    // passed through the writers.
    struct Wipe {
        std::string& s;
        ~Wipe() { wexa_crypto::wipe(s); }
    } wipe{text};
    text.reserve(std::size_t{4} << 10);
    text += kOpen;
    // The object is joined by hand: kOpen stops right after "sections":, so a complete JSON value
    // has to follow here, and the closing brace comes last.
    text += sections_for(inner.saving.generation).find(inner);
    text += R"(,"ops":)";
    {
        json::Writer w = json::Writer::after(std::move(text));
        changes.write(w, inner.messages);
        text = w.take();
    }
    text += R"(,"later":)";
    put(text, later);
    text += R"(,"mls_gone":)";
    put(text, gone);
    text += '}';
    const std::uint64_t n = text.size() - 4;
    // The limit covers the JSON alone; the MLS entries are not counted.
    if (n >= kMaxStateJson) return wexa_base::fail(record_storage("state too large"));
    // Big-endian, as replay reads it: for n = 1000 the bytes are 0, 0, 3 and 232, since 1000 is 3
    // * 256 + 232.
    for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));

    auto entries = wexa_core::encode_state(written);
    if (!entries) return wexa_base::fail(Error::from_mls(entries.error()));
    SecretBuffer out(text.size() + entries->size());
    std::copy(text.begin(), text.end(), out.begin());
    std::copy(entries->begin(), entries->end(), out.begin() + static_cast<std::ptrdiff_t>(text.size()));
    wexa_crypto::wipe(*entries);
    return out;
}

// Applies one record on top of saved and mls. On failure mls is unchanged, but saved may already
// hold part of the record.
Status replay(ByteView record, Saved& saved, wexa_core::StorageMap& mls) {
    if (record.size() < 4) return wexa_base::fail(record_storage("journal: corrupt record"));
    const std::uint64_t n = (std::uint64_t{record[0]} << 24) | (std::uint64_t{record[1]} << 16) |
                            (std::uint64_t{record[2]} << 8) | std::uint64_t{record[3]};
    // The sum is made in 64 bits, so a length near the 32-bit maximum cannot wrap. A record of 10
    // bytes may claim at most 6 bytes of text.
    if (4 + n > record.size()) return wexa_base::fail(record_storage("journal: corrupt record"));
    const std::string_view text = wexa_base::as_text(record.subspan(4, n));
    const ByteView entries = record.subspan(4 + n);
    // The form is told by exact bytes, so any change in spacing or member order at the start of a
    // written record would send it to the earlier reader.
    if (!text.starts_with(kOpen)) return replay_earlier(record, text, saved, mls);

    auto read = json::read<Changes>(text);
    if (!read) return wexa_base::fail(record_storage("journal: " + read.error()));
    Changes& r = *read;
    // kOpen spells the version as a literal 1, so it and kStateVersion have to change together, or
    // records just written would be refused here.
    if (r.v != kStateVersion)
        return wexa_base::fail(record_storage(fmt::format("state version {} not supported", r.v)));
    // The entries and erased keys are decoded before the first change to saved, so a record
    // damaged there changes nothing.
    auto written = wexa_core::decode_state(entries);
    if (!written) return wexa_base::fail(record_storage("journal: " + written.error().to_string()));
    WEXA_TRY(auto gone, erased_keys(r.mls_gone));
    WEXA_TRY_VOID(journal::apply(r.ops, saved.messages));
    if (r.later) journal::apply(std::move(*r.later), saved.teams.later);
    WEXA_TRY_VOID(apply_sections(r.sections, saved));
    // Comes last because it cannot report a failure, and every step that can has passed by now.
    apply_mls(*written, gone, mls);
    return {};
}

}  // namespace wexa_client::journal
