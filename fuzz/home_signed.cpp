// Arbitrary bytes as requests that pass the signature check: an enrolled device signs whatever method,
// target and body the input names, so the routes behind the check read them. The first line of the
// input is "METHOD target", the rest the body. Nothing may crash or hang, and every request gets an
// answer.
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "home/src/codec.hpp"
#include "home/src/config.hpp"
#include "home/src/server.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-proto/src/request.hpp"

namespace {

namespace codec = wexa_home::codec;

// Holds what one enrolled device needs for the whole run. The server is given a pointer to clock,
// so the object must stay at one address while the server lives, and seed must stay the one whose
// public key was attested.
struct World {
    wexa_base::rt::ManualClock clock{wexa_base::rt::SystemClock().now_ms()};
    std::unique_ptr<wexa_home::Server> server;
    wexa_base::Bytes seed = codec::random_bytes(32);
    std::string device = "alice@wexa.test/fuzz";
    // Raised before each signed request and not reset between inputs, so no two requests of a run
    // share a nonce.
    std::uint64_t nonce = 0;

    // The caller's headers go in as they are, so each must end in its own CRLF. Content-Length is
    // counted from body, which may therefore hold newlines or zero bytes.
    std::string raw(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view headers = {}) {
        std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
        out += headers;
        out +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        out += body;
        return out;
    }

    // Signs the device, method, target, time, nonce and body, then sends the same values beside
    // the signature; changing one after signing would break the match.
    std::string signed_raw(std::string_view method, std::string_view target, std::string_view body) {
        const std::uint64_t t = clock.now_ms() / 1000;
        // The counter becomes 16 hex digits and those characters are hex-encoded again: 1 gives
        // fifteen times "30" and then "31", 32 characters in all.
        const std::string n = codec::hex(wexa_base::as_bytes(fmt::format("{:016x}", ++nonce)));
        const std::string text =
            wexa_proto::request_message(device, method, target, t, n, wexa_base::as_bytes(body));
        const std::string sig = codec::sign_b64(seed, wexa_base::as_bytes(text));
        const std::string headers = "x-wexa-device: " + device + "\r\nx-wexa-time: " + std::to_string(t) +
                                    "\r\nx-wexa-nonce: " + n + "\r\nx-wexa-sig: " + sig + "\r\n";
        return raw(method, target, body, headers);
    }
};

// Without a blank line the result is empty.
std::string body_of(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Built on the first call and not freed. Server state carries over from one input to the next, so
// a crash may depend on earlier inputs.
World& world() {
    static World& w = *[] {
        auto* made = new World;
        World& w = *made;
        wexa_home::Options o;
        o.clock = &w.clock;
        o.threads = 1;
        auto s = wexa_home::Server::start(wexa_home::test_config("wexa.test", {{"alice", "alice-pass"}}), o);
        if (!s) std::abort();
        w.server = std::move(*s);
        // Signed in, attested and enrolled as the client does it.
        auto login = wexa_base::json::parse(body_of(w.server->serve_raw(
            w.raw("POST", "/api/v1/user/login", R"({"password":"alice-pass","username":"alice"})"))));
        if (!login) std::abort();
        const auto* data = login->find("data");
        const auto* token = data ? data->find("access_token") : nullptr;
        if (!token) std::abort();
        // The attested auth_key is the public half of seed, which ties later signatures to this
        // device.
        const std::string attest = R"({"device":"fuzz","auth_key":")" +
                                   codec::b64(codec::public_key(w.seed)) + R"(","mls_key":")" +
                                   codec::b64(codec::random_bytes(32)) + R"("})";
        const std::string envelope = body_of(w.server->serve_raw(w.raw(
            "POST", "/api/wexa/attest", attest, "Authorization: Bearer " + token->as_string() + "\r\n")));
        // The envelope is JSON already, so it goes in unquoted. The enrolment is itself signed
        // with the seed just attested.
        const std::string enrol = R"({"attestation":)" + envelope + "}";
        if (!w.server->serve_raw(w.signed_raw("POST", "/v1/devices", enrol)).starts_with("HTTP/1.1 200 "))
            std::abort();
        return made;
    }();
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view line = in.substr(0, in.find('\n'));
    // The sizes differ only if a newline was found: "GET /a\n{}" gives a line of 6 and a body from
    // offset 7.
    std::string_view body = line.size() < in.size() ? in.substr(line.size() + 1) : std::string_view();
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    std::string_view method = line.substr(0, space), target = line.substr(space + 1);
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") return 0;
    // A space or line break here would end the target early, and the server would read another
    // request than the one signed.
    if (!target.starts_with("/") || target.find_first_of(" \r\n") != std::string_view::npos) return 0;
    // A clock that moves lets expiries and rate windows run too.
    w.clock.advance_ms(size % 4096);
    // Signed after the clock has moved, so the time sent agrees with the server's.
    std::string answer = w.server->serve_raw(w.signed_raw(method, target, body));
    if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) std::abort();
    return 0;
}
