#include "wexa-client/src/backup/backup.hpp"

#include "wexa-proto/src/wordlist.hpp"

namespace wexa_client::backup {
namespace {

constexpr std::size_t kMaxSuggestions = 8;

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::vector<std::string> word_suggestions(std::string_view prefix) {
    while (!prefix.empty() && space(prefix.front())) prefix.remove_prefix(1);
    while (!prefix.empty() && space(prefix.back())) prefix.remove_suffix(1);
    std::vector<std::string> out;
    if (prefix.empty()) return out;
    std::string p(prefix);
    for (char& c : p) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view w : wexa_proto::bip39_english()) {
        if (w.starts_with(p)) {
            out.emplace_back(w);
            if (out.size() == kMaxSuggestions) break;
        }
    }
    return out;
}

}  // namespace wexa_client::backup
