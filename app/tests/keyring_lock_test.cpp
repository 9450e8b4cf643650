#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/src/session.hpp"
#include "app/src/vault_key.hpp"
#include "app/tests/app_fixture.hpp"

namespace wexa_app_lib::vaultkey {
namespace {

// Locks the keyring's default collection through the Secret Service itself, as a screen lock does.
void lock_default_collection() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_NE(bus, nullptr) << err->message;
    auto call = [&](const char* method, GVariant* args, const char* type) {
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            method, args, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
        EXPECT_NE(r, nullptr) << method << ": " << (err != nullptr ? err->message : "");
        return r;
    };
    GVariant* alias = call("ReadAlias", g_variant_new("(s)", "default"), "(o)");
    ASSERT_NE(alias, nullptr);
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    const gchar* objects[] = {path, nullptr};
    GVariant* locked = call("Lock", g_variant_new("(^ao)", objects), "(aoo)");
    ASSERT_NE(locked, nullptr);
    g_variant_unref(locked);
    g_variant_unref(alias);
    g_object_unref(bus);
}

// Runs after SecretServiceKeyring.* on the keyring daemon of keyring_session.sh ("on"): it leaves
// the collection locked.
TEST(LockedKeyring, AStateFileIsNeverGivenANewKey) {
    const char* mode = std::getenv("WEXA_TEST_KEYRING");
    if (mode == nullptr || std::string(mode) != "on") GTEST_SKIP() << "needs keyring_session.sh on";
    testing::TempDir dir;
    auto& kr = secret_service();
    kr.erase();
    ASSERT_TRUE(get_or_create(dir.path, true)) << "the keyring works before the lock";
    lock_default_collection();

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
}

}  // namespace
}  // namespace wexa_app_lib::vaultkey
