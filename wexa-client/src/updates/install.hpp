// Installation of a verified package in place of the running AppImage: the package is the AppImage
// (ELF) itself or a .tar.gz holding it. The new file is written beside the installed one, made
// executable, synced and renamed over it, so the installed copy is either the old or the new file.
#pragma once

#include <filesystem>
#include <string>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_client::updates {

// The AppImage's bytes: the package itself, or the one regular "*.AppImage" entry of a .tar.gz
// (read by content only; no entry is written anywhere by its name).
wexa_base::Result<wexa_base::Bytes, std::string> appimage_of(wexa_base::ByteView package, std::size_t limit);

// Replaces `appimage` with `binary`. Errors are the texts of the failing step.
wexa_base::Status replace_appimage(const std::filesystem::path& appimage, wexa_base::ByteView binary);

// The package installed: an AppImage as it is, an archive's AppImage entry otherwise.
wexa_base::Status install_package(const std::filesystem::path& appimage, wexa_base::Bytes package,
                                  std::size_t limit);

}  // namespace wexa_client::updates
