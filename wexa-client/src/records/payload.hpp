// The plaintext of every MLS application message: a union of 26 records told apart by the tag "t".
#pragma once

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/json_value.hpp"
#include "wexa-client/src/records/attachments/records.hpp"
#include "wexa-client/src/records/calls/records.hpp"
#include "wexa-client/src/records/decorations/rich_records.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/workspace_records.hpp"
#include "wexa-client/src/records/tree.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wexa_client {

namespace json = wexa_base::json;

namespace payload_fields {
using json::lenient;
using json::Omit;
using json::required;
}  // namespace payload_fields

// Every variant starts with the version "v" (senders write 1; any 0 to 255 reads and is kept).
namespace payload {

// A plain message fills only `id`, `ts` and `body`. The later members are the counterparts of
// rich::Extras, with `fwd` for its `forwarded`; `ttl` has no counterpart there.
struct Text {
    static constexpr std::string_view json_tag = "text";
    std::uint8_t v = 1;
    std::string id;
    std::uint64_t ts = 0;
    std::string body;
    std::optional<std::uint64_t> ttl;
    std::optional<rich::ReplyRef> reply;
    std::optional<attachments::Attachment> att;
    bool fwd = false;
    std::optional<std::string> thread;
    std::vector<std::string> mentions;
    std::optional<workspace::TaskRequest> request;
    WEXA_JSON_OUT_OF_LINE(Text);
    bool operator==(const Text&) const = default;
};
// The optional members tell "not stated" from a stated value: `archived` absent is not the same as
// `archived` false, so code that applies a Meta must test for presence before it reads the value.
struct Meta {
    static constexpr std::string_view json_tag = "meta";
    std::uint8_t v = 1;
    std::string title;
    std::optional<workspace::ConvKind> kind;
    std::optional<std::string> topic;
    std::optional<bool> archived;
    std::optional<std::uint64_t> ts;
    // A list has no absent state of its own, so an empty `set` and one that was never given look
    // alike once read.
    std::vector<std::string> set;
    std::optional<std::string> team;
    // The underscore is there because `public` is a C++ keyword.
    std::optional<bool> public_;
    WEXA_JSON_OUT_OF_LINE(Meta);
    bool operator==(const Meta&) const = default;
};
// Carries nothing but its version, so the tag is the whole message, and who left cannot be learned
// from the record.
struct Leave {
    static constexpr std::string_view json_tag = "leave";
    std::uint8_t v = 1;
    WEXA_JSON_OUT_OF_LINE(Leave);
    bool operator==(const Leave&) const = default;
};
struct Recovery {
    static constexpr std::string_view json_tag = "recovery";
    std::uint8_t v = 1;
    std::string pk;
    WEXA_JSON_OUT_OF_LINE(Recovery);
    bool operator==(const Recovery&) const = default;
};
// Wraps a calls::Signal as one member, so the kinds of signal are told apart inside that type and
// not by tags of this union.
struct Call {
    static constexpr std::string_view json_tag = "call";
    std::uint8_t v = 1;
    calls::Signal s;
    WEXA_JSON_OUT_OF_LINE(Call);
    bool operator==(const Call&) const = default;
};
struct CallRec {
    static constexpr std::string_view json_tag = "call_rec";
    std::uint8_t v = 1;
    std::string call;
    bool on = false;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(CallRec);
    bool operator==(const CallRec&) const = default;
};
// An absent `emoji` stays distinct from an empty string, so the two must not be merged when the
// record is handled.
struct Reaction {
    static constexpr std::string_view json_tag = "reaction";
    std::uint8_t v = 1;
    std::string id;
    std::optional<std::string> emoji;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(Reaction);
    bool operator==(const Reaction&) const = default;
};
// One receipt can cover several messages: `ids` lists them, and they share the single `kind` and
// `ts`. The kind is a plain string here, so a value the receiver does not know has to be dealt
// with where the receipt is handled.
struct Receipt {
    static constexpr std::string_view json_tag = "receipt";
    std::uint8_t v = 1;
    std::string kind;
    std::vector<std::string> ids;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(Receipt);
    bool operator==(const Receipt&) const = default;
};
// An absent `ttl` is a value in its own right, distinct from a `ttl` of 0.
struct Settings {
    static constexpr std::string_view json_tag = "settings";
    std::uint8_t v = 1;
    std::optional<std::uint64_t> ttl;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(Settings);
    bool operator==(const Settings&) const = default;
};
struct Profile {
    static constexpr std::string_view json_tag = "profile";
    std::uint8_t v = 1;
    std::optional<std::string> avatar;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(Profile);
    bool operator==(const Profile&) const = default;
};
struct OwnSync {
    static constexpr std::string_view json_tag = "own_sync";
    std::uint8_t v = 1;
    std::string what;
    // Kept as a generic value because its shape depends on `what`; whoever handles the record has
    // to check the shape before using it.
    json::Value data;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(OwnSync);
    bool operator==(const OwnSync&) const = default;
};
struct Pin {
    static constexpr std::string_view json_tag = "pin";
    std::uint8_t v = 1;
    std::string id;
    bool on = false;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(Pin);
    bool operator==(const Pin&) const = default;
};
struct TaskReply {
    static constexpr std::string_view json_tag = "task_reply";
    std::uint8_t v = 1;
    std::string id;
    std::string key;
    std::optional<std::string> note;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(TaskReply);
    bool operator==(const TaskReply&) const = default;
};
// `channels` holds generic values, so the form of each entry is left to the code that takes the
// list over, while `added` and `removed` are plain strings.
struct TeamDir {
    static constexpr std::string_view json_tag = "team_dir";
    std::uint8_t v = 1;
    std::uint64_t ts = 0;
    std::vector<json::Value> channels;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    WEXA_JSON_OUT_OF_LINE(TeamDir);
    bool operator==(const TeamDir&) const = default;
};
struct TeamJoin {
    static constexpr std::string_view json_tag = "team_join";
    std::uint8_t v = 1;
    std::string channel;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(TeamJoin);
    bool operator==(const TeamJoin&) const = default;
};
// Unlike the lists of TeamDir and TeamLog, `tasks` is typed, so its entries are read as TreeTask
// records together with the payload.
struct TaskTree {
    static constexpr std::string_view json_tag = "task_tree";
    std::uint8_t v = 1;
    std::uint64_t ts = 0;
    std::string host;
    std::vector<tree::TreeTask> tasks;
    WEXA_JSON_OUT_OF_LINE(TaskTree);
    bool operator==(const TaskTree&) const = default;
};
// Has no stamp for the message as a whole, so any order among `recs` has to come from the records
// themselves or their place in the list.
struct TeamLog {
    static constexpr std::string_view json_tag = "team_log";
    std::uint8_t v = 1;
    std::vector<json::Value> recs;
    bool want = false;
    WEXA_JSON_OUT_OF_LINE(TeamLog);
    bool operator==(const TeamLog&) const = default;
};
// Carries a body and no other content, so an edit cannot convey a new attachment, reply or list of
// mentions. `id` and `ts` are its only other data, and the record does not say who edits.
struct MsgEdit {
    static constexpr std::string_view json_tag = "msg_edit";
    std::uint8_t v = 1;
    std::string id;
    std::string body;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(MsgEdit);
    bool operator==(const MsgEdit&) const = default;
};
struct MsgDelete {
    static constexpr std::string_view json_tag = "msg_delete";
    std::uint8_t v = 1;
    std::string id;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(MsgDelete);
    bool operator==(const MsgDelete&) const = default;
};
struct TeamProfile {
    static constexpr std::string_view json_tag = "team_profile";
    std::uint8_t v = 1;
    json::Value profile;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(TeamProfile);
    bool operator==(const TeamProfile&) const = default;
};
// Shares its name with the enum in team_people, so the member's type must be written with its
// namespace; unqualified, the name would mean this struct.
struct Presence {
    static constexpr std::string_view json_tag = "presence";
    std::uint8_t v = 1;
    team_people::Presence state = team_people::Presence::offline;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(Presence);
    bool operator==(const Presence&) const = default;
};
// The four ask records carry different halves of one matter: this one names the team and no
// account, TeamAskFwd the account and no team. TeamAskDone then gives the outcome by account, and
// TeamAskReply gives it by team, with a name.
struct TeamAsk {
    static constexpr std::string_view json_tag = "team_ask";
    std::uint8_t v = 1;
    std::string team;
    std::string note;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(TeamAsk);
    bool operator==(const TeamAsk&) const = default;
};
struct TeamAskFwd {
    static constexpr std::string_view json_tag = "team_ask_fwd";
    std::uint8_t v = 1;
    std::string account;
    std::string note;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(TeamAskFwd);
    bool operator==(const TeamAskFwd&) const = default;
};
struct TeamAskDone {
    static constexpr std::string_view json_tag = "team_ask_done";
    std::uint8_t v = 1;
    std::string account;
    bool approved = false;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(TeamAskDone);
    bool operator==(const TeamAskDone&) const = default;
};
struct TeamAskReply {
    static constexpr std::string_view json_tag = "team_ask_reply";
    std::uint8_t v = 1;
    std::string team;
    std::string name;
    bool approved = false;
    std::uint64_t ts = 0;
    WEXA_JSON_OUT_OF_LINE(TeamAskReply);
    bool operator==(const TeamAskReply&) const = default;
};
// Has no stamp, so two lists cannot be ordered by what they contain.
struct Bookmarks {
    static constexpr std::string_view json_tag = "bookmarks";
    std::uint8_t v = 1;
    std::vector<json::Value> items;
    WEXA_JSON_OUT_OF_LINE(Bookmarks);
    bool operator==(const Bookmarks&) const = default;
};

}  // namespace payload

// Holds exactly one of the records above. A new kind needs its struct with a tag no other uses, an
// alias here and a place in the variant. A device that does not know the tag gets nothing from
// receive_payload rather than an error, because the text is still an object whose "t" is a string.
struct Payload {
    using Text = payload::Text;
    using Meta = payload::Meta;
    using Leave = payload::Leave;
    using Recovery = payload::Recovery;
    using Call = payload::Call;
    using CallRec = payload::CallRec;
    using Reaction = payload::Reaction;
    using Receipt = payload::Receipt;
    using Settings = payload::Settings;
    using Profile = payload::Profile;
    using OwnSync = payload::OwnSync;
    using Pin = payload::Pin;
    using TaskReply = payload::TaskReply;
    using TeamDir = payload::TeamDir;
    using TeamJoin = payload::TeamJoin;
    using TaskTree = payload::TaskTree;
    using TeamLog = payload::TeamLog;
    using MsgEdit = payload::MsgEdit;
    using MsgDelete = payload::MsgDelete;
    using TeamProfile = payload::TeamProfile;
    using Presence = payload::Presence;
    using TeamAsk = payload::TeamAsk;
    using TeamAskFwd = payload::TeamAskFwd;
    using TeamAskDone = payload::TeamAskDone;
    using TeamAskReply = payload::TeamAskReply;
    using Bookmarks = payload::Bookmarks;

    // receive_payload looks for the same key by a literal of its own, so the two have to change
    // together.
    static constexpr std::string_view json_tag_key = "t";
    WEXA_JSON_OUT_OF_LINE_UNION(Payload);
    // A default-made Payload holds an empty Text, the first alternative, so moving another record
    // to the front would change that. Code that goes by index() also depends on this order.
    std::variant<Text, Meta, Leave, Recovery, Call, CallRec, Reaction, Receipt, Settings, Profile, OwnSync,
                 Pin, TaskReply, TeamDir, TeamJoin, TaskTree, TeamLog, MsgEdit, MsgDelete, TeamProfile,
                 Presence, TeamAsk, TeamAskFwd, TeamAskDone, TeamAskReply, Bookmarks>
        value;

    // Two payloads are equal only when they hold the same kind and all its members match, `v`
    // included: a Leave with version 1 differs from one with version 2.
    bool operator==(const Payload&) const = default;
};

// Arrays and objects nest at most this deep, the payload's own object being the first level.
inline constexpr std::size_t kPayloadMaxDepth = 127;

// Compact JSON text: "t", "v", then the variant's fields in order, leaving out only the keys its omission
// rule names. Cannot fail.
wexa_base::Bytes write_payload(const Payload& p);
// Strict reading of one decrypted application message.
wexa_base::Result<Payload> read_payload(wexa_base::ByteView bytes);

// What the receiving side makes of a message: the payload; nothing when the text is an object whose "t" is a
// string but which does not read (a kind or shape this device cannot read: dropped silently); or the error
// Protocol "unknown message format" for a text that is no payload at all.
Result<std::optional<Payload>> receive_payload(wexa_base::ByteView bytes);

}  // namespace wexa_client
