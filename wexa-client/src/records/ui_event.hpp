// The tagged union through which the native side tells the front end what changed ("kind" names the kind).
#pragma once

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/calls/records.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/workspace_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wexa_client {

// Every field is always written; the optional "conversation" and "account" of "alert" as null.
namespace ui_event {

// Carries the whole message record, so a receiver needs no second lookup. Within this namespace
// the plain name Message means this struct, which is why the record's type is written with its
// full path.
struct Message {
    // This text is the value of "kind" and all that tells the front end which event it has, so it
    // must stay the same even if the struct is renamed.
    static constexpr std::string_view json_tag = "message";
    std::string conversation;
    ::wexa_client::Message message;
    WEXA_JSON_OUT_OF_LINE(Message);
    bool operator==(const Message&) const = default;
};
// Names the conversation but not what changed in it; a receiver has to get the new state by other
// means.
struct Conversation {
    static constexpr std::string_view json_tag = "conversation";
    std::string conversation;
    WEXA_JSON_OUT_OF_LINE(Conversation);
    bool operator==(const Conversation&) const = default;
};
// Equality follows list order, so the same members in another order make an unequal event.
struct Members {
    static constexpr std::string_view json_tag = "members";
    std::string conversation;
    std::vector<std::string> members;
    WEXA_JSON_OUT_OF_LINE(Members);
    bool operator==(const Members&) const = default;
};
// Has the same single field as Conversation; on the wire the tag alone sets them apart.
struct Removed {
    static constexpr std::string_view json_tag = "removed";
    std::string conversation;
    WEXA_JSON_OUT_OF_LINE(Removed);
    bool operator==(const Removed&) const = default;
};
// Both ids may be absent, so an alert can stand without a conversation or an account, and a
// receiver has to handle null for each.
struct Alert {
    static constexpr std::string_view json_tag = "alert";
    std::optional<std::string> conversation;
    std::optional<std::string> account;
    std::string detail;
    WEXA_JSON_OUT_OF_LINE(Alert);
    bool operator==(const Alert&) const = default;
};
// Both counts start at 0, so a receiver must check total before dividing; done 30 of total 120 is
// a quarter.
struct LinkProgress {
    static constexpr std::string_view json_tag = "link_progress";
    std::string device;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    WEXA_JSON_OUT_OF_LINE(LinkProgress);
    bool operator==(const LinkProgress&) const = default;
};
// The end of linking is a kind of its own and carries no counts, so it does not have to be worked
// out from done and total.
struct LinkDone {
    static constexpr std::string_view json_tag = "link_done";
    std::string device;
    WEXA_JSON_OUT_OF_LINE(LinkDone);
    bool operator==(const LinkDone&) const = default;
};
// The call record is nested whole; this struct adds no conversation field beside it.
struct Call {
    static constexpr std::string_view json_tag = "call";
    calls::CallInfo call;
    WEXA_JSON_OUT_OF_LINE(Call);
    bool operator==(const Call&) const = default;
};
// Points to the item by conversation and id; the reaction itself is not included.
struct Reaction {
    static constexpr std::string_view json_tag = "reaction";
    std::string conversation;
    std::string id;
    WEXA_JSON_OUT_OF_LINE(Reaction);
    bool operator==(const Reaction&) const = default;
};
// One event can cover several ids, but all of them belong to the one conversation named here.
struct Receipt {
    static constexpr std::string_view json_tag = "receipt";
    std::string conversation;
    std::vector<std::string> ids;
    WEXA_JSON_OUT_OF_LINE(Receipt);
    bool operator==(const Receipt&) const = default;
};
// Shaped like Receipt, with the tag as the sole difference in the output.
struct Expired {
    static constexpr std::string_view json_tag = "expired";
    std::string conversation;
    std::vector<std::string> ids;
    WEXA_JSON_OUT_OF_LINE(Expired);
    bool operator==(const Expired&) const = default;
};
// Says which conversation is concerned, without the new values.
struct Settings {
    static constexpr std::string_view json_tag = "settings";
    std::string conversation;
    WEXA_JSON_OUT_OF_LINE(Settings);
    bool operator==(const Settings&) const = default;
};
// Keyed by account, not by conversation.
struct Profile {
    static constexpr std::string_view json_tag = "profile";
    std::string account;
    WEXA_JSON_OUT_OF_LINE(Profile);
    bool operator==(const Profile&) const = default;
};
// With no fields, it is written as {"kind":"saved"}. Its empty table sits here in place, whereas
// the other events have theirs defined out of line.
struct Saved {
    static constexpr std::string_view json_tag = "saved";
    static constexpr auto json_fields() { return std::tuple<>{}; }
    bool operator==(const Saved&) const = default;
};
// loud starts as false, so an event built without setting it is a quiet one. The reason is plain
// text with no fixed set of values enforced here.
struct Notify {
    static constexpr std::string_view json_tag = "notify";
    std::string conversation;
    std::string id;
    bool loud = false;
    std::string reason;
    WEXA_JSON_OUT_OF_LINE(Notify);
    bool operator==(const Notify&) const = default;
};
// Carries no data, so any two of these are equal and a receiver learns only that something in this
// area changed.
struct Workspace {
    static constexpr std::string_view json_tag = "workspace";
    WEXA_JSON_OUT_OF_LINE(Workspace);
    bool operator==(const Workspace&) const = default;
};
// The pins themselves are not included, only the conversation they belong to.
struct Pins {
    static constexpr std::string_view json_tag = "pins";
    std::string conversation;
    WEXA_JSON_OUT_OF_LINE(Pins);
    bool operator==(const Pins&) const = default;
};
// Brings the answer along together with the verdict on it. accepted starts as false, so the code
// that builds the event has to set it for an answer that was taken.
struct Answer {
    static constexpr std::string_view json_tag = "answer";
    std::string conversation;
    std::string id;
    workspace::TaskAnswer answer;
    bool accepted = false;
    WEXA_JSON_OUT_OF_LINE(Answer);
    bool operator==(const Answer&) const = default;
};
// The field shares its name with the tag but holds the string that identifies the team.
struct Team {
    static constexpr std::string_view json_tag = "team";
    std::string team;
    WEXA_JSON_OUT_OF_LINE(Team);
    bool operator==(const Team&) const = default;
};
// Not the tree::TaskTree record: it holds no tasks, just the conversation, which is also the key
// of WsState::trees.
struct TaskTree {
    static constexpr std::string_view json_tag = "task_tree";
    std::string conversation;
    WEXA_JSON_OUT_OF_LINE(TaskTree);
    bool operator==(const TaskTree&) const = default;
};
// The new text is not included; conversation and id say where to look.
struct Edited {
    static constexpr std::string_view json_tag = "edited";
    std::string conversation;
    std::string id;
    WEXA_JSON_OUT_OF_LINE(Edited);
    bool operator==(const Edited&) const = default;
};
// Here message is a string, not a message record. It sits next to id, which has the same type, so
// the compiler would not notice the two being swapped.
struct Reminder {
    static constexpr std::string_view json_tag = "reminder";
    std::string conversation;
    std::string message;
    std::string id;
    WEXA_JSON_OUT_OF_LINE(Reminder);
    bool operator==(const Reminder&) const = default;
};
// Has no fields, so it cannot say which item changed.
struct Later {
    static constexpr std::string_view json_tag = "later";
    WEXA_JSON_OUT_OF_LINE(Later);
    bool operator==(const Later&) const = default;
};
// Names the conversation whose bookmarks are concerned, not the bookmarks.
struct Bookmarks {
    static constexpr std::string_view json_tag = "bookmarks";
    std::string conversation;
    WEXA_JSON_OUT_OF_LINE(Bookmarks);
    bool operator==(const Bookmarks&) const = default;
};

}  // namespace ui_event

// Holds exactly one event at a time. The aliases let callers write UiEvent::Pins, and inside this
// struct they make Message mean the event, not the record. A new kind needs its struct with a
// distinct tag, an alias, a place in the variant and a member table. A default-made UiEvent holds
// an empty Message, the first alternative, so moving another type to the front changes that.
struct UiEvent {
    using Message = ui_event::Message;
    using Conversation = ui_event::Conversation;
    using Members = ui_event::Members;
    using Removed = ui_event::Removed;
    using Alert = ui_event::Alert;
    using LinkProgress = ui_event::LinkProgress;
    using LinkDone = ui_event::LinkDone;
    using Call = ui_event::Call;
    using Reaction = ui_event::Reaction;
    using Receipt = ui_event::Receipt;
    using Expired = ui_event::Expired;
    using Settings = ui_event::Settings;
    using Profile = ui_event::Profile;
    using Saved = ui_event::Saved;
    using Notify = ui_event::Notify;
    using Workspace = ui_event::Workspace;
    using Pins = ui_event::Pins;
    using Answer = ui_event::Answer;
    using Team = ui_event::Team;
    using TaskTree = ui_event::TaskTree;
    using Edited = ui_event::Edited;
    using Reminder = ui_event::Reminder;
    using Later = ui_event::Later;
    using Bookmarks = ui_event::Bookmarks;

    // The member that holds the tag, as in {"kind":"pins","conversation":"c1"}.
    static constexpr std::string_view json_tag_key = "kind";
    WEXA_JSON_OUT_OF_LINE_UNION(UiEvent);
    static constexpr bool json_array_form = false;
    std::variant<Message, Conversation, Members, Removed, Alert, LinkProgress, LinkDone, Call, Reaction,
                 Receipt, Expired, Settings, Profile, Saved, Notify, Workspace, Pins, Answer, Team, TaskTree,
                 Edited, Reminder, Later, Bookmarks>
        value;

    // Compares the kind before the fields: a Conversation and a Removed that both name "c1" are
    // unequal.
    bool operator==(const UiEvent&) const = default;
};

// Compact text: "kind" first, then the kind's fields in order.
std::string write_event(const UiEvent& e);
// A batch as a JSON array of events, in list order.
std::string write_events(const std::vector<UiEvent>& events);
// The value-tree form: the same content, keys of every object in ascending order when written.
json::Value event_value(const UiEvent& e);
// The batch as a value tree: one array element per event, in list order.
json::Value events_value(const std::vector<UiEvent>& events);

}  // namespace wexa_client
