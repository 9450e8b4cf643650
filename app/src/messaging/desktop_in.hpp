// Files taken in from the desktop: command-line paths of the first or a second start, drops on a
// window and file lists on the clipboard, staged and handed to the page as one share-in payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/messaging/rich.hpp"
#include "app/src/state/app_handle.hpp"

namespace wexa_app_lib::desktop_in {

inline constexpr std::size_t kMaxTaken = 10;

// "%" and two hex digits become that byte; the result is read as UTF-8 with bad sequences replaced.
std::string pct_decode(std::string_view text);
// The program's arguments without the program, options ("-...") left out, "file://" ones decoded.
std::vector<std::string> from_args(std::span<const std::string> argv);
// The same for arguments without the program.
std::vector<std::string> paths_of(std::span<const std::string> args);

// Stages the first ten regular files that can be staged and puts them up as the pending payload;
// the number staged.
std::uint64_t take(const App& app, rich::Stage& stage, const std::vector<std::string>& paths,
                   std::string source, std::optional<std::pair<double, double>> at);

}  // namespace wexa_app_lib::desktop_in
