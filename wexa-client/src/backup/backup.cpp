#include "wexa-client/src/backup/backup.hpp"
#include "wexa-base/src/ascii.hpp"

#include "wexa-proto/src/wordlist.hpp"

namespace wexa_client::backup {
namespace {

constexpr std::size_t kMaxSuggestions = 8;

}  // namespace

std::vector<std::string> word_suggestions(std::string_view prefix) {
    prefix = wexa_base::ascii::trim(prefix);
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
