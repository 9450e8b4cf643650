// Recovery-phrase helpers shared by the backup screens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wexa_client::backup {

// Up to 8 words of the English word list that begin with `prefix` (trimmed, ASCII lower-cased), in
// list order; none for an empty prefix.
std::vector<std::string> word_suggestions(std::string_view prefix);

}  // namespace wexa_client::backup
