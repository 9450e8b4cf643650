/*
 * Feeds JSON text to the config parser and compares the fields it returns with what the text says.
 * The demo file is loaded from disk through `load_config`, while the other texts are built in
 * place and go to `parse_config`, or to `parse_config_in` when a folder has to resolve a relative
 * path. Each broken text must fail with an error that names the member at fault. The last test
 * calls `synthetic_picture` directly, without any config text.
 */
#include <gtest/gtest.h>

#include "home/src/codec.hpp"
#include "home/src/config.hpp"

namespace wexa_home {
namespace {

TEST(Config, DemoConfigNamesAHomeWithADotAndThreeAccounts) {
    auto c = load_config(WEXA_HOME_DEMO_CONFIG);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->home, "wexa.test");
    ASSERT_EQ(c->accounts.size(), 3u);
    // The config holds the SHA-256 of the password in hex, so the test hashes the plain demo
    // password to compare.
    EXPECT_EQ(c->accounts[0].password_sha256, codec::sha256_hex(wexa_base::as_bytes("alice-demo")));
    EXPECT_EQ(c->accounts[2].user, "carol");
    EXPECT_EQ(c->accounts[2].password_sha256, codec::sha256_hex(wexa_base::as_bytes("carol-demo")));
    ASSERT_EQ(c->keys.size(), 1u);
    EXPECT_EQ(c->keys[0].seed.size(), 32u);
    ASSERT_EQ(c->pictures.size(), 1u);
    EXPECT_EQ(c->pictures[0].data.size(), 4096u);
    EXPECT_TRUE(c->gifs.enabled);
    ASSERT_EQ(c->gifs.items.size(), 2u);
    const auto& wave = c->gifs.items[0];
    ASSERT_TRUE(wave.mp4 && wave.gif);
    EXPECT_EQ(wave.mp4->content_type, "video/mp4");
    // An MP4 file opens with a four-byte box size, which puts the type "ftyp" at bytes 4 to 7.
    EXPECT_EQ(std::string(wave.mp4->data.begin() + 4, wave.mp4->data.begin() + 8), "ftyp");
    EXPECT_EQ(std::string(wave.gif->data.begin(), wave.gif->data.begin() + 6), "GIF89a");
    const auto& spin = c->gifs.items[1];
    // An item may come without an MP4, so code that reads `mp4` has to test it first. The `gif`
    // member can also hold WebP, as the content type below shows.
    EXPECT_FALSE(spin.mp4);
    ASSERT_TRUE(spin.gif);
    EXPECT_EQ(spin.gif->content_type, "image/webp");
    // WebP is a RIFF container: "RIFF" takes bytes 0 to 3 and the size bytes 4 to 7, so "WEBP"
    // starts at byte 8.
    EXPECT_EQ(std::string(spin.gif->data.begin() + 8, spin.gif->data.begin() + 12), "WEBP");
}

TEST(Config, RefusesBrokenFilesNamingTheMember) {
    // These two pieces are valid and shared by the rows, so a row fails for the one member it adds
    // or replaces.
    const std::string key = R"("keys":[{"kid":"k","seed":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}])";
    const std::string acc =
        R"("accounts":[{"user":"a","password_sha256":")" + std::string(64, 'a') + R"("}])";
    // `error_part` is only a piece of the expected message, enough to tell which check refused the
    // text. Some values sit just past a limit: the width 4294967296 is 2^32, one more than 32
    // unsigned bits hold, and the seed "AAAA" decodes to 3 bytes where 32 are needed.
    struct Case {
        std::string text;
        std::string error_part;
    } cases[] = {
        {"[]", "not a JSON object"},
        {R"({"home":"localhost",)" + key + "," + acc + "}", "needs a dot"},
        {R"({"home":"wexa.test","keys":[{"kid":"k","seed":"AAAA"}],)" + acc + "}", "32 bytes"},
        {R"({"home":"wexa.test",)" + key + R"(,"accounts":[{"user":"a","password_sha256":"secret"}]})",
         "password_sha256"},
        {R"({"home":"wexa.test",)" + key + "," + acc + R"(,"first_item_id":-1.5})", "first_item_id"},
        {R"({"home":"wexa.test",)" + key + "," + acc + R"(,"pictures":[{"name":"p","format":"bmp"}]})",
         "unknown format"},
        {R"({"home":"wexa.test",)" + key + "," + acc +
             R"(,"faults":[{"route":"GET /v1/inbox","status":700}]})",
         "100 to 599"},
        {R"({"home":"wexa.test",)" + key + "," + acc + R"(,"witnesses":["AAAA"]})", "witnesses"},
        {R"({"home":"wexa.test",)" + key + "," + acc + R"(,"kt_faults":{"stale":1}})", "\"stale\" must be"},
        {R"({"home":"wexa.test",)" + key + "," + acc + R"(,"kt_faults":{"witness":"late"}})",
         "\"witness\" must"},
        {R"({"home":"wexa.test",)" + key + "," + acc +
             R"(,"gifs":{"items":[{"id":"a.b","preview":"p.gif"}]}})",
         "\"id\" must"},
        {R"({"home":"wexa.test",)" + key + "," + acc + R"(,"gifs":{"items":[{"id":"a","preview":"p.png"}]}})",
         "not a .gif"},
        {R"({"home":"wexa.test",)" + key + "," + acc +
             R"(,"gifs":{"items":[{"id":"a","w":4294967296,"preview":"p.gif"}]}})",
         "out of range"},
        {R"({"home":"wexa.test",)" + key + "," + acc + R"(,"calls_url":"ws://127.0.0.1:7880"})",
         "\"calls_url\" needs \"calls_key\""},
        {R"({"home":"wexa.test",)" + key + "," + acc +
             R"(,"calls_url":"ws://127.0.0.1:7880","calls_key":"k","calls_secret":"short"})",
         "at least 32 bytes"},
        {R"({"home":"wexa.test",)" + key + "," + acc + R"(,"data_dir":""})",
         "\"data_dir\" must name a folder"},
    };
    for (const auto& c : cases) {
        auto r = parse_config(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
    // The shared pieces alone parse, which shows that the rows above were not refused because of
    // them.
    EXPECT_TRUE(parse_config(R"({"home":"wexa.test",)" + key + "," + acc + "}").ok());
    // The data folder is found beside the config, or where an absolute path says.
    auto beside =
        parse_config_in(R"({"home":"wexa.test",)" + key + "," + acc + R"(,"data_dir":"state"})", "/etc/wexa");
    ASSERT_TRUE(beside.ok()) << beside.error();
    // The relative "state" is joined to the folder passed as the second argument; the absolute
    // path below ignores that folder.
    EXPECT_EQ(beside->data_dir, "/etc/wexa/state");
    auto absolute =
        parse_config_in(R"({"home":"wexa.test",)" + key + "," + acc + R"(,"data_dir":"/var/lib/h"})", "/etc");
    ASSERT_TRUE(absolute.ok());
    EXPECT_EQ(absolute->data_dir, "/var/lib/h");
    // Leaving the member out gives an empty `data_dir`, while writing it as an empty string is an
    // error, as the last row above checks.
    EXPECT_TRUE(parse_config(R"({"home":"wexa.test",)" + key + "," + acc + "}")->data_dir.empty());
}

TEST(Config, ReadsFaultScripts) {
    // An empty account list is accepted, so a script needs only a home and a key around it.
    auto c = parse_config(R"({"home":"wexa.test","accounts":[],
        "keys":[{"kid":"k","seed":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}],
        "faults":[{"route":"POST /v1/send","status":503,"body":"{}","times":2},
                  {"route":"GET /v1/inbox","delay_ms":1500,"close":true}]})");
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_EQ(c->faults.size(), 2u);
    EXPECT_EQ(c->faults[0].route, "POST /v1/send");
    EXPECT_EQ(c->faults[0].fault.status, 503);
    EXPECT_EQ(c->faults[0].fault.times, 2);
    EXPECT_EQ(c->faults[1].fault.delay, std::chrono::milliseconds(1500));
    EXPECT_TRUE(c->faults[1].fault.close);
    // A fault without "status" leaves it unset and not at some default number, so a delay or a
    // close can be scripted without choosing an answer.
    EXPECT_FALSE(c->faults[1].fault.status.has_value());
}

TEST(Config, ReadsWitnessesAndLogFaults) {
    auto c = parse_config(R"({"home":"wexa.test","accounts":[],
        "keys":[{"kid":"k","seed":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}],
        "witnesses":["AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="],
        "kt_faults":{"forked":true,"gap":true,"witness":"bad_signature"},
        "rotation":{"kid":"k2","seed":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","from":1800000000}})");
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(c->rotation.has_value());
    EXPECT_EQ(c->rotation->key.kid, "k2");
    // The seed is filled with 2 and the witness key with 1, so a key read into the wrong place
    // would show.
    EXPECT_EQ(c->rotation->key.seed, wexa_base::Bytes(32, 2));
    EXPECT_EQ(c->rotation->from, 1800000000u);
    EXPECT_EQ(c->witnesses, (std::vector<wexa_base::Bytes>{wexa_base::Bytes(32, 1)}));
    // Comparing the whole struct also checks that the members the text leaves out keep their
    // defaults.
    EXPECT_EQ(c->kt_faults,
              (KtFaults{.forked = true, .witness = KtFaults::Witness::bad_signature, .gap = true}));
    // `test_config` brings two witnesses of its own, even with no accounts.
    EXPECT_EQ(test_config("wexa.test", {}).witnesses.size(), 2u);
}

TEST(Config, SyntheticPicturesHaveTheExactSizeAndMagic) {
    // 4194305 is 4 × 1048576 + 1, one byte more than 4 MiB, so a size rounded to a block would be
    // noticed.
    auto big = synthetic_picture("big.png", "png", 4194305);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->data.size(), 4194305u);
    // A PNG file starts with the byte 0x89, so the letter 'P' is the second byte.
    EXPECT_EQ(big->data[1], 'P');
    EXPECT_EQ(big->content_type, "image/png");
    auto gif = synthetic_picture("a.gif", "gif", 64);
    ASSERT_TRUE(gif.ok());
    EXPECT_EQ(wexa_base::to_string(wexa_base::ByteView(gif->data).first(6)), "GIF89a");
    // The WebP magic reaches to byte 11, so a picture of 4 bytes cannot hold it and is refused,
    // not cut short.
    EXPECT_FALSE(synthetic_picture("tiny", "webp", 4).ok());
}

}  // namespace
}  // namespace wexa_home
