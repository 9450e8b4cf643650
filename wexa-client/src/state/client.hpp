// The client handle: cheap to copy, every copy sharing one lock around all client state, a lock-free
// copy of the signed API for requests that need no state (the inbox long-poll), and the flag of a
// running outbox task.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/net/api.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/messaging/outbox.hpp"
#include "wexa-client/src/state/vault.hpp"

namespace wexa_base::json {
class Value;
}  // namespace wexa_base::json

namespace wexa_client {

namespace json = wexa_base::json;

// The client state (inner.hpp); a file that reaches into it through a Guard includes that.
struct Inner;
struct Contact;
struct KeyChange;
struct ConversationInfo;
struct Message;
struct SafetyCode;
struct UiEvent;

namespace attachments {
struct Attachment;
struct NewAttachment;
class Reader;
}  // namespace attachments
namespace calls {
struct CallInfo;
struct CallJoin;
struct CallKeys;
}  // namespace calls
namespace findings {
struct Bookmark;
}  // namespace findings
namespace later {
struct Reminder;
struct Scheduled;
}  // namespace later
namespace receipts {
struct ReceiptSettings;
}  // namespace receipts
namespace rich {
struct SavedItem;
}  // namespace rich
namespace team {
struct TeamInfo;
}  // namespace team
namespace team_asks {
struct JoinRequest;
struct MyJoinRequest;
}  // namespace team_asks
namespace team_log {
enum class TeamRole : std::uint8_t;
struct AuditEntry;
struct Op;
struct TeamSettings;
}  // namespace team_log
namespace team_people {
enum class Presence : std::uint8_t;
struct MemberProfile;
struct TeamMember;
}  // namespace team_people
namespace tree {
struct TaskTree;
}  // namespace tree
namespace workspace {
struct MetaChange;
struct Outgoing;
struct WorkspacePrefs;
}  // namespace workspace

class Client {
  public:
    // Takes the inner record over; fails only when the request key cannot be rebuilt from its seed.
    static Result<Client> assemble(Inner inner, std::string api_base);
    // The stored client of a data directory: takes the directory's lock (held while the client lives),
    // loads "state.wexa" with the key, restores the state, drops expired messages and repairs every
    // stored conversation record in memory (the next save writes the repairs). A missing file is "not signed
    // in"; a directory in use by another client, or a file that is no vault, is sealed with another key or is
    // malformed, is a storage error. The endpoints are rebuilt from `tables` as sign-in assembled them.
    static Result<Client> open(const std::filesystem::path& dir, wexa_base::ByteView key,
                               const net::Tables& tables = net::builtin_tables());

    // Holds the lock for as long as it lives; waiters are served in the order they asked.
    class Guard {
      public:
        Inner& operator*() const noexcept { return *inner_; }
        Inner* operator->() const noexcept { return inner_; }

      private:
        friend class Client;
        Guard(wexa_base::rt::FairMutex& mu, Inner& inner) : lock_(mu), inner_(&inner) {}
        std::unique_lock<wexa_base::rt::FairMutex> lock_;
        Inner* inner_;
    };
    Guard lock() const;
    // The lock's holder plus its waiters; for tests and diagnostics.
    std::uint64_t queued() const;

    const std::string& device_id() const noexcept { return device_id_; }
    // The account part of the device id; empty when it does not parse.
    std::string account() const;
    // Copies of every conversation, newest `last_ts` first, equal stamps in ascending id order.
    std::vector<ConversationInfo> conversations() const;
    // Never used to change client state.
    const net::Api& api() const noexcept { return *api_; }
    // Where the server pushes wake-ups for this device, and its withdrawal; both hold the lock for the
    // request and change no state.
    Status register_push(std::string provider, std::string target) const;
    Status unregister_push() const;

    // Swapped, never stored: at most one outbox task per client.
    std::atomic<bool>& outbox_running() const noexcept { return *outbox_running_; }
    // The task's end: clears the flag and wakes whoever waits for it.
    void outbox_task_ended() const;
    // Whether no outbox task runs, waiting up to `bound_ms` for the running one to end.
    bool outbox_idle_within(std::uint64_t bound_ms) const;

    // Signing in a new device (state/signin.cpp).
    // Logs in at the home, then sign_in_with_token; the token is wiped afterwards. The caller wipes
    // its password and vault key.
    static Result<Client> sign_in(net::Endpoints endpoints, const std::filesystem::path& dir,
                                  std::string_view home, std::string_view username, std::string_view password,
                                  std::string_view label, wexa_base::ByteView vault_key);
    // Names, attests and enrols a new device, publishes its first key packages and writes its state
    // file. `ops` is the state file's writer (tests fail its calls).
    static Result<Client> sign_in_with_token(net::Endpoints endpoints, const std::filesystem::path& dir,
                                             std::string_view home, wexa_base::ByteView token,
                                             std::string_view label, wexa_base::ByteView vault_key,
                                             vault::FileOps* ops = &vault::system_file_ops());
    // The key-package top-up of a client just opened, when due, on the job pool; status starts it
    // right after `open` and never waits for it. A failure is logged as "key package top-up: {}".
    void top_up_in_background() const;
    // The same, run on the calling thread.
    void top_up_at_open() const;

    // Sending and the outbox (messaging/send.cpp, messaging/outbox.cpp). The caller must not hold the lock.
    // Checks the length, then composes under the lock; a transient failure keeps the text in the outbox
    // and answers "queued: ...".
    Result<Message> send_message(std::string_view conversation, std::string_view text,
                                 std::optional<std::string> reply_to) const;
    Result<Message> send_text(std::string_view conversation, std::string_view text) const;
    // Mentions (accounts, "*", user groups), a thread, a reply and a task request.
    Result<Message> send_rich(std::string_view conversation, workspace::Outgoing out) const;
    // One attempt on a copy of an item; the lock is taken only for short steps and compose.
    Result<Message> outbox_attempt(outbox::OutboxItem item, const outbox::Progress& progress) const;
    // Sends the item now, whatever its next_try, and records the outcome; "queued: ..." after a
    // transient failure. An item already being attempted is not attempted twice: "queued: ...".
    Result<Message> outbox_send(std::string_view id, const outbox::Progress& progress) const;
    // Starts the outbox task when an item is due and no task runs.
    void outbox_kick() const;
    // The task's body: the due items one at a time, until none is due or one fails transiently.
    void outbox_run() const;
    // The outbox commands.
    std::vector<outbox::OutboxView> outbox_list() const;
    // True when sent, false after a transient failure.
    Result<bool> outbox_retry(std::string_view id) const;
    Status outbox_discard(std::string_view id) const;

    // The sync round (messaging/sync.cpp).
    // One round: the inbox long poll (at most 55 s, without the lock), the outbox kick, the periodic
    // steps, then the items, one save and one acknowledgement. The round's events, or why it failed.
    Result<std::vector<UiEvent>> sync(std::uint64_t wait) const;

    // Reminders and scheduled messages (later/commands.cpp); each holds the lock for its whole run.
    Result<later::Scheduled> schedule_message(std::string_view conversation, std::string text,
                                              std::optional<std::string> thread, std::uint64_t at) const;
    Status cancel_scheduled(std::string_view id) const;
    Result<later::Reminder> remind_me(std::string_view conversation, std::string_view message,
                                      std::uint64_t at, std::string_view note) const;
    Status cancel_reminder(std::string_view id) const;
    // Not cancelled, by `at` (equal times in id order).
    std::vector<later::Reminder> reminders() const;
    std::vector<later::Scheduled> scheduled_messages() const;
    // The earliest future moment a pending record, an outbox retry or a receipt flush waits for, so
    // that a round's poll ends by then.
    std::optional<std::uint64_t> next_due() const;
    // Bookmarks (later/bookmarks.cpp): the live ones by `ts` (ties by id); an add or a removal is sent
    // to the group before it is stored.
    std::vector<findings::Bookmark> bookmarks(std::string_view conversation) const;
    Result<std::string> add_bookmark(std::string_view conversation, std::string_view title,
                                     std::optional<std::string> url,
                                     std::optional<std::string> message) const;
    Status remove_bookmark(std::string_view conversation, std::string_view id) const;

    // Conversations and safety numbers (conversations/, devices/safety.cpp).
    // Each holds the lock for its whole run, network calls included.
    Result<std::string> start_with_id(const std::vector<std::string>& accounts, std::string_view title,
                                      std::optional<wexa_base::Bytes> group_id,
                                      std::optional<workspace::MetaChange> meta) const;
    Result<std::string> start_with(const std::vector<std::string>& accounts, std::string_view title,
                                   std::optional<workspace::MetaChange> meta) const;
    Result<std::string> start_conversation(const std::vector<std::string>& accounts,
                                           std::string_view title) const;
    // A channel outside any workspace; the name and topic are cleaned first.
    Result<std::string> create_channel(const std::vector<std::string>& accounts, std::string_view name,
                                       std::string_view topic) const;
    Status add_members(std::string_view conversation, const std::vector<std::string>& accounts) const;
    Status remove_members(std::string_view conversation, const std::vector<std::string>& accounts) const;
    Status leave(std::string_view conversation) const;
    Status rename(std::string_view conversation, std::string_view title) const;
    Status set_topic(std::string_view conversation, std::string_view topic) const;
    Status set_archived(std::string_view conversation, bool archived) const;
    // `prefs` as the page sent it; its muted-forever value is repaired before reading.
    Status set_conv_prefs(std::string_view conversation, const json::Value& prefs) const;
    // The whole stored list after the expiry sweep, attachment keys blanked; nothing is saved.
    std::vector<Message> messages(std::string_view conversation) const;
    Status mark_read(std::string_view conversation) const;
    std::vector<Contact> contacts() const;
    Result<std::string> safety_number(std::string_view account) const;
    Result<SafetyCode> safety_code(std::string_view account) const;
    Status set_verified(std::string_view account, bool verified) const;
    // Accepts the changes the user was shown (all that wait when none are given) and sends the texts
    // that waited for them.
    Status accept_key_change(std::string_view account, const std::vector<KeyChange>* shown = nullptr) const;

    // Message decorations (decorations/). Each holds the lock for its whole run, sends included,
    // except where it says otherwise.
    Status react(std::string_view conversation, std::string_view id,
                 const std::optional<std::string>& emoji) const;
    Result<Message> edit_message(std::string_view conversation, std::string_view id,
                                 std::string_view text) const;
    Status delete_message(std::string_view conversation, std::string_view id) const;
    Status delete_local(std::string_view conversation, std::string_view id) const;
    Status pin(std::string_view conversation, std::string_view id, bool on) const;
    std::vector<Message> pinned(std::string_view conversation) const;
    receipts::ReceiptSettings receipt_settings() const;
    Status set_receipt_settings(bool delivered, bool read) const;
    Status set_conversation_receipts(std::string_view conversation, std::optional<bool> delivered,
                                     std::optional<bool> read) const;
    // Looks the message up, makes sure its attachment is cached without the lock (with `progress`),
    // then saves the copy.
    Status save_message(std::string_view conversation, std::string_view id,
                        const net::Progress& progress = {}) const;
    Status unsave_message(std::string_view id) const;
    // Newest first; attachment keys blanked.
    std::vector<rich::SavedItem> saved_messages() const;
    // At most 4 MiB of a saved item's attachment, read without the lock.
    Result<wexa_base::Bytes> read_saved_attachment(std::string_view id, std::uint64_t offset,
                                                   std::size_t len) const;
    Status set_disappearing(std::string_view conversation, std::optional<std::uint64_t> ttl) const;
    // Sets (bytes) or removes (none) the own picture; the next rounds announce it.
    Status set_avatar(std::optional<wexa_base::Bytes> picture) const;
    // Calls (calls/client_calls.cpp).
    std::vector<calls::CallInfo> calls() const;
    Result<calls::CallJoin> call_start(std::string_view conversation, bool video) const;
    Result<calls::CallJoin> call_accept(std::string_view call) const;
    Result<std::vector<UiEvent>> call_decline(std::string_view call) const;
    Result<std::vector<UiEvent>> call_hangup(std::string_view call) const;
    // After each round: sends the hang-ups that could not go before, expires rings.
    std::vector<UiEvent> calls_tick() const;
    // `ended` receives the events of a call that ended on this refresh.
    Result<calls::CallKeys> call_keys(std::string_view call, const std::vector<std::string>& pids,
                                      std::vector<UiEvent>* ended = nullptr) const;
    // Workspace preferences, allowed systems and tasks (team/ws_prefs.cpp, team/tasks.cpp); each holds
    // the lock for its whole run, sends included.
    workspace::WorkspacePrefs workspace_prefs() const;
    Status set_workspace_prefs(workspace::WorkspacePrefs prefs) const;
    Status grant_system(std::string_view account, std::string_view label) const;
    Status revoke_system(std::string_view account) const;
    Status answer_request(std::string_view conversation, std::string_view request, std::string_view key,
                          std::optional<std::string> note) const;
    std::optional<tree::TaskTree> task_tree(std::string_view conversation) const;
    // Announces that this device starts or stops recording the call (recording/notices.cpp); a refused
    // start sends nothing.
    Result<std::vector<UiEvent>> call_rec_set(std::string_view call, bool on) const;
    // The picture the home offered at sign-in, once.
    std::optional<std::string> avatar_home() const;
    // Account to base64 picture, the own one included.
    std::map<std::string, std::string> avatars() const;
    // Attachments (attachments/cache.cpp, attachments/sending.cpp). The lock is held only for lookups
    // and bookkeeping, never across transfers, hashing or decryption.
    std::filesystem::path data_dir() const;
    // Downloads, verifies and caches the message's attachment unless it is there; one download per
    // blob at a time, later callers wait for it.
    Status fetch_attachment(std::string_view conversation, std::string_view id,
                            const net::Progress& progress) const;
    Result<std::pair<attachments::Attachment, std::filesystem::path>> attachment_file(
        std::string_view conversation, std::string_view id) const;
    // At most 4 MiB of plaintext from `offset`.
    Result<wexa_base::Bytes> read_attachment(std::string_view conversation, std::string_view id,
                                             std::uint64_t offset, std::uint64_t length) const;
    // The whole plaintext into `sink`; the bytes written.
    using Sink = std::function<Status(wexa_base::ByteView)>;
    Result<std::uint64_t> export_attachment(std::string_view conversation, std::string_view id,
                                            const Sink& sink) const;
    Result<std::uint64_t> export_saved_attachment(std::string_view id, const Sink& sink) const;
    // The size-capped clean-up of the cache, once a round. It reads the directory only after this
    // process added a file to it or when the last walk is 10 minutes old (process clock), and walks
    // without the lock; it takes the lock only to remove files, when the cache is over its cap.
    void att_cache_gc() const;
    // Tells the clean-up that a file came into the cache.
    void att_cache_added() const;
    // Encrypts the plaintext into the cache, queues and saves the upload, then sends it at once.
    Result<Message> send_attachment(std::string_view conversation, const attachments::NewAttachment& request,
                                    attachments::Reader& reader, std::optional<std::string> reply_to,
                                    const net::Progress& progress) const;
    Result<Message> send_attachment_inner(std::string_view conversation,
                                          const attachments::NewAttachment& request,
                                          attachments::Reader& reader, std::optional<std::string> reply_to,
                                          const net::Progress& progress, bool forwarded) const;
    // (target, sent message) per served target, in order; the first failure ends it. An attachment
    // that is sent again reports its download and each upload.
    Result<std::vector<std::pair<std::string, Message>>> forward(std::string_view conversation,
                                                                 std::string_view id,
                                                                 const std::vector<std::string>& targets,
                                                                 const net::Progress& download = {},
                                                                 const net::Progress& upload = {}) const;

    // Teams (team/create.cpp, team/channels.cpp, team/members.cpp, team/governance.cpp, team/views.cpp).
    // Each takes the lock itself, for its whole run or in the stages it says.
    Result<team::TeamInfo> create_team(std::string_view name, std::string_view topic,
                                       const std::vector<std::string>& accounts) const;
    // A new channel of the team; `as_default` lists it at once as a default channel.
    Result<std::string> channel_in(std::string_view team, std::string_view name, std::string_view topic,
                                   const std::vector<std::string>& accounts, bool public_,
                                   bool as_default) const;
    // The team of a channel registered in a team's log.
    Result<std::string> channel_team(std::string_view channel) const;
    Status join_team_channel(std::string_view team, std::string_view channel) const;
    Status set_channel_public(std::string_view channel, bool public_) const;
    Status invite_to_team_as(std::string_view team, const std::vector<std::string>& accounts,
                             team_log::TeamRole role) const;
    // "" when done; otherwise the sentence naming the channels whose removal is still pending.
    Result<std::string> remove_from_team(std::string_view team,
                                         const std::vector<std::string>& accounts) const;
    Result<std::string> ban_from_team(std::string_view team, std::string_view account, bool on) const;
    Status transfer_team_ownership(std::string_view team, std::string_view account) const;
    Status leave_team(std::string_view team, bool leave_channels) const;
    // Judges the operation by the log's rules for this account, then appends it.
    Status log_op(std::string_view team, team_log::Op op) const;
    std::optional<team_log::TeamSettings> team_settings(std::string_view team) const;
    Status set_team_settings(std::string_view team, team_log::TeamSettings settings) const;
    Status rename_team(std::string_view team, std::string_view name, std::optional<std::string> topic) const;
    Status set_team_icon(std::string_view team, std::optional<wexa_base::Bytes> picture) const;
    // Every active team, by lower-cased name, then id.
    std::vector<team::TeamInfo> teams() const;
    std::optional<team::TeamInfo> team_info(std::string_view team) const;
    Result<std::vector<team_log::AuditEntry>> team_audit(std::string_view team) const;

    // Team people and join requests (team/people.cpp, team/member_list.cpp, team/asks.cpp). Each
    // takes the lock itself.
    Status set_team_profile(std::string_view team, team_people::MemberProfile profile) const;
    // Reads the stored profile and stores the changed one under one hold of the lock.
    Status set_team_status(std::string_view team, std::string_view emoji, std::string_view text,
                           std::optional<std::uint64_t> until) const;
    std::vector<team_people::TeamMember> team_members(std::string_view team) const;
    // Filtered and sorted by name outside the lock.
    std::vector<team_people::TeamMember> search_team_members(std::string_view team, std::string_view query,
                                                             std::optional<team_log::TeamRole> role) const;
    Status set_presence(team_people::Presence state) const;
    bool presence_sharing() const;
    Status set_presence_sharing(bool on) const;
    Status request_to_join_team(std::string_view conversation, std::string_view team,
                                std::string_view note) const;
    std::vector<team_asks::JoinRequest> join_requests(std::string_view team) const;
    std::vector<team_asks::MyJoinRequest> my_join_requests() const;
    Status decide_join_request(std::string_view team, std::string_view account, bool approve) const;

  private:
    // The digest of the cache file `path` of `blob_id`, hashed only when its stamp differs from the
    // one it had when last checked in this run; nullopt when it cannot be read.
    std::optional<std::string> cached_digest(const std::filesystem::path& path,
                                             const std::string& blob_id) const;
    // Remembers the checked digest of a file just put into the cache, and tells the clean-up.
    void att_cache_put(const std::filesystem::path& path, std::string_view blob_id,
                       std::string_view digest) const;

    // The lock and the state behind it (client_shared.hpp), so that this header needs no state types.
    struct Shared;
    Client(std::string device_id, std::shared_ptr<Shared> shared, std::shared_ptr<const net::Api> api,
           std::shared_ptr<std::atomic<bool>> flag)
        : device_id_(std::move(device_id)),
          shared_(std::move(shared)),
          api_(std::move(api)),
          outbox_running_(std::move(flag)) {}

    std::string device_id_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const net::Api> api_;
    std::shared_ptr<std::atomic<bool>> outbox_running_;
};

}  // namespace wexa_client
