/*
 * Keeps the calls of each device in memory and derives their media keys, ring expiries and display
 * texts. Secrets enter through keep_epoch, and keys_response turns the kept ones into a frame key
 * per participant and epoch plus a code for comparing. Only book and tick lock for themselves; the
 * helpers that take a Call rely on the caller holding the mutex of the Book it lives in. tick
 * reports expired rings without changing their state, so the caller has to end those calls.
 */
#include "wexa-client/src/records/calls/book.hpp"

#include "wexa-base/src/ascii.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-crypto/src/hkdf.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/identity.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace wexa_client::calls {

namespace {

// Separate labels keep the frame keys and the verify code independent although both come from one
// secret. Participants must use identical bytes here to derive the same values.
constexpr std::string_view kFrameInfo = "WEXA call v1 frame key";
constexpr std::string_view kVerifyInfo = "WEXA call v1 verify";

wexa_crypto::SecretBuffer derive(const wexa_crypto::SecretBuffer& base, std::string_view label,
                                 std::string_view suffix) {
    wexa_base::Bytes info(label.begin(), label.end());
    // The zero byte marks where the label ends and the suffix begins, so two different pairs
    // cannot run together into the same info.
    info.push_back(0);
    info.insert(info.end(), suffix.begin(), suffix.end());
    auto prk = wexa_crypto::hkdf_extract({}, base.view());
    auto out = wexa_crypto::hkdf_expand(prk.view(), info, 32);
    // 32 bytes from a 32-byte PRK cannot fail.
    return out ? std::move(*out) : wexa_crypto::SecretBuffer(32);
}

std::string verify_code(const wexa_crypto::SecretBuffer& base) {
    auto out = derive(base, kVerifyInfo, {});
    std::uint64_t v = 0;
    // The first eight bytes are read as one big-endian number, which code_text then cuts to twelve
    // digits.
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | out[i];
    return code_text(v);
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

void KindCodec::write(json::Writer& w, SignalKind kind) {
    json::Codec<SignalKind>::write(w, kind);
}

json::Status KindCodec::read(const json::Value& v, SignalKind& out) {
    // The plain codec does the reading; the rest only builds a clearer error once it has failed.
    auto st = json::Codec<SignalKind>::read(v, out);
    if (st) return st;
    // The tag itself, in either of the forms the tag reader takes; anything else keeps its error.
    std::string_view text;
    // Both "x" and {"x": null} name the tag x. Other shapes have no tag to quote.
    if (v.is_string())
        text = v.as_string();
    else if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null())
        text = v.as_object()[0].key;
    else
        return st;
    std::string expected;
    for (const auto& [kind, tag] : json::EnumTags<SignalKind>::tags)
        expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", tag);
    return wexa_base::fail(
        fmt::format("unknown variant `{}`, expected one of {}", json::to_valid_utf8(text), expected));
}

bool KindCodec::parse(json::Scanner& s, SignalKind& out) {
    return json::Codec<SignalKind>::parse(s, out);
}

bool Book::in_a_call() const {
    return std::any_of(calls.begin(), calls.end(), [](const auto& kv) {
        // A ringing call does not count, since this device has not joined it yet.
        auto s = kv.second.info.state;
        return s == CallState::outgoing || s == CallState::active;
    });
}

std::shared_ptr<Book> book(std::string_view device) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::shared_ptr<Book>> books;
    // This mutex guards the map of books only. The contents of the returned book need its own
    // mutex.
    std::lock_guard lock(mu);
    auto& slot = books[std::string(device)];
    if (!slot) slot = std::make_shared<Book>();
    return slot;
}

bool is_hex(std::string_view text, std::size_t n) {
    // Here n counts characters, whereas in hexed it counts random bytes: hexed(16) gives 32
    // characters.
    return text.size() == n && wexa_base::ascii::is_lower_hex(text);
}

std::string hexed(std::size_t n) {
    return wexa_base::hex(wexa_crypto::random(n));
}

std::optional<std::string> account(std::string_view device) {
    auto a = wexa_proto::account_of(device);
    if (!a) return std::nullopt;
    return std::move(*a);
}

bool is_group(const std::vector<std::string>& members) {
    std::vector<std::string> accounts;
    for (const auto& m : members)
        if (auto a = account(m)) accounts.push_back(std::move(*a));
    // unique drops only neighbouring duplicates, hence the sort. Three devices of two accounts
    // leave two entries, which is no group.
    std::sort(accounts.begin(), accounts.end());
    accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
    return accounts.size() > 2;
}

std::vector<std::string> other_accounts(const std::vector<std::string>& members,
                                        const std::optional<std::string>& of) {
    std::vector<std::string> out;
    for (const auto& m : members)
        if (account(m) != of) out.push_back(m);
    return out;
}

void keep_epoch(Call& call, std::uint64_t epoch, wexa_crypto::SecretBuffer secret, std::uint64_t now) {
    // The first secret of an epoch wins. A repeat must not replace its arrival time either, as
    // that would restart the switch delay in keys_response.
    if (call.epochs.contains(epoch)) return;
    // The map is ordered by epoch, so trimming from the front drops the lowest. A late epoch below
    // three kept ones is therefore inserted and removed at once.
    call.epochs.emplace(epoch, EpochBase{std::move(secret), now});
    while (call.epochs.size() > kKeptEpochs) call.epochs.erase(call.epochs.begin());
}

Result<CallKeys> keys_response(const Call& call, const std::vector<std::string>& pids, std::uint64_t now) {
    if (call.epochs.empty()) return fail(Error::Protocol{"no key yet"});
    const auto& [newest, base] = *call.epochs.rbegin();
    std::uint64_t send = newest;
    // For the first 500 ms sending stays on the previous epoch, while the new key is already
    // handed out. With epochs 4 and 5, and 5 stored at 10000, time 10499 sends with 4 and 10500
    // with 5. A clock that stepped back counts as age 0.
    if (call.epochs.size() >= 2 && (now > base.at ? now - base.at : 0) < kSwitchMs)
        send = std::prev(call.epochs.end(), 2)->first;

    // Requested ids of the wrong form are skipped without an error. This device and the known
    // participants are added if missing, so their keys are present even when the page did not ask.
    std::vector<std::string> ids;
    for (const auto& p : pids)
        if (is_hex(p, 32)) ids.push_back(p);
    if (!contains(ids, call.pid)) ids.push_back(call.pid);
    for (const auto& peer : call.info.participants)
        if (!contains(ids, peer.pid)) ids.push_back(peer.pid);

    // An index is the low four bits of the epoch, so epoch 18 becomes 2. Three consecutive epochs
    // cannot share one.
    CallKeys out{
        .epoch = newest, .send_index = static_cast<std::uint8_t>(send & 0xF), .keys = {}, .verify = {}};
    out.keys.reserve(call.epochs.size() * ids.size());
    for (const auto& [epoch, kept] : call.epochs) {
        for (const auto& id : ids) {
            auto key = derive(kept.base, kFrameInfo, id);
            out.keys.push_back({id, static_cast<std::uint8_t>(epoch & 0xF), wexa_base::b64(key.view())});
        }
    }
    // The code follows the newest epoch, even while sending still uses the previous one.
    out.verify = verify_code(base.base);
    return out;
}

void drop_departed(Call& call, std::string_view me, const std::vector<std::string>& members) {
    // This device stays listed even when the member list lacks it.
    auto gone = [&](const std::string& device) { return device != me && !contains(members, device); };
    std::erase_if(call.info.participants, [&](const CallPeer& p) { return gone(p.device); });
    std::erase_if(call.info.recording, [&](const CallRecorder& r) { return gone(r.device); });
}

void remove_participant(Call& call, std::string_view device) {
    std::erase_if(call.info.participants, [&](const CallPeer& p) { return p.device == device; });
}

std::string code_text(std::uint64_t v) {
    // Zero padding guarantees the twelve characters that the cuts below need: 42 becomes "0000
    // 0000 0042".
    auto digits = fmt::format("{:012}", v % 1'000'000'000'000ULL);
    return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4);
}

std::string duration_label(std::uint64_t ms) {
    std::uint64_t s = ms / 1000;
    // Fractions are cut, not rounded: 59999 gives "59s", 61000 gives "1m 01s" and 3660000 gives
    // "1h 01m".
    if (ms < 60'000) return fmt::format("{}s", s);
    if (ms < 3'600'000) return fmt::format("{}m {:02}s", s / 60, s % 60);
    return fmt::format("{}h {:02}m", s / 3600, (s % 3600) / 60);
}

std::string end_line(bool video, std::string_view reason, std::uint64_t connected_at, std::uint64_t now) {
    std::string kind = video ? "Video call" : "Voice call";
    // A call that connected shows its duration whatever the reason; 0 means it never connected.
    if (connected_at != 0)
        return kind + " \u00b7 " + duration_label(now > connected_at ? now - connected_at : 0);
    if (reason == "busy") return kind + ": busy";
    if (reason == "missed") return video ? "Missed video call" : "Missed voice call";
    if (reason == "removed") return kind + " ended: you left this conversation";
    if (reason == "declined") return kind + " declined";
    if (reason == "no_answer") return kind + ": no answer";
    if (reason == "cancelled") return kind + " cancelled";
    if (reason == "answered_elsewhere") return kind + " answered on another device";
    if (reason == "declined_elsewhere") return kind + " declined on another device";
    return kind + " ended";
}

std::vector<Expired> tick(Book& book, std::uint64_t now) {
    std::lock_guard lock(book.mu);
    std::vector<Expired> out;
    for (const auto& [id, call] : book.calls) {
        // A ring is due at exactly ring_until. The call is reported again on each later tick until
        // its state changes.
        if (now < call.info.ring_until) continue;
        if (call.info.state == CallState::outgoing) {
            Signal hangup{.kind = SignalKind::hangup, .call = id, .ts = now, .video = call.info.video};
            out.push_back({id, std::move(hangup), "no_answer"});
        } else if (call.info.state == CallState::ringing) {
            out.push_back({id, std::nullopt, "missed"});
        }
    }
    // Erasing waits until the loop above is done, as it would invalidate that loop's iterator. An
    // ended_at later than now counts as age 0, because unsigned subtraction would wrap and forget
    // the call at once.
    std::erase_if(book.calls, [&](const auto& kv) {
        const Call& c = kv.second;
        return c.info.state == CallState::ended && (now > c.ended_at ? now - c.ended_at : 0) >= kForgetMs;
    });
    return out;
}

}  // namespace wexa_client::calls
