// All client state, behind the client's one lock, and the small helpers the whole client uses. Only the
// types the state holds are included; those its functions merely name are declared, and a file that uses
// one includes its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/tracked_map.hpp"
#include "wexa-client/src/net/api.hpp"
#include "wexa-client/src/records/attachments/retries.hpp"
#include "wexa-client/src/records/backup/state.hpp"
#include "wexa-client/src/records/conversation.hpp"
#include "wexa-client/src/records/conversations/contacts.hpp"
#include "wexa-client/src/records/decorations/rich_state.hpp"
#include "wexa-client/src/records/devices/link.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/kt/state.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/messaging/outbox.hpp"
#include "wexa-client/src/records/messaging/sealed_state.hpp"
#include "wexa-client/src/records/team/state.hpp"
#include "wexa-client/src/records/team/ws_state.hpp"
#include "wexa-client/src/state/journal_saving.hpp"
#include "wexa-client/src/state/message_index.hpp"
#include "wexa-client/src/state/vault.hpp"
#include "wexa-core/src/device.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_core {
class Conversation;
class Joining;
struct Commit;
struct MemberKey;
}  // namespace wexa_core

namespace wexa_client {

namespace backup {
struct Keys;
struct BackupStatus;
struct RestoreSummary;
}  // namespace backup
namespace calls {
struct Book;
struct Call;
struct CallInfo;
struct Expired;
struct Signal;
}  // namespace calls
namespace link {
struct Bundle;
}  // namespace link
namespace notify {
struct Grant;
}  // namespace notify
namespace payload {
struct Meta;
struct Text;
}  // namespace payload
namespace rich {
struct Extras;
}  // namespace rich
namespace team {
struct TeamInfo;
}  // namespace team
namespace team_log {
struct Body;
struct Gov;
}  // namespace team_log
namespace tree {
struct TreeTask;
}  // namespace tree
namespace workspace {
struct MetaChange;
}  // namespace workspace
struct SafetyCode;
// Only in lists here: a file that makes or reads an event, or builds or drops a state, includes
// ui_event.hpp.
struct UiEvent;

using Conversations = std::map<std::string, ConversationInfo>;
using Messages = std::map<std::string, std::vector<Message>>;

struct Inner {
    wexa_core::Device device;
    net::Api api;
    net::Endpoints endpoints;
    vault::Vault vault;
    wexa_proto::SignedAttestation attestation;
    std::map<std::string, wexa_proto::HomeKeys> home_keys;
    // Each save compares only the entries marked changed (journal_sections.hpp).
    wexa_base::TrackedMap<std::map<std::string, Contact>> contacts;
    wexa_base::TrackedMap<Conversations> conversations;
    Messages messages;
    kt::KtState kt;
    sealed::SealedState sealed;
    link::LinkState link;
    backup::BackupState backup;
    rich::RichState rich;
    workspace::WsState ws;
    team::TeamState teams;

    // The account part of this device's id; empty when the id does not parse.
    std::string my_account() const;
    // The first message with this id in the conversation's list.
    const Message* find_message(std::string_view conversation, std::string_view id) const;
    // Its position, or MessageIndex::npos.
    std::size_t message_position(std::string_view conversation, std::string_view id) const;
    // The attachment cache beside the state file.
    std::filesystem::path att_dir() const;
    // A conversation record as the front end shows it: a channel's team is cleared unless that team is
    // active and registers the channel (team/views.cpp).
    ConversationInfo team_view(ConversationInfo c) const;

    // Teams: checks, views, own directory entries and additions (team/views.cpp, team/directory.cpp,
    // team/add.cpp). The caller holds the lock; network calls happen under it.
    // The active team record; "not found", "you are no longer in this workspace" or "that conversation
    // is not a workspace" otherwise.
    Result<const ConversationInfo*> check_team(std::string_view team) const;
    bool is_team(std::string_view id) const;
    // Admin without a log; otherwise the log's role, member when it has none.
    team_log::TeamRole my_role(std::string_view team) const;
    // Always true for a team without a log.
    bool registered(std::string_view team, std::string_view channel) const;
    // Active registered channels of the team, in id order.
    std::vector<const ConversationInfo*> own_channels(std::string_view team) const;
    std::optional<team::TeamInfo> team_info(std::string_view team) const;
    // Writes this account's entries for its public channels of the team into the directory; the digest
    // of those entries without their stamps, or "" when the team has no record.
    std::string refresh_own_entries(std::string_view team);
    // The whole directory, newest first (at most 500), in one team_dir payload to the team's group;
    // records the sent digests only after the send went out. Saves nothing.
    Status send_team_dir(std::string_view team, std::vector<std::string> added,
                         std::vector<std::string> removed);
    // Adds the missing devices of already cleaned accounts to a group in one commit; the number of
    // devices added. Saves when it added someone.
    Result<std::uint32_t> team_add(std::string_view conversation, const std::vector<std::string>& accounts);

    // Directory exchange, channel joins, team people and join requests (team/dir_exchange.cpp,
    // team/joins.cpp, team/people.cpp, team/member_list.cpp, team/asks.cpp). The caller holds the lock;
    // none of them saves unless it says so.
    std::vector<UiEvent> on_team_dir(std::string_view conversation, std::string_view sender_device,
                                     std::string_view sender,
                                     const std::vector<wexa_base::json::Value>& channels,
                                     const std::vector<std::string>& added,
                                     const std::vector<std::string>& removed);
    std::vector<UiEvent> on_team_join(std::string_view team, std::string_view sender_device,
                                      std::string_view sender, std::string_view channel, std::uint64_t ts);
    // Replaces a queued job of the same channel and account; a new pair is dropped at 500 jobs.
    void queue_join(team::JoinJob job);
    // Adds the job's account to its channel when that is still right; a conflict re-queues the job.
    std::vector<UiEvent> answer_join(const team::JoinJob& job);
    // Active team conversations, in id order.
    std::vector<std::string> teams_in() const;
    std::vector<team_people::TeamMember> members_of(std::string_view team) const;
    // The stored own profile of the team to its group; nothing without one.
    Status send_profile(std::string_view team);
    std::vector<UiEvent> on_team_profile(std::string_view conversation, std::string_view sender,
                                         const team_people::MemberProfile& profile, std::uint64_t ts);
    // To every active team; a failing team is logged and skipped. Never fails.
    void send_presence(team_people::Presence state);
    std::vector<UiEvent> on_presence(std::string_view conversation, std::string_view sender,
                                     team_people::Presence state, std::uint64_t ts);
    // Drops requests of members and of teams gone; settles own requests of teams joined.
    void asks_step();
    Result<std::vector<UiEvent>> on_team_ask(std::string_view conversation, std::string_view sender,
                                             std::string_view team, std::string_view note, std::uint64_t ts);
    std::vector<UiEvent> on_team_ask_fwd(std::string_view team, std::string_view sender,
                                         std::string_view account, std::string_view note, std::uint64_t ts);
    std::vector<UiEvent> on_team_ask_reply(std::string_view conversation, std::string_view sender,
                                           std::string_view team, std::string_view name, bool approved);
    std::vector<UiEvent> on_team_ask_done(std::string_view team, std::string_view sender,
                                          std::string_view account, bool approved);

    // Puts the state on disk: one journal record with what changed since the last save, or the whole
    // state (compaction) when the journal has grown too long or there is none yet. The caller holds the
    // client's lock.
    Status save() const;
    // As save, without waiting for the disk: for changes a crash may lose because nothing relies on
    // them (the cache clean-up's dropped marks: a mark naming a missing file makes its next open fetch
    // it again). Only the last record goes unsynced; the next save syncs it with its own.
    Status save_unsynced() const;
    Status save_record(bool sync) const;  // the two above
    // What syncing an unsynced last record takes, run without the client's lock (journal.hpp); nothing
    // when every record is synced. synced() records that sync, unless another record followed.
    std::optional<journal::LateSync> late_sync() const;
    void synced(const journal::LateSync& done) const;
    // Rewrites the whole state file and starts a new journal (at a clean exit, when due).
    Status compact() const;
    // The journal's position and the message-list changes of the next record (saved.cpp).
    mutable journal::Saving saving;
    // Kept by the helpers below; checked against the list before each use.
    mutable MessageIndex message_index;
    // Every change of a stored message list goes through these (or is announced by them), so a save
    // writes what changed rather than the history. A list changed otherwise in its length is written
    // whole; one changed otherwise in place is not seen until the next compaction.
    Message& add_message(std::string_view conversation, Message m);
    void message_changed(std::string_view conversation, std::size_t index);
    // `m` is an element of the conversation's list, changed in place.
    void message_changed(std::string_view conversation, const Message& m);
    void erase_message(std::string_view conversation, std::size_t index);
    void drop_messages(std::string_view conversation);
    // The list was rebuilt some other way (sorted, merged): written whole.
    void messages_rewritten(std::string_view conversation);

    // Device trust (devices/trust.cpp, devices/claims.cpp). The caller holds the lock and saves.
    Result<wexa_proto::HomeKeys> home_keys_for(std::string_view home, std::string_view kid);
    // Whether home_keys_for answers the key id without a request (pinned home, cached, or asked
    // within the last minute), and what a fetch without the lock brought (nothing: it failed).
    bool knows_home_key(std::string_view home, std::string_view kid) const;
    void keep_home_keys(std::string_view home, std::optional<wexa_proto::HomeKeys> fetched);
    // Home to when its keys were last asked for (Unix ms). Never saved.
    std::map<std::string, std::uint64_t> home_keys_asked;
    Result<wexa_base::Bytes> verify_device(std::string_view device_id,
                                           const wexa_proto::SignedAttestation& att);
    Result<std::vector<std::pair<std::string, wexa_base::Bytes>>> claim_verified(std::string_view account);
    Result<wexa_base::Bytes> claim_one(std::string_view account, std::string_view device_id);
    std::vector<UiEvent> verify_members(std::string_view conversation, const wexa_core::Conversation& group);
    std::vector<UiEvent> verify_members(std::string_view conversation,
                                        const std::vector<wexa_core::MemberKey>& member_keys);
    std::vector<std::string> own_devices_in(const wexa_core::Conversation& group) const;
    std::vector<std::string> own_devices_in(const std::vector<std::string>& members) const;

    // Conversation records from their groups (conversations/members.cpp, messaging/system_line.cpp).
    void update_members(std::string_view conversation, const wexa_core::Conversation& group);
    void update_members(std::string_view conversation, const std::vector<std::string>& members, bool active);
    Message push_system(std::string_view conversation, std::string text, std::uint64_t stamp);

    // Sign-in, key packages and closing (state/signin.cpp, state/key_packages.cpp).
    // Brings this device's unclaimed key packages on the server back to 50 when fewer than 20 are
    // left, or uploads a full fresh set when the last upload is 60 days old; packages saved but not yet
    // published go up again first. New private keys are saved before their upload; the caller saves
    // the stamps afterwards.
    Status top_up_key_packages();
    // Due after a Welcome, or when the last successful top-up is 24 hours old (process clock).
    bool key_packages_due(bool after_welcome) const;
    // The top-up when due; a failure is logged as "key package top-up: {}". True when it ran, so the
    // caller saves.
    bool top_up_key_packages_if_due(bool after_welcome);
    // Set by sign-out while it holds the lock; every later save refuses, so a round still under way
    // cannot write the state file back after sign-out removed it.
    bool closed = false;

    // The governance queries of the team logs in `teams.log` (team/log_governance.cpp). A team counts
    // as having a log only when its chain is non-empty.
    // While set, rights refusals pass (permit, the announcement-channel check). Never saved.
    bool permit_override = false;
    std::optional<team_log::Gov> governing(std::string_view conversation) const;
    const team_log::LogState* log_state(std::string_view team) const;
    std::optional<std::pair<std::string, team_log::LogState>> channel_gov(
        std::string_view conversation) const;
    // channel_gov without the copy: the state stays valid until the team's log next changes.
    std::optional<std::pair<std::string, const team_log::LogState*>> channel_view(
        std::string_view conversation) const;
    // The team conversation's kind, title and topic, and the flags of this team's channels, from the log.
    void sync_team_from_log(std::string_view team);
    // The chained records as rows, then the stored rows, by time.
    std::vector<team_log::AuditEntry> audit_of(std::string_view team) const;
    std::optional<std::vector<std::string>> user_group(std::string_view conversation,
                                                       std::string_view handle) const;
    Status permit(bool allowed, std::string_view phrase) const;
    std::vector<UiEvent> refusal(std::string_view team, std::string_view conversation,
                                 std::string_view account, std::string_view what);
    void audit(std::string_view team, std::string_view conversation, std::string_view by,
               std::string_view action, std::string_view detail);
    std::optional<std::vector<UiEvent>> police_post(std::string_view conversation, std::string_view sender);
    void note_left(std::string_view conversation, std::string_view account);
    bool is_recoverer(std::string_view offender, const wexa_core::Conversation& group,
                      const team_log::LogState& state) const;
    bool is_recoverer(std::string_view offender, const std::vector<std::string>& members,
                      const team_log::LogState& state) const;
    // The device that undoes an offender's change at once: "" when only the offender's devices are in.
    std::string recoverer(std::string_view offender, const std::vector<std::string>& members,
                          const team_log::LogState& state) const;
    void audit_own_membership(std::string_view conversation, const std::vector<std::string>& added,
                              const std::vector<std::string>& removed);
    // An account that gains a device in the conversation again is no longer one that left it.
    void note_back(std::string_view conversation, std::string_view account);

    // The team log live (team/append.cpp, team/receive.cpp, team/police.cpp, team/log_step.cpp). The
    // caller holds the lock for the whole call, sends and key fetches included.
    // Signs the operation as the team's next record, stores it, rebuilds, brings the team's
    // conversations in line, sends it to the team's group and saves. The caller has authorized it.
    Status append(std::string_view team, team_log::Op op);
    // The same for operations that go together, each chained after the one before, in one payload.
    Status append_all(std::string_view team, std::vector<team_log::Op> ops);
    // A received team_log payload of the conversation, from the device `sender`; saves nothing.
    Result<std::vector<UiEvent>> on_team_log(std::string_view conversation, std::string_view sender,
                                             const std::vector<json::Value>& recs, bool want);
    // The record's body when it is a genuine record of the team. A home whose keys could not be had
    // is put in `unreachable`, and a record of a home found there is refused without asking again.
    std::optional<team_log::Body> verify_record(std::string_view team, const team_log::SignedRecord& rec,
                                                std::set<std::string>* unreachable = nullptr);
    // Asks the team's group for the whole log, at most once a minute; failures are logged.
    void want_log(std::string_view team);
    // The team's chain to its group in payloads of at most 400 records.
    Status send_whole_log(std::string_view team);
    // Ends a pending undo of the conversation that the group now matches, else runs it when due.
    std::vector<UiEvent> recovery_progress(std::string_view conversation, std::string_view team,
                                           const wexa_core::Conversation& group);
    // Carries out the conversation's pending undo; never fails (failures back it off).
    std::vector<UiEvent> run_recovery(std::string_view conversation);

    // Sending, sealed delivery, ordered commits and the outbox (messaging/: send.cpp, sealed.cpp,
    // commits.cpp, outbox.cpp, rich_send.cpp). The caller holds the lock for the whole call, requests
    // included. Other member devices of the group, in member order.
    std::vector<std::string> recipients(const wexa_core::Conversation& group) const;
    // The right to post: "not found", then the refusals of a removed, archived, announcement-only or
    // recovering conversation.
    Status check_can_send(std::string_view conversation) const;
    // What a send carries, for the key-change gate (refuse_blocked): content waits while a member's
    // keys changed; a withdrawal goes.
    enum class Carries : std::uint8_t { content, withdrawal };
    // Encrypts for every other member device, saves, then delivers.
    Status send_app(std::string_view conversation, wexa_core::Conversation& group,
                    wexa_base::ByteView payload, Carries carries = Carries::content);
    // Delivers to `targets` alone, but to everyone after 200 such sends in a row.
    Status send_subset(std::string_view conversation, wexa_core::Conversation& group,
                       std::vector<std::string> targets, wexa_base::ByteView payload,
                       Carries carries = Carries::content);
    // An own_sync record to this account's other devices through one conversation they share; failures
    // are logged only.
    void send_own(std::string_view what, const wexa_base::json::Value& data,
                  std::optional<std::string_view> prefer = std::nullopt);
    // Sealed first, signed to whatever the sealed request did not reach; then the reach check.
    Status deliver_app(wexa_core::Conversation& group, const std::vector<std::string>& to,
                       wexa_base::ByteView ciphertext);
    // Reach and the way back (messaging/reach.cpp). The other member accounts of the conversation
    // of which no device the home lists is a member of the group; each is told once by an alert, and
    // its listed devices not pinned yet are verified (a verified contact's new one is a key change).
    // Checked at most once a minute per conversation, and not in one of more than 32 other accounts.
    // What the last check found while it is fresh; otherwise nothing yet and the check is due, off
    // the lock (reach::kick), and the message `message` of the conversation, when named, gets its
    // result then.
    std::vector<std::string> unreached(std::string_view conversation, const wexa_core::Conversation& group,
                                       std::string_view message = {});
    // Conversation → (when it was checked, Unix ms; what was found). Never saved.
    std::map<std::string, std::pair<std::uint64_t, std::vector<std::string>>> reach_checked;
    // Checks due: conversation → the messages waiting for the result; the conversations whose check
    // covers only some accounts; the checks under way with the messages waiting for them. A check
    // job runs while `reach_running`. Never saved.
    std::map<std::string, std::set<std::string>> reach_wanted;
    std::map<std::string, std::set<std::string>> reach_only;
    std::map<std::string, std::set<std::string>> reach_checking;
    bool reach_running = false;
    // Accounts whose key-change accept is under way: a device the home lists only now was never shown,
    // so it waits as a new change. Never saved.
    std::set<std::string> accepting;
    // Own texts of the conversation not delivered to an account of which a device was `added` to the
    // group go again, with their own ids, to those devices; unexpired texts only. The caller saves.
    void resend_undelivered(std::string_view conversation, const std::vector<std::string>& added);
    // After an accept of the account's keys: what the key-change gate held from its member devices.
    void resend_to(const std::string& account);
    // A text of a contact whose keys changed, kept without a delivery receipt until the change is
    // accepted; the payload is the decrypted one. Saves nothing.
    void hold_text(std::string_view conversation, std::string_view from, wexa_base::ByteView plaintext);
    // After an accepted key change: the account's held texts, received as if they came now, and its
    // listed devices added to each active conversation it is a member of (the add-members path).
    // Failures are logged; the events of the texts are queued for the next round.
    void way_back(std::string_view account);
    // Sends a staged commit tagged with its group and epoch; merges and saves when the server took it,
    // discards it otherwise.
    Status sequenced_commit(wexa_core::Conversation& group, std::string_view conversation,
                            const wexa_core::Commit& commit, std::vector<std::string> recipients);
    // Whether an inbox blob is the echo of a commit this device addressed to itself alone; a match is
    // forgotten.
    bool take_own_echo(wexa_base::ByteView blob);
    // Renews this device's leaf keys by an ordered commit; logged, never fails the caller.
    void commit_refresh(std::string_view conversation, wexa_core::Conversation& group);
    // Each round: in the groups this device has renewed nothing in for the renewal interval, its leaf
    // is renewed (a few a round, the oldest first), so the members hear from it however little it
    // sends and whatever its receipt settings.
    void renew_idle_leaves();
    // Conversation to when its renewal was last tried (Unix seconds): a failing one waits an hour, and
    // holds back no other. Never saved.
    std::map<std::string, std::uint64_t> renewal_tried;
    // Saves lost when the state was opened (messaging/out_of_step.cpp): the user is told how many, and
    // every group this device holds is out of step, since a lost save may have moved it on.
    void lost_saves(std::uint64_t lost);
    // Each round: an out-of-step group is brought back by this device's own key refresh, a new epoch
    // whose keys no older state of the group derived; until then nothing is sent from it. A refresh
    // the home refuses as stale in a round that drained the inbox means the group took a commit this
    // device lost: it asks the other members' devices to re-admit it (a stored ask, sent again every
    // few minutes until the Welcome comes).
    std::vector<UiEvent> back_in_step(bool drained);
    // Whether the conversation is out of step here: what waits to be sent for it waits on.
    bool out_of_step(std::string_view conversation) const;
    // A Welcome for a group this device holds: taken only while the group is out of step and for the
    // key package of its open ask, from a member of the copy held here at a later epoch (else refused,
    // the ask open). The stale group is replaced; the mark is cleared once a member account other than
    // the welcomer's is heard from there (at once when there is none).
    bool awaits_welcome(std::string_view conversation, wexa_base::ByteView key_package_ref) const;
    Result<std::vector<UiEvent>> rejoined(std::string_view conversation, wexa_core::Joining joining);
    // After a re-admission: a message or commit read from `sender` there, or one of `epoch` this device
    // could not read. One of the epoch the ask was made in or later shows the welcomer's group is not
    // the others' (true: the ask goes again); an earlier one was sent before the ask.
    void heard_after_readmission(std::string_view conversation, std::string_view sender);
    bool split_after_readmission(std::string_view conversation, std::optional<std::uint64_t> epoch);
    // Re-admission asks of other devices (messaging/resync.cpp): checked and queued on arrival, and
    // each round the queue's commits (the old leaf out, the ask's key package in) and their Welcomes.
    void on_resync(wexa_base::ByteView bytes);
    std::vector<UiEvent> resync_step();
    Result<std::optional<UiEvent>> try_resync(const resync::Request& request);
    // Refused when the account left the conversation, is banned from its team or has no device in it.
    Status still_member(std::string_view conversation, std::string_view account,
                        const std::vector<std::string>& members) const;
    // The composer of every message of the user's own: checks, delivers, stores and saves.
    Result<Message> compose(std::string_view conversation, std::string_view sender, std::string text,
                            rich::Extras extras);
    std::optional<rich::ReplyRef> reply_ref(std::string_view conversation, std::string_view id) const;
    // Once per sync round: registers the hashes of this device's sealed capabilities when they changed.
    void sealed_refresh();
    // The outbox (messaging/outbox.cpp). queue_text and queue_rich always answer an error ("queued: ..."
    // normally).
    Status queue_text(std::string id, std::string conversation, std::string text,
                      std::optional<std::string> reply_to, const Error& cause);
    Status queue_rich(std::string id, std::string conversation, std::string text,
                      std::optional<std::string> reply_to, outbox::OutRich rich, const Error& cause);
    Status queue_upload(std::string id, std::string conversation, std::optional<std::string> reply_to,
                        outbox::PendingUpload upload);
    void outbox_failed(std::string_view id, const Error& cause);
    std::optional<outbox::OutboxItem> outbox_remove(std::string_view id);
    // Ids of the items being attempted now; never saved.
    std::set<std::string> outbox_in_flight;
    // The blob upload of an attachment item, made without the lock. Empty: not available yet, which
    // fails transiently so nothing queued is lost.
    outbox::BlobUploader blob_uploader;
    // Alerts raised outside a sync round (a delivered message whose save failed, an outbox item lost
    // for good); the next round hands them to the front end. Never saved.
    std::vector<UiEvent> pending_events;

    // Calls (calls/: client_calls.cpp, signals.cpp). The book is memory only; its mutex is taken inside the
    // client lock and never held across a send.
    std::shared_ptr<calls::Book> book() const;
    Result<wexa_core::Conversation> conv(std::string_view conversation);
    // The key-change gate every application message crosses (messaging/send.cpp): the keys-changed
    // error while a member account of the group has a change waiting.
    Status refuse_blocked(const wexa_core::Conversation& group) const;
    Status capture_epoch(const wexa_core::Conversation& group, calls::Call& call);
    std::optional<calls::CallInfo> snapshot(std::string_view call);
    void end_call(std::string_view call, std::string_view reason, std::vector<UiEvent>& events);
    UiEvent call_line(std::string_view conversation, std::string_view text, bool missed);
    std::vector<calls::Expired> call_tick();
    Status send_signal(std::string_view conversation, wexa_core::Conversation& group, calls::Signal signal);
    Result<std::vector<UiEvent>> on_call_signal(std::string_view conversation, wexa_core::Conversation& group,
                                                std::string_view from, const calls::Signal& signal);
    // How a recording device is named in lines: its account, else its device id.
    std::string rec_who(std::string_view device) const;
    // A recording notice from `from` (recording/notices.cpp).
    Result<std::vector<UiEvent>> on_call_rec(std::string_view conversation,
                                             const wexa_core::Conversation& group, std::string_view from,
                                             std::string_view call, bool on);

    // The sync round and incoming messages (messaging/: sync.cpp, incoming.cpp, welcome.cpp, texts.cpp,
    // own_sync.cpp).
    // All run under the lock and save nothing themselves: the round saves after its batch.
    // One inbox item's bytes as the sync round hands them on: a Welcome, a group message, a re-sync
    // ask or a sealed one; what the user must see goes to `events`. True for a Welcome. `from`: the
    // sending device the home named, if any.
    bool on_inbox_item(wexa_base::ByteView bytes, std::vector<UiEvent>& events, std::string_view from = {});
    Result<std::vector<UiEvent>> on_welcome(wexa_base::ByteView welcome);
    // `from`: the sending device the home named for the item, if any.
    Result<std::vector<UiEvent>> on_group(std::string_view conversation, wexa_base::ByteView message,
                                          std::string_view from = {});
    // Group messages that came before the Welcome that lets this device in (messaging/early.cpp): for a
    // group this device does not hold, or holds out of step while it asks to be let back in. Kept in
    // `rich.early`, saved with the batch before it is acknowledged, and read through on_group, in their
    // order, right after a Welcome for the group is taken.
    void hold_early(std::string_view conversation, wexa_base::ByteView message, std::string_view from);
    // Early messages dropped since the last round told it.
    std::size_t early_dropped = 0;
    std::vector<UiEvent> replay_early(std::string_view conversation);
    // Whether the conversation is out of step with an open ask: only a Welcome brings it back.
    bool awaits_readmission(std::string_view conversation) const;
    // Each round: what was kept too long goes; a group that is held now by another way is read.
    std::vector<UiEvent> early_step();
    Result<std::vector<UiEvent>> on_app(std::string_view conversation, wexa_core::Conversation& group,
                                        std::string_view from, wexa_base::ByteView plaintext);
    Result<std::vector<UiEvent>> on_text(std::string_view conversation, std::string_view from,
                                         std::string_view account, payload::Text text);
    // `from` is the sending device, when known.
    std::vector<UiEvent> on_own_sync(std::string_view conversation, std::string_view account,
                                     std::string_view what, wexa_base::json::Value data, std::uint64_t ts,
                                     std::string_view from = {});
    std::vector<UiEvent> on_settings(std::string_view conversation, std::string_view from,
                                     std::string_view account, std::optional<std::uint64_t> ttl,
                                     std::uint64_t ts);
    std::vector<UiEvent> on_leave(std::string_view conversation, wexa_core::Conversation& group,
                                  std::string_view account);
    // Removes the devices of accounts that announced leaving, when this device is the one to act.
    void remove_leavers(std::string_view conversation, wexa_core::Conversation& group);
    std::vector<UiEvent> police_commit(std::string_view conversation, const wexa_core::Conversation& group,
                                       const team_log::Gov& gov, std::string_view sender,
                                       const std::vector<std::string>& before);
    void link_thread(std::string_view conversation, std::string_view id);
    // Task-request state of a message about to reach the front end (messaging/notify.cpp).
    notify::Grant grant_state(std::string_view account) const;
    void decorate(Message& m) const;
    // Workspace preferences and tasks (team/ws_prefs.cpp, team/tasks.cpp). The commands hold the lock
    // from their first check through the send and the save; the handlers save nothing.
    // The whole record to the other own devices; a failed send is only logged.
    void sync_ws_prefs();
    // A "ws_prefs" record of another own device: adopted when newer, with one "workspace" event.
    std::vector<UiEvent> on_ws_sync(const wexa_base::json::Value& data);
    Status set_workspace_prefs(workspace::WorkspacePrefs prefs);
    Status grant_system(std::string_view account, std::string_view label);
    Status revoke_system(std::string_view account);
    Status answer_request(std::string_view conversation, std::string_view request, std::string_view key,
                          std::optional<std::string> note);
    std::vector<UiEvent> on_task_reply(std::string_view conversation, std::string_view from,
                                       std::string_view account, std::string_view id, std::string_view key,
                                       const std::optional<std::string>& note, std::uint64_t ts);
    std::vector<UiEvent> on_task_tree(std::string_view conversation, std::string_view from,
                                      std::string_view account, std::uint64_t ts, std::string_view host,
                                      std::vector<tree::TreeTask> tasks);
    // A repaired copy of the conversation's stored tree; none without one.
    std::optional<tree::TaskTree> task_tree(std::string_view conversation) const;
    // The periodic steps in their order; `later` (the round's poll found the inbox empty) adds the
    // scheduled-message step.
    std::vector<UiEvent> periodic_steps(bool later);
    std::vector<UiEvent> backup_step();  // backup/step.cpp
    std::vector<UiEvent> log_step();     // team/log_step.cpp
    void find_step();                    // later/find_step.cpp
    std::vector<UiEvent> later_step();   // later/step.cpp
    // Scheduled messages whose last try found the home unreachable; their bubble says how late they
    // went. Never saved.
    std::set<std::string> scheduled_unreachable;
    // Key transparency (kt/round.cpp). Both run under the lock, requests included, and never fail.
    // One round: at most one every 300 s unless forced; its findings are alert events.
    std::vector<UiEvent> kt_round(bool force);
    // Whether the attestation is provably in the log; true when no witness is configured.
    bool kt_included(const wexa_proto::SignedAttestation& attestation);
    // An unsigned GET of a log route, decoded.
    template <class T>
    Result<T> kt_get(std::string_view path) const {
        return api.public_get<T>(path);
    }
    // The last contact account a round examined; the next round goes on after it. Never saved.
    std::optional<std::string> kt_cursor;
    std::vector<UiEvent> rich_step();  // decorations/rich_step.cpp
    std::vector<UiEvent> link_step();  // devices/link_job.cpp
    // Directory, channel joins and pending joins (team/joins.cpp); the own profile and presence
    // (team/people.cpp); a team event per team the round's events touched (team/dir_exchange.cpp).
    std::vector<UiEvent> team_step();
    void people_step();
    void receipts_flush(bool force);  // decorations/receipts.cpp; `force` ignores the spacing
    std::vector<UiEvent> team_events(const std::vector<UiEvent>& events) const;
    // A rejoin request of a restored device, queued for the rejoin step; anything else is ignored
    // (backup/step.cpp).
    void on_other(wexa_base::ByteView bytes);
    // The backup (backup/*.cpp). The caller holds the lock for the whole call, requests included.
    // The stored keys, else the phrase's; none when backup is off or they do not decode.
    std::optional<backup::Keys> active_keys() const;
    backup::BackupStatus backup_status() const;
    // Replaces phrase and stored keys together; saves nothing.
    Status set_phrase(std::optional<backup::RecoveryPhrase> phrase);
    Result<backup::RecoveryPhrase> backup_enable(bool new_phrase);
    // `accepted`, when given, tells whether the server took the blob, even when the save after it failed.
    Result<backup::BackupStatus> upload(bool force, const backup::Keys* previous, bool* accepted = nullptr);
    void announce_recovery();
    // Empty recovery keys to the conversations told the old one, after backup was turned off.
    void revoke_recovery();
    Status backup_forget_phrase();
    Result<backup::RestoreSummary> restore(std::string_view phrase);
    Status backup_disable();
    std::vector<UiEvent> rejoin_step();
    Result<std::optional<UiEvent>> try_rejoin(const backup::Rejoin& request);
    // Events of items handled while the state could not be saved; the next round that saves returns
    // them first. Never saved.
    std::vector<UiEvent> sync_held;
    // Groups and reasons of the refused Welcomes the user was told of since the last join ("" for those
    // that do not open), so a Welcome refused again for the same reason says nothing new; not saved.
    std::set<std::string> welcome_refused;
    // The last inbox poll failed: the next one does not wait, and its answer sends what the outbox
    // holds. Never saved.
    bool inbox_failed = false;
    // When the receipts' spacing ends with receipts still to send; none when nothing waits for it.
    std::optional<std::uint64_t> receipts_due(std::uint64_t now) const;  // decorations/receipts.cpp
    // The earliest future moment something waits for: a reminder or scheduled message, an outbox
    // retry, the end of the receipts' spacing (messaging/sync.cpp).
    std::optional<std::uint64_t> next_wake(std::uint64_t now) const;

    // Conversations: starting, membership, metadata, settings, reading, safety numbers
    // (conversations/: conversations.cpp, meta.cpp, settings.cpp, messages.cpp; devices/safety.cpp).
    // The lock is held by the caller throughout; every network call happens under it.
    Result<std::string> start_with_id(const std::vector<std::string>& accounts, std::string_view title,
                                      std::optional<wexa_base::Bytes> group_id,
                                      std::optional<workspace::MetaChange> meta);
    // `gone`: member devices that leave in the same commit.
    Status add_members(std::string_view conversation, const std::vector<std::string>& accounts,
                       const std::vector<std::string>& gone = {});
    Status remove_members(std::string_view conversation, const std::vector<std::string>& accounts);
    Status remove_members_once(std::string_view conversation, const std::vector<std::string>& accounts);
    Status leave(std::string_view conversation);
    // Metadata (conversations/meta.cpp). `on_meta` never saves: the sync round saves after its batch.
    Result<ConversationInfo*> check_writable(std::string_view conversation);
    Status change_meta(std::string_view conversation, const workspace::MetaChange& change);
    Status send_meta(std::string_view conversation, wexa_core::Conversation& group,
                     const workspace::MetaChange& change, bool lines);
    Status announce_meta(std::string_view conversation, wexa_core::Conversation& group);
    void record_announced(std::string_view conversation);
    std::vector<UiEvent> on_meta(std::string_view conversation, std::string_view from_device,
                                 std::string_view from_account, const payload::Meta& meta);
    std::vector<std::string> apply_meta(std::string_view conversation, const workspace::MetaChange& change,
                                        std::uint64_t stamp, std::optional<std::string_view> actor);
    std::string who(std::string_view from_device, std::string_view from_account) const;
    // Once per sync round: the first member device re-announces metadata after a roster change.
    std::vector<UiEvent> ws_step();
    // Once per sync round: retries the Welcomes kept in `rich.lost_welcomes` after a failed delivery.
    std::vector<UiEvent> welcome_step();
    // Settings and reading (conversations/settings.cpp, conversations/messages.cpp).
    Status rename(std::string_view conversation, std::string_view title);
    Status set_topic(std::string_view conversation, std::string_view topic);
    Status set_archived(std::string_view conversation, bool archived);
    Status set_conv_prefs(std::string_view conversation, const json::Value& prefs);
    std::vector<Message> list_messages(std::string_view conversation);
    // The expiry sweep without its events; saves nothing (decorations/timers.cpp).
    std::vector<UiEvent> expire_messages();
    Status mark_read(std::string_view conversation);
    // The state bundle (devices/bundle.cpp). The caller holds the lock; neither saves.
    // The local state with the last `max_messages` messages of each conversation.
    link::Bundle bundle(std::size_t max_messages) const;
    // Merges a bundle part by part by its stamps; (conversations in the bundle, messages added).
    std::pair<std::uint64_t, std::uint64_t> import_bundle(link::Bundle bundle);
    // Reminders and scheduled messages (later/). The caller holds the lock, sends included.
    // A record from another own device, stored when newer than the local copy (a sent one stays sent)
    // and, for a new id, while its map holds fewer than 500; whether it was stored (later/sync.cpp).
    bool merge_reminder(later::Reminder reminder);
    bool merge_scheduled(later::Scheduled scheduled);
    // Checks and merges the `data` of an own "later" record sent by device `from` (empty: unknown);
    // one "later" event when it was stored.
    std::vector<UiEvent> on_later_sync(const json::Value& data, std::string_view from);
    // One changed record to the other own devices; failures are logged only.
    void sync_later(const later::Item& item);
    // The commands' work under the lock (later/commands.cpp).
    Result<later::Scheduled> schedule_message(std::string_view conversation, std::string text,
                                              std::optional<std::string> thread, std::uint64_t at);
    Result<later::Reminder> remind_me(std::string_view conversation, std::string_view message,
                                      std::uint64_t at, std::string_view note);
    Status cancel_scheduled(std::string_view id);
    Status cancel_reminder(std::string_view id);
    // Bookmarks (later/bookmarks.cpp). Sends the records in one "bookmarks" payload to the group.
    Status send_bookmarks(std::string_view conversation, const std::vector<findings::Bookmark>& items);
    // Merges a member's records by `ts`; one "bookmarks" event when something changed. Never saves.
    std::vector<UiEvent> on_bookmarks(std::string_view conversation, std::string_view sender,
                                      const std::vector<json::Value>& items);
    Result<std::string> add_bookmark(std::string_view conversation, std::string_view title,
                                     std::optional<std::string> url, std::optional<std::string> message);
    Status remove_bookmark(std::string_view conversation, std::string_view id);
    // The earliest future `at` of a pending record (another device's plus the hand-over wait).
    std::optional<std::uint64_t> next_due(std::uint64_t now) const;

    // Message decorations (decorations/). The caller holds the lock; the receiving handlers save
    // nothing (the round saves after its batch) and never fail.
    // Reactions (reactions.cpp).
    bool apply_reaction(std::string_view conversation, std::string_view id, std::string_view account,
                        const std::optional<std::string>& emoji, std::uint64_t stamp);
    std::vector<UiEvent> on_reaction(std::string_view conversation, std::string_view account,
                                     std::string_view id, const std::optional<std::string>& emoji,
                                     std::uint64_t ts);
    Status set_reaction(std::string_view conversation, std::string_view id,
                        const std::optional<std::string>& emoji);
    // Edits and deletions (edits.cpp).
    std::vector<UiEvent> on_edit(std::string_view conversation, std::string_view account, std::string_view id,
                                 std::string_view body, std::uint64_t ts);
    void requote(std::string_view conversation, std::string_view id, const std::string& preview);
    std::vector<UiEvent> on_delete(std::string_view conversation, std::string_view account,
                                   std::string_view id, std::uint64_t ts);
    Result<Message> edit_message(std::string_view conversation, std::string_view id, std::string_view text);
    Status delete_message(std::string_view conversation, std::string_view id);
    Status delete_local(std::string_view conversation, std::string_view id);
    // Pins (pins.cpp).
    bool apply_pin(std::string_view conversation, std::string_view id, bool on, std::uint64_t stamp);
    std::string pin_line(std::string_view conversation, std::string_view actor, std::string_view id,
                         bool on) const;
    std::vector<UiEvent> on_pin(std::string_view conversation, std::string_view from_device,
                                std::string_view account, std::string_view id, bool on, std::uint64_t ts);
    Status set_pin(std::string_view conversation, std::string_view id, bool on);
    std::vector<Message> pinned(std::string_view conversation) const;
    // Receipts (receipts.cpp).
    bool send_receipt(std::string_view conversation, std::string_view kind,
                      const std::vector<std::string>& ids);
    std::vector<UiEvent> on_receipt(std::string_view conversation, std::string_view from,
                                    std::string_view kind, const std::vector<std::string>& ids,
                                    std::uint64_t ts);
    void forget_read_state(std::optional<std::string_view> conversation);
    Status set_receipt_settings(bool delivered, bool read);
    Status set_conversation_receipts(std::string_view conversation, std::optional<bool> delivered,
                                     std::optional<bool> read);
    // Saved messages (saved.cpp).
    Result<rich::SavedItem> save_message(std::string_view conversation, std::string_view id);
    bool unsave(std::string_view id);
    // Timers and expiry (timers.cpp).
    // The earliest expiry among stored messages, valid while the number of stored messages is
    // `expiry_count`; 0 means unknown. Lets the sweep return at once while nothing is due. Never saved.
    std::uint64_t next_expiry = 0;
    std::size_t expiry_count = 0;
    std::vector<UiEvent> sweep_expired();
    Status set_timer(std::string_view conversation, std::optional<std::uint64_t> ttl);
    void ttl_announce_step();
    // Profile pictures (profile.cpp).
    std::vector<UiEvent> on_profile(std::string_view account, const std::optional<std::string>& avatar,
                                    std::uint64_t ts);
    std::string avatar_digest(const wexa_core::Conversation& group) const;
    void profile_step();
    // The per-round blob queues (rich_step.cpp).
    void blob_delete_step();
    void blob_expiry_step();
    // Linking a device (devices/link_offer.cpp, link_accept.cpp, link_job.cpp). The caller holds the
    // lock for the whole call, requests included; the commands save, link_step saves once at its end.
    Result<link::LinkOffer> link_offer();
    Result<std::optional<link::LinkRequest>> link_poll();
    Status link_confirm(std::string_view device_id, std::string_view code);
    Status link_cancel();
    // The device's enrolled attestation, verified, and the auth key it states.
    Result<std::pair<wexa_proto::SignedAttestation, std::string>> own_device_attestation(
        std::string_view device_id);
    Result<std::string> link_accept(std::string_view qr);
    Result<link::LinkStatus> link_finish();
    Status add_own_device(std::string_view conversation, std::string_view device_id);
    // Puts the job's sealed chunks; `give_up` is set when retrying can never succeed.
    Status send_bundle(link::Job& job, bool* give_up = nullptr);
    // The sealed chunks of each job by link id, put again byte for byte on every retry; a file
    // beside the state file keeps them against a restart. Never saved with the state.
    std::map<std::string, std::vector<wexa_base::Bytes>> link_chunks;
    // Attachments in the state (attachments/cache.cpp). The caller holds the lock.
    // A copy of the message's attachment; "not found" also for an id that names no cache file.
    Result<attachments::Attachment> find_attachment(std::string_view conversation, std::string_view id) const;
    void set_downloaded(std::string_view conversation, std::string_view id);
    // Whether a saved item or a stored message still names this blob.
    bool blob_referenced(std::string_view blob_id) const;
    // Deletes the blob's cache file; ignores any failure and any id that is no blob id.
    void remove_local_blob(std::string_view blob_id) const;
    // A file of the cache as the clean-up's walk found it (attachments/cache.cpp), the walk's order:
    // oldest first.
    struct CachedFile {
        std::filesystem::file_time_type time;
        std::uint64_t size;
        std::string name;
    };
    // Waits between the tries of blob transfers; tests make them instant. Never saved.
    attachments::Sleeper transfer_sleep;

    // Safety numbers and contact verification (safety.cpp).
    Result<std::string> safety_number(std::string_view account) const;
    Result<SafetyCode> safety_code(std::string_view account) const;
    Status set_verified(std::string_view account, bool verified);
    Status accept_key_change(std::string_view account, const std::vector<KeyChange>* shown = nullptr);
};

// The data directory: WEXA_HOME itself, else XDG_DATA_HOME/name, else HOME/.local/share/name, else
// ./name. An empty WEXA_HOME and an empty or relative XDG_DATA_HOME count as unset.
std::filesystem::path default_dir(std::string_view name);
// Whether "state.wexa" in the directory exists; nothing is opened.
bool has_account(const std::filesystem::path& dir);
// Milliseconds since the epoch from the process clock; 0 before 1970.
std::uint64_t now_ms();
// n random bytes as 2n lower-case hex characters.
std::string rand_hex(std::size_t n);

}  // namespace wexa_client
