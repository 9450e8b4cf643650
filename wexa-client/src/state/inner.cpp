#include "wexa-client/src/state/inner.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "wexa-base/src/runtime.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

namespace fs = std::filesystem;

std::string Inner::my_account() const {
    auto account = wexa_proto::account_of(api.device_id());
    return account ? std::move(account).value() : std::string();
}

namespace {

// Most ids share one length, so a full comparison with each of a long history's ids would dominate a
// message's handling; their first eight bytes (random hex, as a rule) nearly always differ.
bool same_id(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.size() >= 8) {
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a.data(), 8);
        std::memcpy(&y, b.data(), 8);
        if (x != y) return false;
    }
    return a == b;
}

}  // namespace

const Message* Inner::find_message(std::string_view conversation, std::string_view id) const {
    auto it = messages.find(std::string(conversation));
    if (it == messages.end()) return nullptr;
    for (const auto& m : it->second)
        if (same_id(m.id, id)) return &m;
    return nullptr;
}

Message& Inner::add_message(std::string_view conversation, Message m) {
    auto& list = messages[std::string(conversation)];
    list.push_back(std::move(m));
    if (saving.live()) saving.messages.appended(conversation, list.back());
    return list.back();
}

void Inner::message_changed(std::string_view conversation, std::size_t index) {
    if (!saving.live()) return;
    auto it = messages.find(std::string(conversation));
    if (it != messages.end() && index < it->second.size())
        saving.messages.replaced(conversation, index, it->second[index]);
}

void Inner::message_changed(std::string_view conversation, const Message& m) {
    if (!saving.live()) return;
    auto it = messages.find(std::string(conversation));
    if (it == messages.end() || it->second.empty()) return;
    const Message* first = it->second.data();
    if (&m < first || &m >= first + it->second.size()) return;
    message_changed(conversation, static_cast<std::size_t>(&m - first));
}

void Inner::erase_message(std::string_view conversation, std::size_t index) {
    auto it = messages.find(std::string(conversation));
    if (it == messages.end() || index >= it->second.size()) return;
    if (saving.live()) saving.messages.erased(conversation, index, it->second[index].id);
    it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(index));
}

void Inner::drop_messages(std::string_view conversation) {
    messages.erase(std::string(conversation));
    messages_rewritten(conversation);
}

void Inner::messages_rewritten(std::string_view conversation) {
    if (saving.live()) saving.messages.whole(conversation);
}

fs::path Inner::att_dir() const {
    fs::path dir = vault.path().parent_path();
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
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace wexa_client
