// The plaintext of every MLS application message: a union of 26 records told apart by the tag "t".
#pragma once

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/attachments/records.hpp"
#include "wexa-client/src/calls/records.hpp"
#include "wexa-client/src/decorations/rich_records.hpp"
#include "wexa-client/src/records/tree.hpp"
#include "wexa-client/src/state/error.hpp"
#include "wexa-client/src/team/people_records.hpp"
#include "wexa-client/src/team/workspace_records.hpp"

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
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Text::v),
                          required("id", &Text::id),
                          required("ts", &Text::ts),
                          required("body", &Text::body),
                          json::optional("ttl", &Text::ttl),
                          json::optional("reply", &Text::reply),
                          json::optional("att", &Text::att),
                          json::defaulted<json::NullOr<>>("fwd", &Text::fwd, Omit::if_default),
                          lenient("thread", &Text::thread, Omit::if_absent),
                          lenient("mentions", &Text::mentions, Omit::if_empty),
                          lenient("request", &Text::request, Omit::if_absent)};
    }
    bool operator==(const Text&) const = default;
};
struct Meta {
    static constexpr std::string_view json_tag = "meta";
    std::uint8_t v = 1;
    std::string title;
    std::optional<workspace::ConvKind> kind;
    std::optional<std::string> topic;
    std::optional<bool> archived;
    std::optional<std::uint64_t> ts;
    std::vector<std::string> set;
    std::optional<std::string> team;
    std::optional<bool> public_;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Meta::v),
                          required("title", &Meta::title),
                          lenient("kind", &Meta::kind, Omit::if_absent),
                          lenient("topic", &Meta::topic, Omit::if_absent),
                          lenient("archived", &Meta::archived, Omit::if_absent),
                          lenient("ts", &Meta::ts, Omit::if_absent),
                          lenient("set", &Meta::set, Omit::if_empty),
                          lenient("team", &Meta::team, Omit::if_absent),
                          lenient("public", &Meta::public_, Omit::if_absent)};
    }
    bool operator==(const Meta&) const = default;
};
struct Leave {
    static constexpr std::string_view json_tag = "leave";
    std::uint8_t v = 1;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Leave::v)};
    }
    bool operator==(const Leave&) const = default;
};
struct Recovery {
    static constexpr std::string_view json_tag = "recovery";
    std::uint8_t v = 1;
    std::string pk;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Recovery::v), required("pk", &Recovery::pk)};
    }
    bool operator==(const Recovery&) const = default;
};
struct Call {
    static constexpr std::string_view json_tag = "call";
    std::uint8_t v = 1;
    calls::Signal s;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Call::v), required("s", &Call::s)};
    }
    bool operator==(const Call&) const = default;
};
struct CallRec {
    static constexpr std::string_view json_tag = "call_rec";
    std::uint8_t v = 1;
    std::string call;
    bool on = false;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &CallRec::v), required("call", &CallRec::call),
                          required("on", &CallRec::on), required("ts", &CallRec::ts)};
    }
    bool operator==(const CallRec&) const = default;
};
struct Reaction {
    static constexpr std::string_view json_tag = "reaction";
    std::uint8_t v = 1;
    std::string id;
    std::optional<std::string> emoji;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Reaction::v), required("id", &Reaction::id),
                          json::optional("emoji", &Reaction::emoji, Omit::never),
                          required("ts", &Reaction::ts)};
    }
    bool operator==(const Reaction&) const = default;
};
struct Receipt {
    static constexpr std::string_view json_tag = "receipt";
    std::uint8_t v = 1;
    std::string kind;
    std::vector<std::string> ids;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Receipt::v), required("kind", &Receipt::kind),
                          required("ids", &Receipt::ids), required("ts", &Receipt::ts)};
    }
    bool operator==(const Receipt&) const = default;
};
struct Settings {
    static constexpr std::string_view json_tag = "settings";
    std::uint8_t v = 1;
    std::optional<std::uint64_t> ttl;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Settings::v),
                          json::optional("ttl", &Settings::ttl, Omit::never), required("ts", &Settings::ts)};
    }
    bool operator==(const Settings&) const = default;
};
struct Profile {
    static constexpr std::string_view json_tag = "profile";
    std::uint8_t v = 1;
    std::optional<std::string> avatar;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Profile::v),
                          json::optional("avatar", &Profile::avatar, Omit::never),
                          required("ts", &Profile::ts)};
    }
    bool operator==(const Profile&) const = default;
};
struct OwnSync {
    static constexpr std::string_view json_tag = "own_sync";
    std::uint8_t v = 1;
    std::string what;
    json::Value data;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &OwnSync::v), required("what", &OwnSync::what),
                          required("data", &OwnSync::data), required("ts", &OwnSync::ts)};
    }
    bool operator==(const OwnSync&) const = default;
};
struct Pin {
    static constexpr std::string_view json_tag = "pin";
    std::uint8_t v = 1;
    std::string id;
    bool on = false;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Pin::v), required("id", &Pin::id), required("on", &Pin::on),
                          required("ts", &Pin::ts)};
    }
    bool operator==(const Pin&) const = default;
};
struct TaskReply {
    static constexpr std::string_view json_tag = "task_reply";
    std::uint8_t v = 1;
    std::string id;
    std::string key;
    std::optional<std::string> note;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &TaskReply::v), required("id", &TaskReply::id),
                          required("key", &TaskReply::key),
                          json::optional("note", &TaskReply::note, Omit::never),
                          required("ts", &TaskReply::ts)};
    }
    bool operator==(const TaskReply&) const = default;
};
struct TeamDir {
    static constexpr std::string_view json_tag = "team_dir";
    std::uint8_t v = 1;
    std::uint64_t ts = 0;
    std::vector<json::Value> channels;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &TeamDir::v), required("ts", &TeamDir::ts),
                          required("channels", &TeamDir::channels),
                          lenient("added", &TeamDir::added, Omit::if_empty),
                          lenient("removed", &TeamDir::removed, Omit::if_empty)};
    }
    bool operator==(const TeamDir&) const = default;
};
struct TeamJoin {
    static constexpr std::string_view json_tag = "team_join";
    std::uint8_t v = 1;
    std::string channel;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &TeamJoin::v), required("channel", &TeamJoin::channel),
                          required("ts", &TeamJoin::ts)};
    }
    bool operator==(const TeamJoin&) const = default;
};
struct TaskTree {
    static constexpr std::string_view json_tag = "task_tree";
    std::uint8_t v = 1;
    std::uint64_t ts = 0;
    std::string host;
    std::vector<tree::TreeTask> tasks;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &TaskTree::v), required("ts", &TaskTree::ts),
                          lenient("host", &TaskTree::host),
                          lenient<tree::LenientTasks>("tasks", &TaskTree::tasks)};
    }
    bool operator==(const TaskTree&) const = default;
};
struct TeamLog {
    static constexpr std::string_view json_tag = "team_log";
    std::uint8_t v = 1;
    std::vector<json::Value> recs;
    bool want = false;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &TeamLog::v), required("recs", &TeamLog::recs),
                          json::defaulted("want", &TeamLog::want)};
    }
    bool operator==(const TeamLog&) const = default;
};
struct MsgEdit {
    static constexpr std::string_view json_tag = "msg_edit";
    std::uint8_t v = 1;
    std::string id;
    std::string body;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &MsgEdit::v), required("id", &MsgEdit::id),
                          required("body", &MsgEdit::body), required("ts", &MsgEdit::ts)};
    }
    bool operator==(const MsgEdit&) const = default;
};
struct MsgDelete {
    static constexpr std::string_view json_tag = "msg_delete";
    std::uint8_t v = 1;
    std::string id;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &MsgDelete::v), required("id", &MsgDelete::id),
                          required("ts", &MsgDelete::ts)};
    }
    bool operator==(const MsgDelete&) const = default;
};
struct TeamProfile {
    static constexpr std::string_view json_tag = "team_profile";
    std::uint8_t v = 1;
    json::Value profile;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &TeamProfile::v), required("profile", &TeamProfile::profile),
                          required("ts", &TeamProfile::ts)};
    }
    bool operator==(const TeamProfile&) const = default;
};
struct Presence {
    static constexpr std::string_view json_tag = "presence";
    std::uint8_t v = 1;
    team_people::Presence state = team_people::Presence::offline;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Presence::v), lenient("state", &Presence::state),
                          required("ts", &Presence::ts)};
    }
    bool operator==(const Presence&) const = default;
};
struct TeamAsk {
    static constexpr std::string_view json_tag = "team_ask";
    std::uint8_t v = 1;
    std::string team;
    std::string note;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &TeamAsk::v), required("team", &TeamAsk::team),
                          json::defaulted("note", &TeamAsk::note), required("ts", &TeamAsk::ts)};
    }
    bool operator==(const TeamAsk&) const = default;
};
struct TeamAskFwd {
    static constexpr std::string_view json_tag = "team_ask_fwd";
    std::uint8_t v = 1;
    std::string account;
    std::string note;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &TeamAskFwd::v), required("account", &TeamAskFwd::account),
                          json::defaulted("note", &TeamAskFwd::note), required("ts", &TeamAskFwd::ts)};
    }
    bool operator==(const TeamAskFwd&) const = default;
};
struct TeamAskDone {
    static constexpr std::string_view json_tag = "team_ask_done";
    std::uint8_t v = 1;
    std::string account;
    bool approved = false;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &TeamAskDone::v), required("account", &TeamAskDone::account),
                          required("approved", &TeamAskDone::approved), required("ts", &TeamAskDone::ts)};
    }
    bool operator==(const TeamAskDone&) const = default;
};
struct TeamAskReply {
    static constexpr std::string_view json_tag = "team_ask_reply";
    std::uint8_t v = 1;
    std::string team;
    std::string name;
    bool approved = false;
    std::uint64_t ts = 0;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &TeamAskReply::v), required("team", &TeamAskReply::team),
                          json::defaulted("name", &TeamAskReply::name),
                          required("approved", &TeamAskReply::approved), required("ts", &TeamAskReply::ts)};
    }
    bool operator==(const TeamAskReply&) const = default;
};
struct Bookmarks {
    static constexpr std::string_view json_tag = "bookmarks";
    std::uint8_t v = 1;
    std::vector<json::Value> items;
    static constexpr auto json_fields() {
        using namespace payload_fields;
        return std::tuple{json::required("v", &Bookmarks::v), required("items", &Bookmarks::items)};
    }
    bool operator==(const Bookmarks&) const = default;
};

}  // namespace payload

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

    static constexpr std::string_view json_tag_key = "t";
    std::variant<Text, Meta, Leave, Recovery, Call, CallRec, Reaction, Receipt, Settings, Profile, OwnSync,
                 Pin, TaskReply, TeamDir, TeamJoin, TaskTree, TeamLog, MsgEdit, MsgDelete, TeamProfile,
                 Presence, TeamAsk, TeamAskFwd, TeamAskDone, TeamAskReply, Bookmarks>
        value;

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
