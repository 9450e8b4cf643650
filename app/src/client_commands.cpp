/*
 * Connects the page's client commands to the client library: bodies read the decoded arguments,
 * call the Client and turn its result into JSON, raw bytes or an error text.
 * attach_client_commands is the entry point and calls the smaller attach functions, grouped by
 * subject. on_client hands a body the Client, on_home also tells the sync loop when a request
 * succeeded, and emitting sends the events a command left pending to the page. Bodies attached
 * straight to the dispatcher do some of their work before the client is looked up, or without it.
 * Many bodies keep a pointer to AppState, which must therefore outlive the dispatcher.
 */
#include "app/src/client_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/src/calls/calls.hpp"
#include "app/src/channel/client_bodies.hpp"
#include "app/src/messaging/desktop_share.hpp"
#include "app/src/messaging/rich.hpp"
#include "app/src/push/sync_driver.hpp"
#include "app/src/recording/rec.hpp"
#include "app/src/recording/recorder.hpp"
#include "app/src/startup.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/backup/backup.hpp"
#include "wexa-client/src/conversations/messages_json.hpp"
#include "wexa-client/src/later/gif_search.hpp"
#include "wexa-client/src/later/views.hpp"
#include "wexa-client/src/messaging/not_sent.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/devices/safety.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/wipe.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_app_lib {
namespace {

using bodies::answer;
using bodies::BodyResult;
using bodies::done;
using bodies::json_of;
using bodies::on_client;
using commands::Answer;
using commands::Args;
using wexa_client::Client;

// More changes than any contact's devices make.
constexpr std::size_t kMaxShownChanges = 256;

// The same for a body that sends a request to the home: its success is news for a sync loop that
// found the home unreachable.
template <class F>
void on_home(commands::Dispatcher& d, AppState& state, const App& app, std::string_view name, F body) {
    // The body outlives this call, so it captures a pointer to the state and copies of `app` and
    // `body`; a captured reference to either parameter could dangle.
    AppState* st = &state;
    on_client(d, state, name, [st, app, body](const Client& c, const Args& a) -> BodyResult {
        auto r = body(c, a);
        // Runs on success alone. A failure says nothing certain about the home, as the command may
        // have been turned down before a request went out.
        if (r) sync::home_reached(app, *st);
        return r;
    });
}

// The alerts the command raised, to the page at once; without a window they wait for the round. A call
// the command ended on the way moves the flags and reaches the call window too.
template <class T>
T emitting(const App& app, const Client& c, T result) {
    // Returning before the exchange is what leaves the events in pending_events for the later
    // round; taking them first would lose them.
    if (!app) return result;
    // The caller's `result` argument is evaluated before this body runs, so events raised by the
    // command itself are already in the list. The exchange takes them and empties the list under
    // one lock, so no event is sent twice, and the lock is released at the end of the statement,
    // before the events go to the page.
    auto events = std::exchange(c.lock()->pending_events, {});
    if (!events.empty()) calls::emit_events(app, events);
    return result;
}

// The outbox as the page lists it: each item's view, "failed", true for a text refused for good,
// which the page shows as not sent with no retry, and "next_in", the seconds to the background
// task's next try of a waiting item.
BodyResult outbox_rows(const Client& c) {
    wexa_base::json::Value::Array rows;
    auto inner = c.lock();
    // One reading of the clock serves all rows, so their waiting times can be compared with each
    // other.
    const std::uint64_t now = wexa_client::outbox::now();
    for (const auto& item : inner->rich.outbox) {
        auto row = wexa_base::json::to_value(wexa_client::outbox::view_of(item));
        const bool failed = wexa_client::outbox::not_sent(item);
        row.as_object().push_back({"failed", failed});
        // The comparison guards an unsigned subtraction. With now at 1000, an item due at 1030
        // gives 30, and one due at 990 gives 0 where 990 - 1000 would wrap to a huge number. A row
        // marked failed gets no "next_in" at all, as no further try is due.
        if (!failed) row.as_object().push_back({"next_in", item.next_try > now ? item.next_try - now : 0});
        rows.push_back(std::move(row));
    }
    return Answer::of_json(wexa_base::json::write(wexa_base::json::Value(std::move(rows))));
}

// Reactions, edits, deletions, pins, receipts, saved messages, timers and pictures.
void attach_decorations(commands::Dispatcher& d, AppState& state, const App& app) {
    // An absent "emoji" travels on as an empty optional rather than as an empty string, so the
    // client can tell the two apart.
    on_home(d, state, app, "react", [](const Client& c, const Args& a) {
        return done(c.react(a.text("conversation"), a.text("id"), a.opt_text("emoji")));
    });
    on_home(d, state, app, "message_edit", [](const Client& c, const Args& a) -> BodyResult {
        auto r = c.edit_message(a.text("conversation"), a.text("message"), a.text("text"));
        if (!r) return wexa_base::fail(e(r.error()));
        // The edited message goes back to the page, so it passes through scrub_message first, like
        // the other messages that leave through this file's bodies.
        return json_of(rich::scrub_message(std::move(*r)));
    });
    on_home(d, state, app, "message_delete", [](const Client& c, const Args& a) {
        return done(c.delete_message(a.text("conversation"), a.text("message")));
    });
    on_client(d, state, "delete_local", [](const Client& c, const Args& a) {
        return done(c.delete_local(a.text("conversation"), a.text("id")));
    });
    on_home(d, state, app, "pin", [](const Client& c, const Args& a) {
        return done(c.pin(a.text("conversation"), a.text("message"), a.boolean("on")));
    });
    on_client(d, state, "pinned_messages", [](const Client& c, const Args& a) {
        return json_of(rich::scrub_message(c.pinned(a.text("conversation"))));
    });
    on_client(d, state, "receipts_get",
              [](const Client& c, const Args&) { return json_of(c.receipt_settings()); });
    on_client(d, state, "receipts_set", [](const Client& c, const Args& a) {
        return done(c.set_receipt_settings(a.boolean("delivered"), a.boolean("read")));
    });
    // Both flags are optional here, unlike in receipts_set: a flag the page leaves out reaches the
    // client as unset, not as false.
    on_client(d, state, "conv_receipts_set", [](const Client& c, const Args& a) {
        return done(c.set_conversation_receipts(a.text("conversation"), a.opt_boolean("delivered"),
                                                a.opt_boolean("read")));
    });
    on_client(d, state, "message_save", [app](const Client& c, const Args& a) {
        // The id also names the progress reports: for id "m7" they carry the tag "dl-m7" and the
        // direction "down". The page must listen for that same tag.
        const std::string id = a.text("id");
        return done(c.save_message(a.text("conversation"), id, rich::progress(app, "dl-" + id, "down")));
    });
    on_client(d, state, "message_unsave",
              [](const Client& c, const Args& a) { return done(c.unsave_message(a.text("id"))); });
    on_client(d, state, "saved_list",
              [](const Client& c, const Args&) { return json_of(c.saved_messages()); });
    // Reads a slice, given by offset and length, and answers raw bytes, so a large attachment can
    // be fetched in several calls without turning it into JSON text.
    on_client(d, state, "saved_attachment_read", [](const Client& c, const Args& a) -> BodyResult {
        auto r =
            c.read_saved_attachment(a.text("id"), a.u64("offset"), static_cast<std::size_t>(a.u64("len")));
        if (!r) return wexa_base::fail(e(r.error()));
        return Answer::of_raw(std::move(r).value());
    });
    on_home(d, state, app, "set_disappearing", [](const Client& c, const Args& a) {
        return done(c.set_disappearing(a.text("conversation"), a.opt_u64("ttl")));
    });
    // The picture is read before the client: text that is not base64 is "bad data" even signed out.
    AppState* st = &state;
    d.attach("avatar_set", [st](const Args& a) -> BodyResult {
        // Stays empty when the page sends no "data", and set_avatar then receives an empty
        // optional. Text that is present but does not decode ends the command before the client is
        // looked up.
        std::optional<wexa_base::Bytes> picture;
        if (auto text = a.opt_text("data")) {
            auto bytes = wexa_proto::unb64(*text);
            if (!bytes) return wexa_base::fail(std::string("bad data"));
            picture = std::move(bytes).value();
        }
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        return done(c->set_avatar(std::move(picture)));
    });
    on_client(d, state, "avatar_home", [](const Client& c, const Args&) -> BodyResult {
        auto picture = c.avatar_home();
        // No picture is an ordinary answer, not an error: the page gets the JSON text null with a
        // successful reply.
        if (!picture) return Answer::of_json("null");
        return json_of(*picture);
    });
    on_client(d, state, "avatars",
              [](const Client& c, const Args&) { return json_of(rich::data_urls(c.avatars())); });
}

// A phrase to the page, or null; the copies made here are wiped.
BodyResult phrase_answer(std::optional<wexa_client::backup::RecoveryPhrase> phrase) {
    // The parameter is taken by value on purpose: the wipe below destroys this copy, while a
    // phrase still held in the client's state stays intact. With a reference, showing the phrase
    // once would erase the stored one.
    if (!phrase) return Answer::null();
    auto r = json_of(*phrase);
    // Must come after json_of, which reads the words; wiping first would send an erased phrase to
    // the page.
    for (auto& w : phrase->words) wexa_crypto::wipe(w);
    return r;
}

// The phrase is moved out of the result, not copied, and phrase_answer then wipes the words it was
// given.
BodyResult phrase_result(wexa_client::Result<wexa_client::backup::RecoveryPhrase> r) {
    if (!r) return wexa_base::fail(e(r.error()));
    return phrase_answer(std::move(r).value());
}

constexpr std::string_view kClientCommandsLog = "wexa_app_lib::backup";
// Shown in place of the portal's own error when compose_email sets its no_hand_over flag; the
// original error still goes to the log.
constexpr std::string_view kNoMailHandOver =
    "this desktop offers no way to hand an e-mail with an attachment to the mail program, so nothing "
    "was sent: copy the words or print the sheet instead";

// Shared by the two ways the sheet can fail, no path for it and a failed write, so both tell the
// user that nothing was sent.
std::string no_sheet(std::string_view why) {
    return "the recovery sheet could not be written, so nothing was sent: " + std::string(why);
}

// The words go to the mail program in an attached file, over the session bus: a mailto: link or a body
// would reach it on its command line, which other local users can read. The file lies in a private
// share-out directory and goes as soon as the portal has answered (it took an open descriptor of it);
// should that removal not happen, a timer removes it after 15 minutes and says so.
wexa_base::Status mail_phrase(const App& app, const wexa_client::backup::RecoveryPhrase& phrase,
                              const std::string& to, const std::string& account) {
    // The path comes first, so when there is none the function returns before the words have been
    // put together as plain text.
    auto path = desktop_share::path_for(app, "WEXA recovery phrase.txt");
    if (!path) return wexa_base::fail(no_sheet(path.error()));
    std::string sheet = wexa_client::backup::sheet(phrase, account);
    wexa_base::Status written;
    // O_EXCL makes the open fail if the name already exists, so the words never go into a file or
    // link someone else put there. Mode 0600 gives access to the owner alone from the moment of
    // creation, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        written = wexa_base::fail(std::error_code(errno, std::generic_category()).message());
    } else {
        // One write may take less than it was given. With a 500-byte sheet and a first write of
        // 300, `done` becomes 300 and the next round offers the remaining 200 bytes. An
        // interrupted write is tried again; any other result of zero or below sets `written` to a
        // failure, which also ends the loop.
        for (std::size_t done = 0; done < sheet.size() && written;) {
            const ssize_t n = ::write(fd, sheet.data() + done, sheet.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                written = wexa_base::fail(std::error_code(errno, std::generic_category()).message());
            else
                done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    // Runs after failed opens and writes too, since the text in memory holds the words whatever
    // became of the file.
    wexa_crypto::wipe(sheet);
    // Scheduled before the hand-over, so the removal is already arranged while the portal is being
    // asked. After a failed write no timer is set, and the removal at the end of the function does
    // the work alone.
    if (written)
        desktop_share::schedule_cleanup(*path, desktop_share::kKeepFor, [] {
            wexa_base::log::warn(kClientCommandsLog,
                                 "backup: the recovery sheet was still on disk after 15 "
                                 "minutes and is removed now");
        });
    // `why` collects the first failure instead of returning it at once, because each path from
    // here has to pass the removal below. An empty `why` means the mail was handed over.
    bool no_hand_over = false;
    std::string why;
    if (!written) {
        why = no_sheet(written.error());
    } else if (auto mailed = desktop_share::compose_email(
                   to, "WEXA recovery phrase for " + account,
                   "The recovery phrase of " + account +
                       " is in the attached file. Keep it private, and delete this e-mail once the words are "
                       "stored safely.\n",
                   *path, &no_hand_over);
               !mailed) {
        wexa_base::log::info(kClientCommandsLog, "backup: e-mail hand-over: {}", mailed.error());
        why = no_hand_over
                  ? std::string(kNoMailHandOver)
                  : "the mail program did not take the e-mail, so nothing was sent: " + mailed.error();
    }
    // The whole parent directory goes, not just the file, so path_for has to supply a directory
    // that holds nothing else. The error_code form does not throw on a filesystem error; its
    // result is not reported, and after a successful write the timer is there to try again.
    std::error_code ec;
    std::filesystem::remove_all(path->parent_path(), ec);
    if (!why.empty()) return wexa_base::fail(std::move(why));
    return {};
}

void attach_backup_commands(commands::Dispatcher& d, AppState& state, const App& app) {
    on_client(d, state, "backup_status",
              [](const Client& c, const Args&) { return json_of(c.lock()->backup_status()); });
    on_home(d, state, app, "backup_enable",
            [](const Client& c, const Args&) { return phrase_result((c.lock()->backup_enable(false))); });
    // The same client call as backup_enable; the `true` in place of `false` is the one difference
    // between the two commands.
    on_home(d, state, app, "backup_new_phrase",
            [](const Client& c, const Args&) { return phrase_result((c.lock()->backup_enable(true))); });
    on_client(d, state, "backup_phrase",
              [](const Client& c, const Args&) { return phrase_answer(c.lock()->backup.phrase); });
    on_client(d, state, "backup_forget_phrase",
              [](const Client& c, const Args&) { return done(c.lock()->backup_forget_phrase()); });
    on_home(d, state, app, "backup_now",
            [](const Client& c, const Args&) { return answer(c.lock()->upload(true, nullptr)); });
    on_home(d, state, app, "backup_disable",
            [](const Client& c, const Args&) { return done(c.lock()->backup_disable()); });
    on_home(d, state, app, "backup_restore", [st = &state](const Client& c, const Args& a) -> BodyResult {
        // A copy of the decoded argument, wiped as soon as restore returns and before its result
        // is looked at, so a failed restore leaves no words in it. The argument's own slot is
        // wiped when Args is freed.
        std::string phrase = a.text("phrase");
        auto r = c.lock()->restore(phrase);
        wexa_crypto::wipe(phrase);
        if (!r) return wexa_base::fail(e(r.error()));
        // After a successful restore the fast mark is set 300 past the present: at 1000 it is
        // 1300. A failed restore has returned above and does not touch it.
        sync::raise_fast_until(st->fast_until, wexa_proto::now() + 300);
        return json_of(*r);
    });
    on_client(d, state, "backup_email", [app](const Client& c, const Args& a) -> BodyResult {
        // Copies the phrase under the client lock and releases the lock with the statement, so
        // other commands are not held up while the portal answers.
        auto phrase = c.lock()->backup.phrase;
        if (!phrase) return wexa_base::fail(std::string("the recovery phrase is not on this device"));
        const std::string to(wexa_client::backup::trim_space(a.text("to")));
        // The trimmed address is checked first, so an address that does not pass creates no file
        // with the words. Both outcomes end in `sent` rather than in a return, so that the wipe
        // below covers them both.
        auto sent = wexa_client::backup::mail_address_ok(to)
                        ? mail_phrase(app, *phrase, to, c.account())
                        : wexa_base::Status(wexa_base::fail(std::string("that is not an email address")));
        for (auto& w : phrase->words) wexa_crypto::wipe(w);
        if (!sent) return wexa_base::fail(sent.error());
        return Answer::null();
    });
}

// Reminders and scheduled messages: private records; only the later step sends or fires anything.
void attach_later(commands::Dispatcher& d, AppState& state) {
    AppState* st = &state;
    // A blank text is refused before anything else, signed in or not.
    d.attach("schedule_message", [st](const Args& a) -> BodyResult {
        // Trimming serves the test alone: "   " is refused, while "  hi " is scheduled with its
        // spaces as typed.
        std::string text = a.text("text");
        if (wexa_client::workspace::trim(text).empty())
            return wexa_base::fail(std::string("write the message first"));
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        return answer(
            c->schedule_message(a.text("conversation"), std::move(text), a.opt_text("thread"), a.u64("at")));
    });
    on_client(d, state, "scheduled_cancel",
              [](const Client& c, const Args& a) { return done(c.cancel_scheduled(a.text("id"))); });
    on_client(d, state, "remind_me", [](const Client& c, const Args& a) {
        return answer(c.remind_me(a.text("conversation"), a.text("message"), a.u64("at"), a.text("note")));
    });
    on_client(d, state, "reminder_cancel",
              [](const Client& c, const Args& a) { return done(c.cancel_reminder(a.text("id"))); });
    on_client(d, state, "later_list", [](const Client& c, const Args&) -> BodyResult {
        auto reminders = c.reminders();
        auto scheduled = c.scheduled_messages();
        // The page gets an array of exactly two lists and tells them apart by position: reminders
        // first, scheduled messages second. Changing the order here means changing the page as
        // well.
        wexa_base::json::Value::Array both{wexa_base::json::to_value(reminders),
                                           wexa_base::json::to_value(scheduled)};
        return Answer::of_json(wexa_base::json::write(wexa_base::json::Value(std::move(both))));
    });
}

// Channel bookmarks: an add or a removal reaches the conversation's members before it is stored.
void attach_bookmarks(commands::Dispatcher& d, AppState& state, const App& app) {
    on_client(d, state, "bookmarks",
              [](const Client& c, const Args& a) { return json_of(c.bookmarks(a.text("conversation"))); });
    // "url" and "message" are both optional and are passed on unset when absent; this body makes
    // no choice between them and leaves that to add_bookmark.
    on_home(d, state, app, "bookmark_add", [](const Client& c, const Args& a) {
        return answer(c.add_bookmark(a.text("conversation"), a.text("title"), a.opt_text("url"),
                                     a.opt_text("message")));
    });
    on_home(d, state, app, "bookmark_remove", [](const Client& c, const Args& a) {
        return done(c.remove_bookmark(a.text("conversation"), a.text("id")));
    });
}

// Views over the stored messages; copies leave with their attachment keys emptied.
void attach_views(commands::Dispatcher& d, AppState& state) {
    namespace findings = wexa_client::findings;
    // A query of fewer than 2 characters finds nothing, signed in or not.
    d.attach("search_messages", [st = &state](const Args& a) -> BodyResult {
        // The query is split into words before the client is looked up; an empty list of words
        // answers an empty array, which the page can treat like a search without hits.
        const auto words = findings::search_words(a.text("query"));
        if (words.empty()) return Answer::of_json("[]");
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        // The lock lasts for this statement. The hits are the caller's own values, so they can be
        // scrubbed and written as JSON after it has been released.
        auto hits = findings::search_messages(*c->lock(), words, a.opt_text("conversation"), 100);
        for (auto& hit : hits) hit.message = rich::scrub_message(std::move(hit.message));
        return json_of(hits);
    });
    on_client(d, state, "thread_messages", [](const Client& c, const Args& a) {
        // findings::thread works on the locked state directly, so the lock has to span the call;
        // `list` is a separate value and is scrubbed without it.
        auto list = findings::thread(*c.lock(), a.text("conversation"), a.text("root"));
        return json_of(rich::scrub_message(std::move(list)));
    });
    on_client(d, state, "my_threads",
              [](const Client& c, const Args&) { return json_of(findings::my_threads(*c.lock())); });
    on_client(d, state, "activity",
              [](const Client& c, const Args&) { return json_of(findings::activity(*c.lock(), 200)); });
    on_client(d, state, "conversation_files", [](const Client& c, const Args& a) {
        auto list = findings::conversation_files(*c.lock(), a.text("conversation"));
        return json_of(rich::scrub_message(std::move(list)));
    });
}

// GIF search through the home server; pages reach the page cleaned. None of these holds the client
// lock across its requests.
void attach_gifs(commands::Dispatcher& d, AppState& state, const App& app) {
    namespace gifs = wexa_client::gifs;
    on_home(d, state, app, "gif_service",
            [](const Client& c, const Args&) { return answer(gifs::service(c.api())); });
    on_home(d, state, app, "gif_search", [](const Client& c, const Args& a) {
        return answer(gifs::search(c.api(), a.text("q"), a.opt_text("pos")));
    });
    on_home(d, state, app, "gif_media", [](const Client& c, const Args& a) -> BodyResult {
        auto r = gifs::media(c.api(), a.text("path"));
        if (!r) return wexa_base::fail(e(r.error()));
        // The bytes go out as a raw answer, taken from the result without a copy; other fields of
        // the result do not reach the page.
        return Answer::of_raw(std::move(r->bytes));
    });
    // The item is read before the client, as the arguments' own decoding would.
    d.attach("gif_send", [st = &state, app](const Args& a) -> BodyResult {
        // "item" reaches the body as plain JSON and gets its record type here. A mismatch is
        // reported through invalid_args, so the page sees the same kind of text as for an argument
        // the decoder refused.
        auto item = wexa_base::json::from_value<gifs::GifItem>(a.json("item"));
        if (!item) return wexa_base::fail(commands::invalid_args("gif_send", "item", item.error()));
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        auto sent = gifs::send_gif(*c, a.text("conversation"), *item, a.opt_text("replyTo"),
                                   rich::progress(app, a.text("tag"), "up"));
        if (!sent) return wexa_base::fail(e(sent.error()));
        // This body is attached without on_home, because the item is read before the client, so it
        // has to report a successful request to the sync loop itself.
        sync::home_reached(app, *st);
        return json_of(rich::scrub_message(std::move(*sent)));
    });
}

// The call commands answer the events they made instead of emitting them; the flags still follow.
BodyResult call_events(const wexa_client::Result<std::vector<wexa_client::UiEvent>>& r) {
    if (!r) return wexa_base::fail(e(r.error()));
    // Observed before scrubbing, so the flags are set from the events as the client made them; the
    // page gets the scrubbed ones.
    calls::observe(*r);
    return json_of(rich::scrub(*r));
}

// The join goes to the external window; when it cannot open, the call is hung up again (its events to the
// page) and the command fails with the window's text.
BodyResult in_window(const App& app, const Client& c,
                     const wexa_client::Result<wexa_client::calls::CallJoin>& join) {
    if (!join) return wexa_base::fail(e(join.error()));
    // An empty optional means that the window opened, and the page then gets the call without the
    // rest of the join. A value is the text of the failure.
    auto failed = calls::open_call_window(app, *join);
    if (!failed) return json_of(join->call);
    auto hung = c.call_hangup(join->call.id);
    // When the hang-up fails as well, an empty list is sent and its error is dropped: the
    // command's answer stays the window's text, which is the cause the user needs to see.
    calls::emit_events(app, hung ? *hung : std::vector<wexa_client::UiEvent>{});
    return wexa_base::fail(std::move(*failed));
}

void attach_calls(commands::Dispatcher& d, AppState& state, const App& app) {
    // A call that could not be kept (its save failed after the signal went out) ended on the way: its
    // end reaches the page with the command's failure.
    on_home(d, state, app, "call_start_window", [app](const Client& c, const Args& a) {
        // in_window finishes, hang-up included, before emitting takes the pending events, so
        // events left by either step go out with this command.
        return emitting(app, c, in_window(app, c, c.call_start(a.text("conversation"), a.boolean("video"))));
    });
    on_home(d, state, app, "call_accept_window", [app](const Client& c, const Args& a) {
        return emitting(app, c, in_window(app, c, c.call_accept(a.text("call"))));
    });
    // Needs no client, so it is attached directly and also works when nobody is signed in.
    d.attach("call_audio_session", [st = &state](const Args& a) -> BodyResult {
        const bool active = a.boolean("active");
        (void)a.boolean("video");
        (void)a.boolean("speaker");
        if (!active) {
            calls::leave_call();
            return Answer::null();
        }
        // The flag is the carried call's: another call's end leaves it set.
        calls::enter_call(a.opt_text("call").value_or(""));
        // Comes after enter_call, so that whoever wakes finds the call already entered. Leaving a
        // call returns above and does not notify.
        st->call_wake.notify();
        return Answer::null();
    });
    on_client(d, state, "calls", [](const Client& c, const Args&) { return json_of(c.calls()); });
    on_home(d, state, app, "call_start", [app](const Client& c, const Args& a) {
        return emitting(app, c, answer(c.call_start(a.text("conversation"), a.boolean("video"))));
    });
    on_home(d, state, app, "call_accept", [app](const Client& c, const Args& a) {
        auto r = c.call_accept(a.text("call"));
        // The trail records the outcome before anything is emitted, as "native accept: ok" or with
        // the error's text in place of "ok".
        calls::trail(std::string("native accept: ") + (r ? std::string("ok") : r.error().to_string()));
        return emitting(app, c, answer(r));
    });
    // A failed save leaves the call ended all the same; its events go out with the failure.
    on_home(d, state, app, "call_decline", [app](const Client& c, const Args& a) {
        return emitting(app, c, call_events(c.call_decline(a.text("call"))));
    });
    on_client(d, state, "call_hangup", [app](const Client& c, const Args& a) {
        return emitting(app, c, call_events(c.call_hangup(a.text("call"))));
    });
    on_client(d, state, "calls_tick",
              [](const Client& c, const Args&) { return call_events(c.calls_tick()); });
    on_client(d, state, "call_keys", [](const Client& c, const Args& a) {
        std::vector<wexa_client::UiEvent> ended;
        auto keys = c.call_keys(a.text("call"), a.texts("pids"), &ended);
        // Calls that ended while the keys were being made are reported through `ended`, apart from
        // the result. They are observed before `keys` is looked at, so the flags follow even when
        // the command answers an error.
        calls::observe(ended);
        return answer(keys);
    });
}

}  // namespace

void attach_client_commands(commands::Dispatcher& d, AppState& state, App app) {
    // Sending and the outbox.
    on_home(d, state, app, "send_message", [app](const Client& c, const Args& a) {
        return emitting(
            app, c, answer(c.send_message(a.text("conversation"), a.text("text"), a.opt_text("replyTo"))));
    });
    on_home(d, state, app, "send_text", [app](const Client& c, const Args& a) {
        return emitting(app, c, answer(c.send_text(a.text("conversation"), a.text("text"))));
    });
    on_home(d, state, app, "send_rich", [app](const Client& c, const Args& a) {
        // The optional fields stay unset when the page leaves them out, so a message without a
        // reply or a thread is not mistaken for one with an empty id.
        wexa_client::workspace::Outgoing out;
        out.text = a.text("text");
        out.mentions = a.texts("mentions");
        out.reply_to = a.opt_text("replyTo");
        out.thread = a.opt_text("thread");
        return emitting(app, c, answer(c.send_rich(a.text("conversation"), std::move(out))));
    });
    on_client(d, state, "outbox_list", [](const Client& c, const Args&) { return outbox_rows(c); });
    // False: the retry failed for now and the item stays queued.
    on_client(d, state, "outbox_retry", [st = &state, app](const Client& c, const Args& a) {
        auto r = c.outbox_retry(a.text("id"));
        // The reason this is not an on_home command: a retry can succeed as a call and still
        // answer false, and on_home would then report the home as reached. Both tests are needed,
        // the first for an error, the second for a false.
        if (r && *r) sync::home_reached(app, *st);
        return emitting(app, c, answer(r));
    });
    on_client(d, state, "outbox_discard",
              [](const Client& c, const Args& a) { return done(c.outbox_discard(a.text("id"))); });

    // Conversations and safety numbers.
    on_client(d, state, "conversations",
              [](const Client& c, const Args&) { return json_of(c.conversations()); });
    on_client(d, state, "messages", [](const Client& c, const Args& a) -> BodyResult {
        // The text comes ready from messages_json and is passed on without being parsed and
        // written again.
        return Answer::of_json(wexa_client::messages_json(c, a.text("conversation")));
    });
    on_client(d, state, "mark_read",
              [](const Client& c, const Args& a) { return done(c.mark_read(a.text("conversation"))); });
    on_home(d, state, app, "start_conversation", [](const Client& c, const Args& a) {
        return answer(c.start_conversation(a.texts("accounts"), a.text("title")));
    });
    on_home(d, state, app, "channel_create", [](const Client& c, const Args& a) {
        return answer(c.create_channel(a.texts("accounts"), a.text("name"), a.text("topic")));
    });
    on_home(d, state, app, "add_members", [](const Client& c, const Args& a) {
        return done(c.add_members(a.text("conversation"), a.texts("accounts")));
    });
    on_home(d, state, app, "remove_members", [](const Client& c, const Args& a) {
        return done(c.remove_members(a.text("conversation"), a.texts("accounts")));
    });
    on_home(d, state, app, "leave",
            [](const Client& c, const Args& a) { return done(c.leave(a.text("conversation"))); });
    on_home(d, state, app, "conv_rename", [](const Client& c, const Args& a) {
        return done(c.rename(a.text("conversation"), a.text("title")));
    });
    on_home(d, state, app, "conv_set_topic", [](const Client& c, const Args& a) {
        return done(c.set_topic(a.text("conversation"), a.text("topic")));
    });
    on_client(d, state, "conv_set_archived", [](const Client& c, const Args& a) {
        return done(c.set_archived(a.text("conversation"), a.boolean("archived")));
    });
    on_client(d, state, "conv_set_prefs", [](const Client& c, const Args& a) {
        // The preferences go to the client as the JSON the page sent; this body does not look at
        // their shape.
        return done(c.set_conv_prefs(a.text("conversation"), a.json("prefs")));
    });
    on_client(d, state, "contacts", [](const Client& c, const Args&) { return json_of(c.contacts()); });
    on_client(d, state, "safety_number",
              [](const Client& c, const Args& a) { return answer(c.safety_number(a.text("account"))); });
    on_client(d, state, "safety_code",
              [](const Client& c, const Args& a) { return answer(c.safety_code(a.text("account"))); });
    on_client(d, state, "set_verified", [](const Client& c, const Args& a) {
        return done(c.set_verified(a.text("account"), a.boolean("verified")));
    });
    // Exactly the changes the dialog showed (all that wait when none are given). The texts held back
    // and the re-added devices reach the page at once.
    on_home(d, state, app, "accept_key_change", [app](const Client& c, const Args& a) -> BodyResult {
        // Three cases are kept apart: null or absent leaves `shown` unset and passes nullptr,
        // while an empty array passes a pointer to an empty list and so does not stand for all
        // waiting changes.
        std::optional<std::vector<wexa_client::KeyChange>> shown;
        if (!a.json("changes").is_null()) {
            auto read = wexa_base::json::from_value<std::vector<wexa_client::KeyChange>>(a.json("changes"));
            if (!read)
                return wexa_base::fail(commands::invalid_args("accept_key_change", "changes", read.error()));
            // The limit is inclusive: 256 changes pass, 257 are refused. A list that is too long
            // is refused whole instead of being cut, since accepting part of it would not match
            // what the dialog showed.
            if (read->size() > kMaxShownChanges)
                return wexa_base::fail(commands::invalid_args("accept_key_change", "changes", "too many"));
            shown = std::move(*read);
        }
        return emitting(app, c, done(c.accept_key_change(a.text("account"), shown ? &*shown : nullptr)));
    });
    // Each group attaches its own names, and a name the command table lacks throws, so a misspelt
    // one shows up while the commands are being attached and not at the first call.
    attach_decorations(d, state, app);
    attach_later(d, state);
    attach_bookmarks(d, state, app);
    attach_views(d, state);
    attach_gifs(d, state, app);
    attach_calls(d, state, app);
    rec::attach(d, state, app);
    recorder::attach(d, app);

    // Linking a device: each holds the client lock across its requests, so no two overlap.
    on_home(d, state, app, "link_offer",
            [](const Client& c, const Args&) { return answer(c.lock()->link_offer()); });
    on_home(d, state, app, "link_poll",
            [](const Client& c, const Args&) { return answer(c.lock()->link_poll()); });
    on_client(d, state, "link_confirm", [st = &state](const Client& c, const Args& a) {
        auto r = c.lock()->link_confirm(a.text("device"), a.text("code"));
        // Raised only after a successful confirmation, and after the client lock has been released
        // with the statement above.
        if (r) sync::raise_fast(st->fast_until, wexa_proto::now());
        return done(r);
    });
    on_client(d, state, "link_cancel",
              [](const Client& c, const Args&) { return done(c.lock()->link_cancel()); });
    on_home(d, state, app, "link_accept",
            [](const Client& c, const Args& a) { return answer(c.lock()->link_accept(a.text("qr"))); });
    on_home(d, state, app, "link_finish", [](const Client& c, const Args&) -> BodyResult {
        auto r = c.lock()->link_finish();
        if (!r) return wexa_base::fail(e(r.error()));
        // write_status supplies ready JSON text, so the answer is wrapped as it is and does not go
        // through json_of.
        return Answer::of_json(wexa_client::link::write_status(*r));
    });

    attach_backup_commands(d, state, app);
}

}  // namespace wexa_app_lib
