// Decrypted copies handed to other applications: a private, short-lived share-out directory in the
// user's cache, and the hand-over to the desktop portal or, without one, the file manager.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/src/state/app_handle.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_app_lib::desktop_share {

inline constexpr std::chrono::seconds kKeepFor{900};

// "share-out" in the application's cache directory.
wexa_base::Result<std::filesystem::path, std::string> dir(const App& app);
// Removes the share-out directory with everything in it; failures ignored.
void clean(const App& app);
// A new file path in a fresh private subdirectory: the directories are 0700 from the start and a
// directory that cannot be made so fails.
wexa_base::Result<std::filesystem::path, std::string> path_for(const App& app, std::string_view name);
// Removes the path's subdirectory after `after` on a thread of its own, then runs `removed` when there
// was something left to remove.
void schedule_cleanup(const std::filesystem::path& path, std::chrono::milliseconds after = kKeepFor,
                      std::function<void()> removed = {});

// Hands an e-mail to the desktop's mail program through the portal's Email interface, with the file
// at `attachment` attached: everything travels over the session bus, nothing on a command line. An
// empty `to` leaves the recipient to the user. Done once the portal's answer says a mail program took
// it; the failure's text otherwise (its cause: cancelled, no mail program, no answer within
// `answer_within`). `no_hand_over` is set when the desktop has no such hand-over at all (no session
// bus, no portal or no Email interface). The file may go as soon as this returns.
wexa_base::Status compose_email(const std::string& to, const std::string& subject, const std::string& body,
                                const std::filesystem::path& attachment, bool* no_hand_over = nullptr,
                                std::chrono::milliseconds answer_within = std::chrono::seconds(30));

namespace imp {
// "open-with" after the portal's OpenFile, else "file-manager" after ShowItems; the failure's text.
wexa_base::Result<std::string, std::string> share(const App& app, const std::filesystem::path& path);
}  // namespace imp

}  // namespace wexa_app_lib::desktop_share
