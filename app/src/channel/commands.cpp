/*
 * Maps a command name and its JSON arguments to a body and turns the body's answer into a reply. A
 * fixed table describes the commands; find looks a name up there, and the row's position also
 * picks the body in the Dispatcher. Bodies are attached first; dispatch then runs a request on the
 * calling thread or on the job pool, depending on the row's mode. Either way decode checks the
 * arguments against the row before the body sees them, and argument text is wiped once it is no
 * longer needed. Rows are shared by all threads and don't change after they are built.
 */
#include "app/src/channel/commands.hpp"
#include "wexa-base/src/ascii.hpp"

#include "app/src/state/wipe.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-crypto/src/wipe.hpp"

#include <fmt/format.h>
#include <array>
#include <cstdlib>

namespace wexa_app_lib::commands {

namespace {

// Argument keys, types and modes of every command the page may call.
std::vector<CommandSpec> build_table() {
    // A row holds the name, the mode, the kind of result, a set of flags and the arguments; an
    // argument is its key, its type and whether it may be left out, and a Named one adds the name
    // of its C++ type. Neither decode nor dispatch reads the flags or that type name. Rows can be
    // reordered freely, because bodies are placed by position at run time. Names must be unique,
    // since find stops at the first match, and at most 31 characters long to fit Index. A slow
    // command belongs in Mode::Task, because a Sync one holds up the thread that called dispatch.
    return {
        {"status", Mode::Task, ResultKind::Json, kH | kS, {}},
        {"sign_in",
         Mode::Task,
         ResultKind::Json,
         kH | kS,
         {{"home", ArgType::Text, false},
          {"username", ArgType::Text, false},
          {"password", ArgType::Text, false},
          {"label", ArgType::Text, false}}},
        {"sign_out", Mode::Task, ResultKind::Json, kH | kS, {}},
        {"backup_word_suggestions", Mode::Sync, ResultKind::Json, 0, {{"prefix", ArgType::Text, false}}},
        {"calls_set_vcam",
         Mode::Sync,
         ResultKind::Json,
         kH,
         {{"on", ArgType::Bool, false}, {"restart", ArgType::Bool, false}}},
        {"call_report_support",
         Mode::Sync,
         ResultKind::Json,
         0,
         {{"ok", ArgType::Bool, false}, {"why", ArgType::Text, false}, {"agent", ArgType::Text, false}}},
        {"send_text",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"text", ArgType::Text, false}}},
        {"send_rich",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"text", ArgType::Text, false},
          {"replyTo", ArgType::Text, true},
          {"thread", ArgType::Text, true},
          {"mentions", ArgType::TextList, false}}},
        {"outbox_discard", Mode::Task, ResultKind::Json, kS, {{"id", ArgType::Text, false}}},
        {"outbox_retry", Mode::Task, ResultKind::Json, kS, {{"id", ArgType::Text, false}}},
        {"outbox_list", Mode::Task, ResultKind::Json, kS, {}},
        {"send_message",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"text", ArgType::Text, false},
          {"replyTo", ArgType::Text, true}}},
        {"conversations", Mode::Task, ResultKind::Json, kS, {}},
        {"messages", Mode::Task, ResultKind::Json, kS, {{"conversation", ArgType::Text, false}}},
        {"mark_read", Mode::Task, ResultKind::Json, kS, {{"conversation", ArgType::Text, false}}},
        {"start_conversation",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"accounts", ArgType::TextList, false}, {"title", ArgType::Text, false}}},
        {"add_members",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"accounts", ArgType::TextList, false}}},
        {"leave", Mode::Task, ResultKind::Json, kS, {{"conversation", ArgType::Text, false}}},
        {"contacts", Mode::Task, ResultKind::Json, kS, {}},
        {"remove_members",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"accounts", ArgType::TextList, false}}},
        {"conv_set_archived",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"archived", ArgType::Bool, false}}},
        {"conv_set_topic",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"topic", ArgType::Text, false}}},
        {"conv_rename",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"title", ArgType::Text, false}}},
        {"channel_create",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"accounts", ArgType::TextList, false},
          {"name", ArgType::Text, false},
          {"topic", ArgType::Text, false}}},
        {"conv_set_prefs",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"prefs", ArgType::Json, false}}},
        {"safety_number", Mode::Task, ResultKind::Json, kS, {{"account", ArgType::Text, false}}},
        {"safety_code", Mode::Task, ResultKind::Json, kS, {{"account", ArgType::Text, false}}},
        {"set_verified",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"account", ArgType::Text, false}, {"verified", ArgType::Bool, false}}},
        {"accept_key_change",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"account", ArgType::Text, false}, {"changes", ArgType::Json, true}}},
        {"link_offer", Mode::Task, ResultKind::Json, kS, {}},
        {"link_poll", Mode::Task, ResultKind::Json, kS, {}},
        {"link_confirm",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"device", ArgType::Text, false}, {"code", ArgType::Text, false}}},
        {"link_cancel", Mode::Task, ResultKind::Json, kS, {}},
        {"link_accept", Mode::Task, ResultKind::Json, kS, {{"qr", ArgType::Text, false}}},
        {"link_finish", Mode::Task, ResultKind::Json, kS, {}},
        {"team_audit", Mode::Task, ResultKind::Json, kS, {{"team", ArgType::Text, false}}},
        {"team_set_group",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false},
          {"handle", ArgType::Text, false},
          {"members", ArgType::TextList, false}}},
        {"channel_set_admin",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"channel", ArgType::Text, false},
          {"account", ArgType::Text, false},
          {"on", ArgType::Bool, false}}},
        {"channel_set_posting",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"channel", ArgType::Text, false},
          {"posting", ArgType::Named, false, "wexa_client::team_log::Allowed"}}},
        {"channel_set_public",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"channel", ArgType::Text, false}, {"public", ArgType::Bool, false}}},
        {"team_ban",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false}, {"account", ArgType::Text, false}, {"on", ArgType::Bool, false}}},
        {"team_set_icon",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false}, {"data", ArgType::Text, true}}},
        {"team_set_settings",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false},
          {"settings", ArgType::Named, false, "wexa_client::team_log::TeamSettings"}}},
        {"team_transfer",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false}, {"account", ArgType::Text, false}}},
        {"team_set_role",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false},
          {"account", ArgType::Text, false},
          {"role", ArgType::Named, false, "wexa_client::team_log::TeamRole"}}},
        {"team_invite_as",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false},
          {"accounts", ArgType::TextList, false},
          {"role", ArgType::Named, false, "wexa_client::team_log::TeamRole"}}},
        {"team_channel_join",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false}, {"channel", ArgType::Text, false}}},
        {"team_channel_create",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false},
          {"name", ArgType::Text, false},
          {"topic", ArgType::Text, false},
          {"public", ArgType::Bool, false},
          {"accounts", ArgType::TextList, false}}},
        {"team_leave",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false}, {"leaveChannels", ArgType::Bool, false}}},
        {"team_rename",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false}, {"name", ArgType::Text, false}, {"topic", ArgType::Text, true}}},
        {"team_remove",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false}, {"accounts", ArgType::TextList, false}}},
        {"team_invite",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false}, {"accounts", ArgType::TextList, false}}},
        {"team_create",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"name", ArgType::Text, false},
          {"topic", ArgType::Text, false},
          {"accounts", ArgType::TextList, false}}},
        {"team", Mode::Task, ResultKind::Json, kS, {{"team", ArgType::Text, false}}},
        {"teams", Mode::Task, ResultKind::Json, kS, {}},
        {"team_ask_decide",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false},
          {"account", ArgType::Text, false},
          {"approve", ArgType::Bool, false}}},
        {"team_asks", Mode::Task, ResultKind::Json, kS, {{"team", ArgType::Text, false}}},
        {"team_my_asks", Mode::Task, ResultKind::Json, kS, {}},
        {"team_ask",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"team", ArgType::Text, false},
          {"note", ArgType::Text, false}}},
        {"presence_set_sharing", Mode::Task, ResultKind::Json, kS, {{"on", ArgType::Bool, false}}},
        {"presence_sharing", Mode::Task, ResultKind::Json, kS, {}},
        {"presence_set",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"state", ArgType::Named, false, "wexa_client::team_people::Presence"}}},
        {"team_set_status",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false},
          {"emoji", ArgType::Text, false},
          {"text", ArgType::Text, false},
          {"until", ArgType::U64, true}}},
        {"team_set_profile",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false},
          {"profile", ArgType::Named, false, "wexa_client::team_people::MemberProfile"}}},
        {"team_members",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"team", ArgType::Text, false},
          {"query", ArgType::Text, true},
          {"role", ArgType::Named, true, "wexa_client::team_log::TeamRole"}}},
        {"task_tree", Mode::Task, ResultKind::Json, kS, {{"conversation", ArgType::Text, false}}},
        {"revoke_system", Mode::Task, ResultKind::Json, kS, {{"account", ArgType::Text, false}}},
        {"grant_system",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"account", ArgType::Text, false}, {"label", ArgType::Text, false}}},
        {"answer_request",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"request", ArgType::Text, false},
          {"key", ArgType::Text, false},
          {"note", ArgType::Text, true}}},
        {"ws_set_prefs",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"prefs", ArgType::Named, false, "wexa_client::workspace::WorkspacePrefs"}}},
        {"ws_prefs", Mode::Task, ResultKind::Json, kS, {}},
        {"clipboard_files", Mode::Task, ResultKind::Json, kH, {}},
        {"share_pending", Mode::Task, ResultKind::Json, kH, {}},
        {"attachment_share",
         Mode::Task,
         ResultKind::Json,
         kH | kS,
         {{"conversation", ArgType::Text, false},
          {"id", ArgType::Text, false},
          {"saved", ArgType::Bool, false},
          {"name", ArgType::Text, false},
          {"mime", ArgType::Text, false}}},
        {"attachment_save",
         Mode::Task,
         ResultKind::Json,
         kH | kS,
         {{"conversation", ArgType::Text, false},
          {"id", ArgType::Text, false},
          {"saved", ArgType::Bool, false},
          {"name", ArgType::Text, false},
          {"mime", ArgType::Text, false}}},
        {"attachment_read",
         Mode::Task,
         ResultKind::Raw,
         kS,
         {{"conversation", ArgType::Text, false},
          {"id", ArgType::Text, false},
          {"offset", ArgType::U64, false},
          {"len", ArgType::Size, false}}},
        {"attachment_fetch",
         Mode::Task,
         ResultKind::Json,
         kH | kS,
         {{"conversation", ArgType::Text, false},
          {"id", ArgType::Text, false},
          {"saved", ArgType::Bool, true}}},
        {"attachment_send",
         Mode::Task,
         ResultKind::Json,
         kH | kS | kG,
         {{"conversation", ArgType::Text, false},
          {"token", ArgType::Text, false},
          {"tag", ArgType::Text, false},
          {"caption", ArgType::Text, true},
          {"thumb", ArgType::Text, true},
          {"w", ArgType::U32, true},
          {"h", ArgType::U32, true},
          {"dur", ArgType::U64, true},
          {"replyTo", ArgType::Text, true},
          {"note", ArgType::Text, true},
          {"wave", ArgType::Text, true},
          {"keep", ArgType::Bool, true}}},
        {"attachment_staged_read",
         Mode::Task,
         ResultKind::Raw,
         kG,
         {{"token", ArgType::Text, false}, {"offset", ArgType::U64, false}, {"len", ArgType::Size, false}}},
        {"attachment_unstage", Mode::Task, ResultKind::Json, kH, {{"token", ArgType::Text, false}}},
        {"attachment_stage_bytes",
         Mode::Task,
         ResultKind::Json,
         kH,
         {{"name", ArgType::Text, false}, {"mime", ArgType::Text, false}, {"data", ArgType::Text, false}}},
        {"attachment_pick", Mode::Task, ResultKind::Json, kH, {}},
        {"forward",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"id", ArgType::Text, false},
          {"targets", ArgType::TextList, false}}},
        {"set_disappearing",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"ttl", ArgType::U64, true}}},
        {"message_delete",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"message", ArgType::Text, false}}},
        {"message_edit",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"message", ArgType::Text, false},
          {"text", ArgType::Text, false}}},
        {"pinned_messages", Mode::Task, ResultKind::Json, kS, {{"conversation", ArgType::Text, false}}},
        {"pin",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"message", ArgType::Text, false},
          {"on", ArgType::Bool, false}}},
        {"avatar_set", Mode::Task, ResultKind::Json, kS, {{"data", ArgType::Text, true}}},
        {"avatar_home", Mode::Task, ResultKind::Json, kS, {}},
        {"avatars", Mode::Task, ResultKind::Json, kS, {}},
        {"conv_receipts_set",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"delivered", ArgType::Bool, true},
          {"read", ArgType::Bool, true}}},
        {"receipts_set",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"delivered", ArgType::Bool, false}, {"read", ArgType::Bool, false}}},
        {"receipts_get", Mode::Task, ResultKind::Json, kS, {}},
        {"message_unsave", Mode::Task, ResultKind::Json, kS, {{"id", ArgType::Text, false}}},
        {"message_save",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"id", ArgType::Text, false}}},
        {"saved_list", Mode::Task, ResultKind::Json, kS, {}},
        {"saved_attachment_read",
         Mode::Task,
         ResultKind::Raw,
         kS,
         {{"id", ArgType::Text, false}, {"offset", ArgType::U64, false}, {"len", ArgType::Size, false}}},
        {"delete_local",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"id", ArgType::Text, false}}},
        {"react",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"id", ArgType::Text, false},
          {"emoji", ArgType::Text, true}}},
        {"my_threads", Mode::Task, ResultKind::Json, kS, {}},
        {"activity", Mode::Task, ResultKind::Json, kS, {}},
        {"search_messages",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"query", ArgType::Text, false}, {"conversation", ArgType::Text, true}}},
        {"conversation_files", Mode::Task, ResultKind::Json, kS, {{"conversation", ArgType::Text, false}}},
        {"bookmark_remove",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"id", ArgType::Text, false}}},
        {"bookmark_add",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"title", ArgType::Text, false},
          {"url", ArgType::Text, true},
          {"message", ArgType::Text, true}}},
        {"bookmarks", Mode::Task, ResultKind::Json, kS, {{"conversation", ArgType::Text, false}}},
        {"scheduled_cancel", Mode::Task, ResultKind::Json, kS, {{"id", ArgType::Text, false}}},
        {"schedule_message",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"text", ArgType::Text, false},
          {"thread", ArgType::Text, true},
          {"at", ArgType::U64, false}}},
        {"reminder_cancel", Mode::Task, ResultKind::Json, kS, {{"id", ArgType::Text, false}}},
        {"later_list", Mode::Task, ResultKind::Json, kS, {}},
        {"remind_me",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false},
          {"message", ArgType::Text, false},
          {"at", ArgType::U64, false},
          {"note", ArgType::Text, false}}},
        {"thread_messages",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"root", ArgType::Text, false}}},
        {"gif_send",
         Mode::Task,
         ResultKind::Json,
         kH | kS,
         {{"conversation", ArgType::Text, false},
          {"item", ArgType::Named, false, "wexa_client::gifs::GifItem"},
          {"tag", ArgType::Text, false},
          {"replyTo", ArgType::Text, true}}},
        {"gif_media", Mode::Task, ResultKind::Raw, kS, {{"path", ArgType::Text, false}}},
        {"gif_search",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"q", ArgType::Text, false}, {"pos", ArgType::Text, true}}},
        {"gif_service", Mode::Task, ResultKind::Json, kS, {}},
        {"calls_vcam", Mode::Sync, ResultKind::Json, 0, {}},
        {"call_accept_window", Mode::Task, ResultKind::Json, kH | kS, {{"call", ArgType::Text, false}}},
        {"call_start_window",
         Mode::Task,
         ResultKind::Json,
         kH | kS,
         {{"conversation", ArgType::Text, false}, {"video", ArgType::Bool, false}}},
        {"call_engine", Mode::Sync, ResultKind::Json, 0, {}},
        {"call_debug", Mode::Sync, ResultKind::Json, 0, {{"msg", ArgType::Text, false}}},
        {"call_report_stats",
         Mode::Sync,
         ResultKind::Json,
         0,
         {{"stats", ArgType::Json, false}, {"state", ArgType::Json, false}}},
        {"call_take_pending", Mode::Sync, ResultKind::Json, 0, {}},
        {"call_audio_session",
         Mode::Sync,
         ResultKind::Json,
         kH,
         {{"active", ArgType::Bool, false},
          {"video", ArgType::Bool, false},
          {"speaker", ArgType::Bool, false},
          {"call", ArgType::Text, true}}},
        {"calls_tick", Mode::Task, ResultKind::Json, kS, {}},
        {"calls", Mode::Task, ResultKind::Json, kS, {}},
        {"call_keys",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"call", ArgType::Text, false}, {"pids", ArgType::TextList, false}}},
        {"call_hangup", Mode::Task, ResultKind::Json, kS, {{"call", ArgType::Text, false}}},
        {"call_decline", Mode::Task, ResultKind::Json, kS, {{"call", ArgType::Text, false}}},
        {"call_accept", Mode::Task, ResultKind::Json, kS, {{"call", ArgType::Text, false}}},
        {"call_start",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"conversation", ArgType::Text, false}, {"video", ArgType::Bool, false}}},
        {"note_rec_stop", Mode::Task, ResultKind::Json, kH | kR, {{"send", ArgType::Bool, false}}},
        {"note_rec_start", Mode::Task, ResultKind::Json, kH | kR, {{"video", ArgType::Bool, false}}},
        {"note_capture", Mode::Task, ResultKind::Json, kR, {}},
        {"call_rec_cancel", Mode::Task, ResultKind::Json, kH, {{"token", ArgType::Text, false}}},
        {"call_rec_save",
         Mode::Task,
         ResultKind::Json,
         kH,
         {{"token", ArgType::Text, false}, {"name", ArgType::Text, false}}},
        {"call_rec_finish", Mode::Task, ResultKind::Json, kH | kS, {{"token", ArgType::Text, false}}},
        {"call_rec_chunk", Mode::Sync, ResultKind::RawBody, kH, {}},
        {"call_rec_start",
         Mode::Task,
         ResultKind::Json,
         kH | kS,
         {{"call", ArgType::Text, false}, {"mime", ArgType::Text, false}}},
        {"backup_status", Mode::Task, ResultKind::Json, kS, {}},
        {"backup_enable", Mode::Task, ResultKind::Json, kS, {}},
        {"backup_new_phrase", Mode::Task, ResultKind::Json, kS, {}},
        {"backup_phrase", Mode::Task, ResultKind::Json, kS, {}},
        {"backup_forget_phrase", Mode::Task, ResultKind::Json, kS, {}},
        {"backup_now", Mode::Task, ResultKind::Json, kS, {}},
        {"backup_disable", Mode::Task, ResultKind::Json, kS, {}},
        {"backup_restore", Mode::Task, ResultKind::Json, kS, {{"phrase", ArgType::Text, false}}},
        {"backup_check_phrase", Mode::Sync, ResultKind::Json, 0, {{"phrase", ArgType::Text, false}}},
        {"backup_email", Mode::Task, ResultKind::Json, kH | kS, {{"to", ArgType::Text, false}}},
        {"push_status", Mode::Task, ResultKind::Json, 0, {}},
        {"register_push",
         Mode::Task,
         ResultKind::Json,
         kS,
         {{"provider", ArgType::Text, false}, {"target", ArgType::Text, false}}},
        {"unregister_push", Mode::Task, ResultKind::Json, kS, {}},
        {"push_select", Mode::Task, ResultKind::Json, 0, {{"mode", ArgType::Text, false}}},
        {"push_notifications", Mode::Task, ResultKind::Json, 0, {{"action", ArgType::Text, false}}},
        {"update_status", Mode::Task, ResultKind::Json, kU, {}},
        {"update_check", Mode::Task, ResultKind::Json, kH | kU, {}},
        {"update_apply", Mode::Task, ResultKind::Json, kH | kU, {}},
        {"update_later", Mode::Task, ResultKind::Json, kH | kU, {}},
        {"text_share", Mode::Task, ResultKind::Json, 0, {{"text", ArgType::Text, false}}},
    };
}

// The table together with its lookup by name length. The groups hold positions in rows and not
// copies, so rows must stay as it was built.
struct Index {
    // Filled by its initializer before the constructor body runs, which is what lets that body
    // walk over the finished rows.
    std::vector<CommandSpec> rows = build_table();
    // Candidates grouped by name length, so a lookup compares only names of the right size.
    std::array<std::vector<std::size_t>, 32> by_length;
    Index() {
        // "leave", "teams", "react" and "calls" all land in by_length[5], in table order. The
        // checked at() throws for a name of 32 or more characters, so a row that is too long shows
        // up the first time the table is used and not as a write outside the array.
        for (std::size_t i = 0; i < rows.size(); ++i) by_length.at(rows[i].name.size()).push_back(i);
    }
};

// Built on the first call, which C++ makes thread-safe for a local static, and constant from then
// on, so pool threads can search it without a lock. Pointers to its rows stay good as long as the
// program runs normally, and dispatch relies on that when it hands one to a job.
const Index& index() {
    static const Index idx;
    return idx;
}

// The words complete the "expected ..." part of decode's error, so each one carries its own
// article: "expected a string".
std::string_view type_name(ArgType t) {
    switch (t) {
        case ArgType::Text:
            return "a string";
        case ArgType::Bool:
            return "a boolean";
        case ArgType::U64:
            return "an unsigned 64-bit integer";
        case ArgType::U32:
            return "an unsigned 32-bit integer";
        // Size passes the same range check as U64 in decode; the two differ in this wording.
        case ArgType::Size:
            return "a byte count";
        case ArgType::TextList:
            return "a list of strings";
        case ArgType::Json:
            return "a JSON value";
        case ArgType::Named:
            return "an object";
    }
    // The switch has no default, so a compiler can warn when a new ArgType is not handled; this
    // return covers a value outside the enum.
    return "a value";
}

}  // namespace

// This is the same vector that find points into. The Dispatcher depends on that when it subtracts
// table().data() from a found row to get its position.
const std::vector<CommandSpec>& table() {
    return index().rows;
}

// Returns a pointer into the shared table, or null for an unknown name. The comparison is exact,
// including case. Callers may keep the pointer, because the rows are neither moved nor freed while
// the program runs.
const CommandSpec* find(std::string_view name) {
    const auto& idx = index();
    // The groups cover lengths 0 to 31. Names come from outside and can be longer, and the
    // subscript below does no range check of its own. An empty name passes this test and finds an
    // empty group.
    if (name.size() >= idx.by_length.size()) return nullptr;
    for (auto i : idx.by_length[name.size()]) {
        if (idx.rows[i].name == name) return &idx.rows[i];
    }
    return nullptr;
}

// For a send_text call without its text this gives: invalid args `text` for command `send_text`:
// missing. decode uses it for errors about one argument; a request that is not a JSON object has
// no key to name and gets its own message.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// ---- Args

const Args::Slot* Args::slot(std::string_view key) const {
    // A plain scan is enough for the handful of arguments a command has. decode stores a slot for
    // each declared argument, even an optional one that was left out, so a key that is not found
    // here was not declared in the table. A RawBody command has no slots at all, and asking it for
    // a key ends up in the abort below.
    for (const auto& s : slots_) {
        if (s.key == key) return &s;
    }
    // Asking for a key the command does not declare is a programming error.
    wexa_base::log::error("wexa_app_lib::commands", "commands: {} has no argument {}", command_, key);
    // Ending the process here means slot() doesn't return null, which is why the getters below use
    // its result without a check.
    std::abort();
}

// The plain getters don't look at present. They suit required arguments, which decode guarantees;
// for an optional one that was left out they return whatever the slot started with, and the opt_
// getters tell the difference. They don't check the declared type either: asking for the text of a
// Bool argument gives the untouched text field. The reference is good as long as this Args lives.
const std::string& Args::text(std::string_view key) const {
    return slot(key)->text;
}
// Tells a left-out argument from an empty string: "replyTo": "" gives an empty text, while null or
// no key gives nullopt. The caller receives its own copy, which the slot's destructor does not
// reach.
std::optional<std::string> Args::opt_text(std::string_view key) const {
    auto s = slot(key);
    return s->present ? std::optional(s->text) : std::nullopt;
}
bool Args::boolean(std::string_view key) const {
    return slot(key)->flag;
}
// Gives three outcomes. In conv_receipts_set, for example, "read": false differs from no "read" at
// all, and boolean() could not show that.
std::optional<bool> Args::opt_boolean(std::string_view key) const {
    auto s = slot(key);
    return s->present ? std::optional(s->flag) : std::nullopt;
}
// Serves U64, U32 and Size alike, as they share one field. For a U32 argument decode has already
// refused values above 4294967295, so a body can narrow the result to 32 bits without loss.
std::uint64_t Args::u64(std::string_view key) const {
    return slot(key)->number;
}
// Zero is a real value here: "ttl": 0 comes back as 0, and a missing or null ttl as nullopt.
std::optional<std::uint64_t> Args::opt_u64(std::string_view key) const {
    auto s = slot(key);
    return s->present ? std::optional(s->number) : std::nullopt;
}
// The strings keep the order of the request, duplicates included. An empty array is accepted as a
// present argument, so a body that needs at least one entry has to check for that itself.
const std::vector<std::string>& Args::texts(std::string_view key) const {
    return slot(key)->list;
}
// Used for both Json and Named arguments. decode has not looked at the shape of either, so the
// body must be ready for a number or an array where it wants an object.
const Json& Args::json(std::string_view key) const {
    return slot(key)->value;
}
// False for a key that was left out and for one sent as null, which decode treats alike. The key
// still has to be declared for the command; an undeclared one aborts in slot().
bool Args::has(std::string_view key) const {
    return slot(key)->present;
}

// Names match without regard to ASCII case, as HTTP header names do, and the first of several
// equal names wins. The value is returned as a copy. Unlike the arguments, a header that is absent
// is an ordinary case and gives nullopt.
std::optional<std::string> Args::header(std::string_view name) const {
    for (const auto& [k, v] : headers_) {
        if (wexa_base::ascii::iequals(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

namespace {

using wexa_crypto::wipe_strings;

}  // namespace

// Arguments can hold passwords and backup phrases, so their text is overwritten before the strings
// give their memory back. As this sits in the destructor, it also covers the slots decode drops
// when a later argument turns out wrong.
Args::Slot::~Slot() {
    wipe(text);
    // The loop goes by reference; with a copy the wipe would hit the copy and leave the list's own
    // string as it was.
    for (auto& t : list) wipe(t);
}

// Goes through the arguments the row declares and not through the keys that were sent. Slots
// therefore come out in table order, and keys the command doesn't know are ignored without an
// error. The first argument that is missing or of the wrong type ends the call with a message, and
// no partly filled Args gets out.
wexa_base::Result<Args, std::string> decode(const CommandSpec& spec, std::string_view args_json,
                                            wexa_base::Bytes body,
                                            std::vector<std::pair<std::string, std::string>> headers) {
    using wexa_base::fail;
    Args out;
    out.command_ = std::string(spec.name);
    out.body_ = std::move(body);
    out.headers_ = std::move(headers);
    // The payload of such a command is the body itself, so the argument text is not parsed or even
    // looked at. Name, body and headers are set above this line because they are all the command's
    // body will get.
    if (spec.result == ResultKind::RawBody) return out;

    // Starting from an empty object makes an empty argument text count as {}: a command without
    // required arguments goes through, and one with them fails with "missing". It has to be
    // declared before wipe_parsed, since locals are destroyed in reverse order and the wipe needs
    // it alive.
    Json obj = Json::object();
    // The parsed copy of the arguments goes as soon as the slots have theirs.
    struct WipeParsed {
        // A reference, so the wipe covers what obj holds at the end, including the parsed tree
        // moved into it further down.
        Json& v;
        // Runs on each way out after this point, the error returns included.
        ~WipeParsed() { wipe_strings(v); }
    } wipe_parsed{obj};
    if (!args_json.empty()) {
        auto parsed = wexa_base::json::parse(args_json);
        // The parse result is tested first, because only a successful one has a value to ask
        // about. Valid JSON that is not an object, such as [] or "x", is refused with the same
        // message as broken text.
        if (!parsed || !parsed->is_object()) {
            return fail(fmt::format("invalid args for command `{}`: expected a JSON object", spec.name));
        }
        // The tree is moved into obj, which puts its strings in the place that wipe_parsed clears.
        obj = std::move(parsed).value();
    }
    for (const auto& a : spec.args) {
        Args::Slot s;
        s.key = a.key;
        // Points into obj, which must not be changed while the loop runs.
        const Json* v = obj.find(a.key);
        // An explicit null counts as missing: it is fine for an optional argument and an error for
        // a required one, even of type Json.
        if (!v || v->is_null()) {
            if (!a.optional) return fail(invalid_args(spec.name, a.key, "missing"));
            // The slot is stored although it has no value. Without it, slot() would take a
            // left-out optional argument for an undeclared one and abort.
            out.slots_.push_back(std::move(s));
            continue;
        }
        auto wrong = [&] {
            return fail(invalid_args(spec.name, a.key, fmt::format("expected {}", type_name(a.type))));
        };
        // Accepts a number the parser stored as an unsigned integer, up to and including max. With
        // the 32-bit limit 4294967295 passes and 4294967296 doesn't; -1, 1.5 and the string "5"
        // are refused.
        auto unsigned_value = [&](std::uint64_t max) -> bool {
            if (!v->is_number()) return false;
            const auto& n = v->as_number();
            // The kind is tested before the value, since n.u is the member that belongs to the
            // unsigned kind.
            if (n.kind != wexa_base::json::Number::Kind::unsigned_int || n.u > max) return false;
            s.number = n.u;
            return true;
        };
        switch (a.type) {
            case ArgType::Text:
                if (!v->is_string()) return wrong();
                // The slot needs its own copy, because wipe_parsed clears the strings in obj when
                // decode returns.
                s.text = v->as_string();
                break;
            case ArgType::Bool:
                if (!v->is_bool()) return wrong();
                s.flag = v->as_bool();
                break;
            // Both take the full 64-bit range. A Size gets no smaller limit here, so the len of
            // attachment_read can reach its body as any such number.
            case ArgType::U64:
            case ArgType::Size:
                if (!unsigned_value(UINT64_MAX)) return wrong();
                break;
            case ArgType::U32:
                if (!unsigned_value(UINT32_MAX)) return wrong();
                break;
            case ArgType::TextList:
                if (!v->is_array()) return wrong();
                for (const auto& e : v->as_array()) {
                    // One wrong element refuses the whole call: ["a", 3] fails as "expected a list
                    // of strings". The strings copied so far are wiped when s is destroyed.
                    if (!e.is_string()) return wrong();
                    s.list.push_back(e.as_string());
                }
                break;
            // Any JSON value other than null is taken as it is. Turning a Named one into its C++
            // type, and refusing a bad shape, is left to the body.
            case ArgType::Json:
            case ArgType::Named:
                s.value = *v;
                break;
        }
        // Reached after the type check has passed, so a present slot holds a value of the declared
        // type.
        s.present = true;
        out.slots_.push_back(std::move(s));
    }
    return out;
}

// ---- Dispatcher

Dispatcher::Dispatcher(wexa_base::rt::JobPool& pool) : pool_(pool), bodies_(table().size()) {}

// Puts a body into the place that matches its table row; attaching to the same name again replaces
// the earlier one. No lock is taken, and jobs already in the pool refer to the stored body
// directly, so attaching has to be finished before requests for that command are dispatched.
void Dispatcher::attach(std::string_view name, Body body) {
    const CommandSpec* spec = find(name);
    if (!spec) {
        // The names passed in come from the program's own code, so an unknown one is a mistake
        // there or in the table, and it stops the process instead of leaving a command without its
        // body.
        wexa_base::log::error("wexa_app_lib::commands", "commands: attach to unknown command {}", name);
        std::abort();
    }
    // find returned the address of an element of table(), so the difference is its position: 0 for
    // "status", 1 for "sign_in". bodies_ was made with one place for each row, which keeps this in
    // range.
    bodies_[static_cast<std::size_t>(spec - table().data())] = std::move(body);
}

// False both for a name the table doesn't have and for a row that has no body yet.
bool Dispatcher::attached(std::string_view name) const {
    const CommandSpec* spec = find(name);
    return spec && bodies_[static_cast<std::size_t>(spec - table().data())] != nullptr;
}

namespace {

// Carries one request from raw text to reply, on whichever thread dispatch chose. The first flag
// of the Reply says whether the command succeeded, and the second is set when the result is bytes
// and not JSON text. Body and headers are moved out of req, so a request can be run once.
Reply run(const CommandSpec& spec, const Body& body, Request& req) {
    auto args = decode(spec, req.args_json, std::move(req.body), std::move(req.headers));
    // Done straight after decoding, whether that worked or not, so the original text does not stay
    // in memory while a body runs for a long time. It can't come earlier, as decode reads this
    // text.
    wipe(req.args_json);
    if (!args) return Reply{false, false, std::move(args).error(), {}};
    // The table may list commands that have no body attached, and those get a fixed answer. Since
    // the arguments were checked first, a malformed call to such a command reports its arguments
    // instead.
    if (!body) return Reply{false, false, std::string(kNotAvailable), {}};
    auto answer = body(*args);
    if (!answer) return Reply{false, false, std::move(answer).error(), {}};
    // The kind of the answer decides the form of the reply, not the result kind in the table row;
    // a body has to return the kind its row announces for the two to agree.
    switch (answer->kind) {
        case Answer::Kind::Null:
            // The text null is itself valid JSON, so a command with nothing to say can still be
            // parsed like the others.
            return Reply{true, false, "null", {}};
        case Answer::Kind::Value:
            return Reply{true, false, std::move(answer->json), {}};
        case Answer::Kind::Raw:
            // Raw bytes travel in the last field and the text stays empty.
            return Reply{true, true, {}, std::move(answer->raw)};
    }
    // Covers a kind outside the three cases, with the same reply as Null.
    return Reply{true, false, "null", {}};
}

}  // namespace

// Returns false for an unknown name, and respond is not called then, so the caller has to answer
// that case itself. True means the command was taken on; errors in its arguments or its body
// arrive through respond.
bool Dispatcher::dispatch(Request req, Responder respond) const {
    const CommandSpec* spec = find(req.name);
    if (!spec) return false;
    // A reference into bodies_, which the job below keeps using after this function has returned.
    // The Dispatcher must therefore outlive its queued jobs, and bodies_ must not be resized; the
    // constructor gives it its full size.
    const Body& body = bodies_[static_cast<std::size_t>(spec - table().data())];
    if (spec->mode == Mode::Sync) {
        // Here respond is called before dispatch returns, on the caller's thread, so the caller
        // should not hold a lock that its responder takes.
        respond(run(*spec, body, req));
        return true;
    }
    // The job owns the request and the responder, as both may be gone from the caller by the time
    // it runs. spec can be kept as a pointer because the table is static. The lambda is mutable
    // because run moves parts out of req and wipes its text.
    pool_.submit([spec, &body, req = std::move(req), respond = std::move(respond)]() mutable {
        respond(run(*spec, body, req));
    });
    return true;
}

}  // namespace wexa_app_lib::commands
