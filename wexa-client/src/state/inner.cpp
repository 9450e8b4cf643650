/*
 * Keeps each conversation's message list in step with what is derived from it: the id index, the
 * changes noted for the next save and the cached earliest expiry. An append, an in-place change or
 * an erase is reported for that one message, while a dropped or rebuilt list is reported as a
 * whole. Lookups go through the index, which is handed the current list along with the id. The
 * free functions at the end supply the data directory, the clock and random ids.
 */
#include "wexa-client/src/state/inner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/records/decorations/timers.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

namespace fs = std::filesystem;

std::string Inner::my_account() const {
    auto account = wexa_proto::account_of(api.device_id());
    return account ? std::move(account).value() : std::string();
}

std::size_t Inner::message_position(std::string_view conversation, std::string_view id) const {
    auto it = messages.find(std::string(conversation));
    if (it == messages.end()) return MessageIndex::npos;
    return message_index.find(conversation, it->second, id);
}

// The pointer goes into the stored vector, so adding to or erasing from that conversation can
// leave it dangling.
const Message* Inner::find_message(std::string_view conversation, std::string_view id) const {
    auto it = messages.find(std::string(conversation));
    if (it == messages.end()) return nullptr;
    const std::size_t at = message_index.find(conversation, it->second, id);
    return at == MessageIndex::npos ? nullptr : &it->second[at];
}

Message& Inner::add_message(std::string_view conversation, Message m) {
    // A sweep that knew every message before this one still does, so a new message costs no sweep.
    const bool swept = next_expiry != 0 && rich::stored_count(messages) == expiry_count;
    auto& list = messages[std::string(conversation)];
    list.push_back(std::move(m));
    // The check above ran before the push, as the push itself changes the count: with 40 stored
    // and 40 counted, both now become 41 and the cached expiry stays valid.
    if (swept) ++expiry_count;
    if (auto at = rich::expiry_of(list.back()); at && next_expiry != 0)
        next_expiry = std::min(next_expiry, *at);
    message_index.appended(conversation, list);
    if (saving.live()) saving.messages.appended(conversation, list.back());
    return list.back();
}

void Inner::message_changed(std::string_view conversation, std::size_t index) {
    auto it = messages.find(std::string(conversation));
    if (it == messages.end() || index >= it->second.size()) return;
    message_index.changed(conversation, it->second, index);
    if (saving.live()) saving.messages.replaced(conversation, index, it->second[index]);
}

void Inner::message_changed(std::string_view conversation, const Message& m) {
    auto it = messages.find(std::string(conversation));
    if (it == messages.end() || it->second.empty()) return;
    const Message* first = it->second.data();
    if (&m < first || &m >= first + it->second.size()) return;
    // Vector elements are contiguous, so the pointer difference is the index: an `m` at first + 3
    // gives 3.
    message_changed(conversation, static_cast<std::size_t>(&m - first));
}

void Inner::erase_message(std::string_view conversation, std::size_t index) {
    auto it = messages.find(std::string(conversation));
    if (it == messages.end() || index >= it->second.size()) return;
    // Must come before the erase, while the index still leads to the message whose id is noted.
    if (saving.live()) saving.messages.erased(conversation, index, it->second[index].id);
    // Compared before the erase too. The cached expiry may stay earlier than needed, but never
    // later than a remaining message's.
    if (next_expiry != 0 && rich::stored_count(messages) == expiry_count) --expiry_count;
    it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(index));
    // Every later message moved down one place, so the conversation's indexed positions no longer
    // hold.
    message_index.forget(conversation);
}

void Inner::drop_messages(std::string_view conversation) {
    messages.erase(std::string(conversation));
    // Texts held back for a key change go with the conversation, so accepting it later stores nothing.
    rich.held.erase(std::string(conversation));
    messages_rewritten(conversation);
}

void Inner::messages_rewritten(std::string_view conversation) {
    message_index.forget(conversation);
    if (saving.live()) saving.messages.whole(conversation);
}

fs::path Inner::att_dir() const {
    fs::path dir = vault.path().parent_path();
    // A bare file name has no parent path, which gives "./attachments".
    return (dir.empty() ? fs::path(".") : dir) / "attachments";
}

fs::path default_dir(std::string_view name) {
    const char* home = std::getenv("WEXA_HOME");
    if (home != nullptr && *home != '\0') return fs::path(home);
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && fs::path(xdg).is_absolute()) return fs::path(xdg) / name;
    const char* user_home = std::getenv("HOME");
    if (user_home != nullptr) return fs::path(user_home) / ".local/share" / name;
    return fs::path(".") / name;
}

bool has_account(const fs::path& dir) {
    struct stat st {};
    return ::stat((dir / vault::kFileName).c_str(), &st) == 0;
}

std::uint64_t now_ms() {
    return wexa_base::rt::process_clock().now_ms();
}

std::string rand_hex(std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    wexa_base::Bytes bytes = wexa_crypto::random(n);
    std::string out;
    out.reserve(2 * n);
    for (std::uint8_t b : bytes) {
        // High half first: the byte 0xa7 becomes "a7", and a byte below 16 keeps its leading zero.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace wexa_client
