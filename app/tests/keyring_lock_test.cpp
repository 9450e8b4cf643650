#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "app/src/session.hpp"
#include "app/src/state/vault_key.hpp"
#include "app/tests/app_fixture.hpp"

namespace wexa_app_lib::vaultkey {
namespace {

// The keyring daemon's default collection, locked as a screen lock does and unlocked again with the
// session's test password, both over the Secret Service's own D-Bus interfaces (no prompt).
class DefaultCollection {
  public:
    DefaultCollection() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ == nullptr) return;
        if (GVariant* alias =
                call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)")) {
            const gchar* p = nullptr;
            g_variant_get(alias, "(&o)", &p);
            path_ = p;
            g_variant_unref(alias);
        }
    }
    ~DefaultCollection() {
        if (bus_ != nullptr) g_object_unref(bus_);
    }
    bool found() const { return !path_.empty(); }

    void lock() {
        const gchar* objects[] = {path_.c_str(), nullptr};
        GVariant* r =
            call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", objects), "(aoo)");
        ASSERT_NE(r, nullptr);
        g_variant_unref(r);
    }
    // The daemon's unlock with the password given, as its login hook does.
    void unlock(const char* password) {
        GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
        ASSERT_NE(opened, nullptr);
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        auto bytes = [](const char* text) {
            return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text, std::strlen(text), 1);
        };
        GVariant* r = call(
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o(o@ay@ays))", path_.c_str(), session, bytes(""), bytes(password), "text/plain"),
            "()");
        EXPECT_NE(r, nullptr);
        if (r != nullptr) g_variant_unref(r);
        g_variant_unref(output);
        g_variant_unref(opened);
    }

  private:
    GVariant* call(const char* iface, const char* method, GVariant* args, const char* type) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  iface, method, args, G_VARIANT_TYPE(type),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
        EXPECT_NE(r, nullptr) << method << ": " << (err != nullptr ? err->message : "");
        if (err != nullptr) g_error_free(err);
        return r;
    }
    GDBusConnection* bus_ = nullptr;
    std::string path_;
};

// Runs after SecretServiceKeyring.* on the keyring daemon of keyring_session.sh ("on"), whose
// password is "testpass"; it leaves the collection unlocked.
TEST(LockedKeyring, AStateFileIsNeverGivenANewKey) {
    const char* mode = std::getenv("WEXA_TEST_KEYRING");
    if (mode == nullptr || std::string(mode) != "on") GTEST_SKIP() << "needs keyring_session.sh on";
    DefaultCollection collection;
    ASSERT_TRUE(collection.found());
    testing::TempDir dir;
    auto& kr = secret_service();
    kr.erase();
    auto made = get_or_create(dir.path, true);
    ASSERT_TRUE(made) << "the keyring works before the lock";
    collection.lock();

    // The entry is there but locked.
    std::ofstream(dir.path / "state.wexa") << "sealed";
    AppState state;
    SessionEnv env;
    env.data_dir = [&dir] { return dir.path; };
    env.api_base = [] { return std::string("https://api.test.example"); };
    auto r = status(state, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "keystore unavailable: the keyring is locked");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "vault.key"));
    EXPECT_FALSE(state.insecure_storage.load());
    // Still locked on the next try: the same answer, and still no key on disk.
    auto again = status(state, env);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), r.error());
    EXPECT_FALSE(std::filesystem::exists(dir.path / "vault.key"));

    // Unlocked, the same key comes back.
    collection.unlock("testpass");
    auto back = get_or_create(dir.path, false);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(std::equal(back->bytes.view().begin(), back->bytes.view().end(), made->bytes.view().begin(),
                           made->bytes.view().end()));

    // No entry at all, but the collection it would be in is locked: no answer either way.
    kr.erase();
    collection.lock();
    auto hidden = get_or_create(dir.path, false);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error(), "keystore unavailable: the keyring is locked");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "vault.key"));
    collection.unlock("testpass");
    std::string secret, error;
    EXPECT_EQ(kr.read(secret, error), Keyring::Read::Missing) << error;
}

}  // namespace
}  // namespace wexa_app_lib::vaultkey
