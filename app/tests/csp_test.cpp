/*
 * Checks how the content security policy is put together. conferencing_sources turns a server URL
 * into connect-src entries, policy_for places them in the fixed directives, and build_header adds
 * hashes and nonces for one page. set_conferencing stores the address that policy() uses from then
 * on, so this state is shared between tests and the one that changes it ends by clearing it.
 */
#include "app/src/webview/csp.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace wexa_app_lib::csp {
namespace {

TEST(Csp, PolicyIsTheTwelveDirectivesInOrder) {
    EXPECT_EQ(
        policy_for("wss://calls.example.org"),
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
        "media-src 'self' blob: mediastream:; font-src 'self'; "
        "connect-src ipc: http://ipc.localhost wss://calls.example.org https://calls.example.org; "
        "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'");
}

TEST(Csp, ReachesTheSignedInHomesConferencingServerOnceKnown) {
    // Without an address, connect-src ends right after the two local entries; the "; " in the
    // search text proves nothing follows them.
    const std::string none = policy_for("");
    EXPECT_NE(none.find("connect-src ipc: http://ipc.localhost; "), std::string::npos) << none;
    EXPECT_EQ(policy(), none);
    // set_conferencing returns whether the policy changed, not whether the address was accepted.
    EXPECT_TRUE(set_conferencing("ws://127.0.0.1:7880"));
    EXPECT_NE(
        policy().find("connect-src ipc: http://ipc.localhost ws://127.0.0.1:7880 http://127.0.0.1:7880; "),
        std::string::npos)
        << policy();
    // The trailing slash does not change the origin, so nothing changes and the result is false.
    EXPECT_FALSE(set_conferencing("ws://127.0.0.1:7880/"));
    // An unsupported scheme clears the earlier address. That is a change, hence true, and the
    // empty address afterwards changes nothing.
    EXPECT_TRUE(set_conferencing("ftp://127.0.0.1"));
    EXPECT_EQ(policy(), none);
    EXPECT_FALSE(set_conferencing(""));
}

TEST(Csp, ConferencingSourcesAreTheOriginAndPlainOnlyOnLoopback) {
    // A null second member means the URL must be refused. Accepted URLs shrink to a lower-case
    // origin, given once as a socket and once as an HTTP source. Plain schemes pass only for
    // loopback, and 127.0.0.1.example.org shows that matching the start of the host is not enough.
    // The semicolon row would otherwise add a directive of its own to the policy.
    const std::pair<const char*, const char*> cases[] = {
        {"wss://calls.example.org", "wss://calls.example.org https://calls.example.org"},
        {"https://Calls.Example.org:8443/rtc?x=1",
         "wss://calls.example.org:8443 https://calls.example.org:8443"},
        {"ws://127.0.0.1:7880", "ws://127.0.0.1:7880 http://127.0.0.1:7880"},
        {"http://localhost:7880/", "ws://localhost:7880 http://localhost:7880"},
        {"ws://[::1]:7880", "ws://[::1]:7880 http://[::1]:7880"},
        {"ws://calls.example.org", nullptr},
        {"http://10.0.0.1:7880", nullptr},
        {"ws://127.0.0.1.example.org", nullptr},
        {"ws://127.0.0.1.5", nullptr},
        {"ws://127.0.0.256", nullptr},
        {"wss://a@calls.example.org", nullptr},
        {"wss://calls.example.org; script-src *", nullptr},
        {"wss://calls.example.org:78x0", nullptr},
        {"wss://calls.example.org:", nullptr},
        {"wss://'self'", nullptr},
        {"wss://", nullptr},
        {"calls.example.org", nullptr},
        {"", nullptr},
    };
    for (const auto& [url, want] : cases) {
        auto got = conferencing_sources(url);
        if (want == nullptr)
            EXPECT_FALSE(got) << url << " gave " << *got;
        else
            EXPECT_EQ(got.value_or("none"), want) << url;
    }
}

TEST(Csp, HashesFollowSelfInScriptSrcOnly) {
    std::vector<std::string> hashes{"'sha256-AAA='", "'sha256-BBB='"};
    auto page = build_header(policy(), "<p>hi</p>", hashes);
    EXPECT_EQ(page.text, "<p>hi</p>");
    std::string want = policy();
    // 17 is the length of "script-src 'self'", so the replacement touches that directive alone and
    // the hashes must appear nowhere else.
    want.replace(want.find("script-src 'self'"), 17, "script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
    EXPECT_EQ(page.header, want);
}

TEST(Csp, NoHashesNoNoncesLeavesThePolicy) {
    EXPECT_EQ(build_header(policy(), "x", {}).header, policy());
}

TEST(Csp, EachPlaceholderGetsItsOwnNonce) {
    // The generator increments before returning, so the nonces are 42, 43 and 44: the two script
    // placeholders come first, then the style one.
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
