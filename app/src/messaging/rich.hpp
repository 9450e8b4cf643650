// What the page may see of stored messages (attachment keys never leave the native side), the
// staging store of files the page refers to only by token, and the file commands.
#pragma once

#include "app/src/channel/commands.hpp"
#include "app/src/state/app_handle.hpp"
#include "app/src/state/app_state.hpp"
#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/ui_event.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wexa_app_lib::rich {

// Messages as the commands return them: each present attachment's key becomes "".
std::vector<wexa_client::Message> scrub_message(std::vector<wexa_client::Message> messages);
wexa_client::Message scrub_message(wexa_client::Message message);

// A batch of UI events: the message of every "message" event loses its attachment key; other kinds pass.
std::vector<wexa_client::UiEvent> scrub(std::vector<wexa_client::UiEvent> events);

// Account to "data:{type};base64,{}" for each stored picture whose bytes decode and open as a JPEG, PNG
// or WebP; anything else is left out.
std::map<std::string, std::string> data_urls(const std::map<std::string, std::string>& pictures);
// Sharing a text with another application: this build has no such target, so nothing is shared.
bool text_share(std::string_view text);
inline constexpr std::uint64_t kMaxStaged = 104857600;  // 100 MiB
inline constexpr std::uint64_t kMaxPasted = 31457280;   // 30 MiB
inline constexpr std::size_t kMaxEntries = 64;
inline constexpr std::uint64_t kMaxRead = 4194304;
inline constexpr std::string_view kGone = "that file is no longer ready; attach it again";
inline constexpr std::string_view kPasteTooLarge = "paste a smaller file, or attach it with the file picker";
inline constexpr std::string_view kTransferEvent = "wexa://transfer";

// An open file, closed with the entry.
struct FileSource {
    explicit FileSource(int f) : fd(f) {}
    ~FileSource();
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    int fd;
};
using Source = std::variant<std::unique_ptr<FileSource>, wexa_base::Bytes>;

struct Staged {
    std::string name;
    std::string mime;
    Source source;
    std::uint64_t size = 0;
    std::mutex mu;  // held for one read, or while a sender takes its reader
};

struct StagedInfo {
    std::string token;
    std::string name;
    std::string mime;
    std::uint64_t size = 0;
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("token", &StagedInfo::token), j::required("name", &StagedInfo::name),
                          j::required("mime", &StagedInfo::mime), j::required("size", &StagedInfo::size)};
    }
    bool operator==(const StagedInfo&) const = default;
};

struct Transfer {
    std::string tag;
    std::string dir;  // "up" or "down"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("tag", &Transfer::tag), j::required("dir", &Transfer::dir),
                          j::required("done", &Transfer::done), j::required("total", &Transfer::total)};
    }
};

// Files staged by the page or the desktop, by token; in memory only.
class Stage {
  public:
    // A fresh token; a store holding more than 64 entries is emptied first.
    std::string insert(std::unique_ptr<Staged> entry);
    wexa_base::Result<std::shared_ptr<Staged>, std::string> get(std::string_view token) const;
    void remove(std::string_view token);

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Staged>, std::less<>> entries_;
};

// The process's one store.
Stage& stage();

// The MIME type of a file name's extension; "application/octet-stream" for any other.
std::string mime_for(std::string_view name);
// Standard padded base64; "bad data" otherwise.
wexa_base::Result<wexa_base::Bytes, std::string> base64_decode(std::string_view text);
// Stages an open file (owned; closed on failure); an empty or "application/octet-stream" type comes
// from the name.
wexa_base::Result<StagedInfo, std::string> stage_file(Stage& stage, int fd, std::string_view name,
                                                      std::string_view mime, std::uint64_t size);
// Bytes from the page (base64).
wexa_base::Result<StagedInfo, std::string> stage_bytes(Stage& stage, std::string_view name,
                                                       std::string_view mime, std::string_view data);
// At most 4 MiB from `offset`.
wexa_base::Result<wexa_base::Bytes, std::string> staged_read(const Stage& stage, std::string_view token,
                                                             std::uint64_t offset, std::uint64_t len);
// Emits "wexa://transfer" for every call; from any thread.
wexa_client::net::Progress progress(const App& app, std::string tag, std::string dir);

// The staging and file commands.
void attach_commands(commands::Dispatcher& d, AppState& state, App app, Stage& stage);

}  // namespace wexa_app_lib::rich
