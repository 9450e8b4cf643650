#include "app/src/webview/csp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wexa_app_lib::csp {
namespace {

TEST(Csp, PolicyIsTheTwelveDirectivesInOrder) {
    EXPECT_EQ(
        policy(),
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
        "media-src 'self' blob: mediastream:; font-src 'self'; "
        "connect-src ipc: http://ipc.localhost wss://calls.wexa.example https://calls.wexa.example; "
        "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'");
}

TEST(Csp, HashesFollowSelfInScriptSrcOnly) {
    std::vector<std::string> hashes{"'sha256-AAA='", "'sha256-BBB='"};
    auto page = build_header(policy(), "<p>hi</p>", hashes);
    EXPECT_EQ(page.text, "<p>hi</p>");
    std::string want = policy();
    want.replace(want.find("script-src 'self'"), 17, "script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
    EXPECT_EQ(page.header, want);
}

TEST(Csp, NoHashesNoNoncesLeavesThePolicy) {
    EXPECT_EQ(build_header(policy(), "x", {}).header, policy());
}

TEST(Csp, EachPlaceholderGetsItsOwnNonce) {
    unsigned long long next = 41;
    auto page = build_header(
        "default-src 'none'; style-src 'unsafe-inline'",
        "<script nonce=\"__WEXA_SCRIPT_NONCE__\"></script><script nonce=\"__WEXA_SCRIPT_NONCE__\">"
        "</script><style nonce=\"__WEXA_STYLE_NONCE__\"></style>",
        std::vector<std::string>{"'sha256-H='"}, std::vector<std::string>{"'sha256-S='"},
        [&] { return ++next; });
    EXPECT_EQ(page.text,
              "<script nonce=\"42\"></script><script nonce=\"43\"></script><style nonce=\"44\"></style>");
    // A missing script-src is created; 'self' is added where absent, before nonces and hashes.
    EXPECT_EQ(page.header,
              "default-src 'none'; style-src 'unsafe-inline' 'self' 'nonce-44' 'sha256-S='; "
              "script-src 'self' 'nonce-42' 'nonce-43' 'sha256-H='");
}

}  // namespace
}  // namespace wexa_app_lib::csp
