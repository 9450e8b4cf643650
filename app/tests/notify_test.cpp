/*
 * Checks what a desktop notification says and how a batch of them is shown. The text helpers
 * conv_title, body_for and due_items are called directly. For show, a RecordingApp is given a
 * notifier that calls desktop::notify with the address of a private bus, where FakeNotifications
 * answers on a thread of its own. The tests then compare two records: the calls that reached the
 * service, and the kNotifiedEvent payloads the app emitted for the items.
 */
#include "app/src/push/notify.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/src/push/desktop_notify.hpp"
#include "app/tests/app_fixture.hpp"

namespace wexa_app_lib::workspace {
namespace {

using testing::RecordingApp;

// The kind defaults to group, so a case that names no kind expects a title without the "#" that
// channels get.
wexa_client::ConversationInfo conv(
    std::string id, std::string title, std::vector<std::string> members,
    wexa_client::workspace::ConvKind kind = wexa_client::workspace::ConvKind::group) {
    wexa_client::ConversationInfo c;
    c.id = std::move(id);
    c.title = std::move(title);
    c.members = std::move(members);
    c.kind = kind;
    return c;
}

TEST(Notify, Titles) {
    using K = wexa_client::workspace::ConvKind;
    struct Case {
        wexa_client::ConversationInfo c;
        const char* want;
    };
    // A blank title falls back to the members joined by ", ", and the channel's "#" goes before
    // that fallback too: case 3 gives "#a, b". Blankness is judged on the whole text, but a title
    // that has words keeps its outer spaces, as " Ops " shows. With neither title nor members the
    // result is an empty string.
    const Case cases[] = {
        {conv("1", "general", {"a"}, K::channel), "#general"},
        {conv("2", "", {"a", "b"}), "a, b"},
        {conv("3", "", {"a", "b"}, K::channel), "#a, b"},
        {conv("4", "   ", {"a", "b"}), "a, b"},
        {conv("5", " Ops ", {"a"}), " Ops "},
        {conv("6", "", {}, K::direct), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(conv_title(c.c), c.want) << c.c.id;
}

TEST(Notify, Bodies) {
    // Reasons are compared exactly and with case: "here" is a mention, while "Mention" and "tasks"
    // in the last loop fall through to the general text, as an empty reason does.
    for (auto r : {"here", "mention", "keyword", "channel"}) EXPECT_EQ(body_for(r), "Mention") << r;
    for (auto r : {"task", "request", "task_request"}) EXPECT_EQ(body_for(r), "Task request") << r;
    for (auto r : {"message", "", "Mention", "tasks"}) EXPECT_EQ(body_for(r), "New message") << r;
}

// The Conversation event in the middle is skipped, so three events give two items, and m1 stays
// ahead of m2.
TEST(Notify, DueItemsAreTheNotifyEventsInOrder) {
    std::vector<wexa_client::UiEvent> batch;
    batch.push_back({wexa_client::UiEvent::Notify{"c1", "m1", true, "keyword"}});
    batch.push_back({wexa_client::UiEvent::Conversation{"c1"}});
    batch.push_back({wexa_client::UiEvent::Notify{"c2", "m2", false, "message"}});
    auto due = due_items(batch);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].id, "m1");
    EXPECT_TRUE(due[0].loud);
    EXPECT_EQ(due[1].conversation, "c2");
    EXPECT_EQ(due[1].reason, "message");
}

// A notification service on a private bus: records every Notify call and refuses summaries that
// begin with "fail".
class FakeNotifications {
  public:
    // Holds copies of the strings, because the ones read from the D-Bus message are borrowed and
    // end with it.
    struct Call {
        std::string title;
        std::string body;
        std::string sound;  // the "sound-name" hint, if any
    };

    // The thread starts last because serve() reads address_, ctx_ and loop_. The wait then holds
    // the constructor until the service owns its name and its loop is running, so a test can send
    // a notification at once.
    FakeNotifications() {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        address_ = g_test_dbus_get_bus_address(bus_);
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        thread_ = std::thread([this] { serve(); });
        std::unique_lock l(mu_);
        cv_.wait(l, [this] { return ready_; });
    }
    // The loop is stopped and the thread joined first, since serve() uses the loop, the context
    // and the bus connection until it returns. The bus goes down after that, when the connection
    // is already closed.
    ~FakeNotifications() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    const std::string& address() const { return address_; }
    // Returns a copy made under the lock, so the caller can read it while the service thread goes
    // on adding calls.
    std::vector<Call> calls() {
        std::lock_guard l(mu_);
        return calls_;
    }

  private:
    // The argument types here must agree with the format string in on_call: GDBus checks an
    // incoming call against this description, and g_variant_get relies on the types being right.
    static constexpr const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>";

    // Runs on the service thread. The call is recorded before the reply is sent, so a caller that
    // has waited for its reply finds the call in calls().
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* me = static_cast<FakeNotifications*>(self);
        const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 expire = 0;
        GVariant *actions = nullptr, *hints = nullptr;
        // The "&" strings point into params and are not freed, while the "@" values are new
        // references that are released below.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions,
                      &hints, &expire);
        Call c{title, body, {}};
        const gchar* sound = nullptr;
        // The text found here belongs to hints, so it is copied before hints is released. Without
        // the hint, sound stays empty, which is what the tests expect of a quiet notification.
        if (g_variant_lookup(hints, "sound-name", "&s", &sound)) c.sound = sound;
        g_variant_unref(actions);
        g_variant_unref(hints);
        {
            std::lock_guard l(me->mu_);
            me->calls_.push_back(c);
        }
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The refused call is already in calls_ by now and counts as received.
        if (c.title.rfind("fail", 0) == 0) {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Notifications.Error",
                                                       "the notification daemon is busy");
            return;
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7U));
    }

    void serve() {
        // GDBus delivers the calls for a registered object to the context that was the thread
        // default at registration. Without this push they would go to the global default context,
        // which loop_ does not run.
        g_main_context_push_thread_default(ctx_);
        GError* err = nullptr;
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        EXPECT_NE(c, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        // The name is requested after the object is registered, so a client that finds the name
        // also finds the object behind it.
        GVariant* owned = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4U), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &err);
        EXPECT_NE(owned, nullptr);
        if (owned != nullptr) g_variant_unref(owned);
        // Ready once the loop runs: a quit sent before it would be lost and the join would hang.
        GSource* started = g_idle_source_new();
        // The callback runs on the first turn of the loop and removes itself. It sets ready_ under
        // the mutex that the constructor's wait uses, so the wake-up cannot be missed.
        g_source_set_callback(
            started,
            +[](gpointer self) -> gboolean {
                auto* me = static_cast<FakeNotifications*>(self);
                {
                    std::lock_guard l(me->mu_);
                    me->ready_ = true;
                }
                me->cv_.notify_all();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(started, ctx_);
        g_source_unref(started);
        g_main_loop_run(loop_);
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(ctx_);
    }

    GTestDBus* bus_;
    std::string address_;
    GMainContext* ctx_;
    GMainLoop* loop_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::vector<Call> calls_;
};

// Members are destroyed in reverse order, so the fixture gives up the app, whose notifier captures
// the fixture, before the service that the notifier calls.
struct NotifyShow : ::testing::Test {
    testing::TempDir dir;
    AppState state;
    FakeNotifications service;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();

    void SetUp() override {
        using K = wexa_client::workspace::ConvKind;
        // The title of c2 is only spaces, so its notifications must be titled with its members. No
        // conversation called "gone" or "c9" exists, and the tests use those ids for the unknown
        // case.
        state.slot = testing::open_client(dir.path, "http://127.0.0.1:9",
                                          {conv("c1", "general", {"alice@example.org"}, K::channel),
                                           conv("c2", "  ", {"bob@example.org", "carol@example.org"})},
                                          false);
        app->notifier = [this](const std::string& t, const std::string& b, bool loud) {
            return desktop::notify(service.address(), t, b, loud);
        };
    }
};

TEST_F(NotifyShow, ShowsEachItemAndReportsItInOrder) {
    // The three items cover a channel with sound, a titleless group without sound, and an unknown
    // conversation, which is still shown, under the title "WEXA".
    show(app, state,
         {{"c1", "m1", true, "keyword"}, {"c2", "m2", false, "task"}, {"gone", "m3", false, "message"}});
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].title, "#general");
    EXPECT_EQ(calls[0].body, "Mention");
    EXPECT_EQ(calls[0].sound, desktop::kSoundName);
    EXPECT_EQ(calls[1].title, "bob@example.org, carol@example.org");
    EXPECT_EQ(calls[1].body, "Task request");
    EXPECT_EQ(calls[1].sound, "");
    EXPECT_EQ(calls[2].title, "WEXA");
    EXPECT_EQ(calls[2].body, "New message");
    // Payloads are compared as text, so the order of the keys matters as well as their values.
    EXPECT_EQ(
        app->payloads(kNotifiedEvent),
        (std::vector<std::string>{
            R"({"conversation":"c1","id":"m1","loud":true,"reason":"keyword","shown":true,"detail":""})",
            R"({"conversation":"c2","id":"m2","loud":false,"reason":"task","shown":true,"detail":""})",
            R"({"conversation":"gone","id":"m3","loud":false,"reason":"message","shown":true,"detail":""})"}));
}

TEST_F(NotifyShow, AFailedNotificationIsReportedAndTheNextIsTried) {
    // The service refuses summaries beginning with "fail".
    app->notifier = [this](const std::string& t, const std::string& b, bool loud) {
        // An unknown conversation is titled "WEXA", so c9 is sent as "fail WEXA" and refused,
        // while c1 goes out as "#general" and is accepted.
        return desktop::notify(service.address(), t == "WEXA" ? "fail " + t : t, b, loud);
    };
    show(app, state, {{"c9", "m1", false, "message"}, {"c1", "m2", false, "mention"}});
    auto out = app->payloads(kNotifiedEvent);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], R"({"conversation":"c9","id":"m1","loud":false,"reason":"message","shown":false,)"
                      R"("detail":"the notification daemon is busy"})");
    EXPECT_EQ(out[1],
              R"({"conversation":"c1","id":"m2","loud":false,"reason":"mention","shown":true,"detail":""})");
    EXPECT_EQ(service.calls().size(), 2u);
}

TEST_F(NotifyShow, AFocusedWindowGetsNoNotification) {
    // With the window focused nothing reaches the service, not even the loud item, yet each item
    // is still reported, with shown false and the reason in detail.
    app->focused = true;
    show(app, state,
         {{"c1", "m1", true, "keyword"}, {"c2", "m2", false, "message"}, {"c1", "m3", false, "here"}});
    EXPECT_TRUE(service.calls().empty());
    auto out = app->payloads(kNotifiedEvent);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], R"({"conversation":"c2","id":"m2","loud":false,"reason":"message","shown":false,)"
                      R"("detail":"window focused"})");
}

TEST_F(NotifyShow, NothingWithoutItemsOrWithoutAClient) {
    show(app, state, {});
    EXPECT_TRUE(app->emitted().empty());
    // The first call had a client but no items; now there is an item but no client. Neither case
    // emits even a failure report.
    state.slot.reset();
    show(app, state, {{"c1", "m1", false, "message"}});
    EXPECT_TRUE(app->emitted().empty());
    EXPECT_TRUE(service.calls().empty());
}

TEST(DesktopNotify, NoServiceOnTheBusIsAFailureText) {
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    // The bus itself runs here but nobody owns the notification name, so the failure comes from
    // the call. The last case fails earlier, because there is no bus to connect to.
    auto r = desktop::notify(g_test_dbus_get_bus_address(bus), "t", "b", false);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    g_test_dbus_down(bus);
    g_object_unref(bus);
    auto none = desktop::notify("unix:path=/nonexistent/bus", "t", "b", false);
    EXPECT_FALSE(none);
}

}  // namespace
}  // namespace wexa_app_lib::workspace
