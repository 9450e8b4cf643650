// Raw bytes as requests to the home, as a connection delivers them: the header block, the body
// (counted or chunked), the percent-decoded path segments, the query and the route's record reader.
// Nothing may crash or hang, and every request gets an answer or a closed connection.
#include <cstdlib>
#include <memory>

#include "home/src/config.hpp"
#include "home/src/http.hpp"
#include "home/src/server.hpp"
#include "wexa-base/src/runtime.hpp"

namespace {

wexa_home::Server& home() {
    static wexa_base::rt::ManualClock clock;
    static std::unique_ptr<wexa_home::Server> server = [] {
        wexa_home::Options o;
        o.clock = &clock;
        o.threads = 1;
        o.max_drop_bytes = 4096;
        o.max_drops_bytes = 1U << 20;
        auto c = wexa_home::test_config("wexa.test", {{"alice", "alice-pass"}});
        // A catalogue, so the unsigned media route finds something.
        const wexa_home::GifFile gif{"image/gif", wexa_base::to_bytes("GIF89a\x01\x01\x01\x01")};
        c.gifs = {true, "fuzz", {{"wave", "Waving", 1, 1, gif, std::nullopt, gif}}};
        auto s = wexa_home::Server::start(std::move(c), o);
        if (!s) std::abort();
        return std::move(*s);
    }();
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string answer = home().serve_raw(raw);
    if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) std::abort();

    // The routing helpers on the bytes as a request target.
    std::string_view target = raw.substr(0, raw.find_first_of(" \r\n"));
    std::string_view path = target.substr(0, target.find('?'));
    if (auto segments = wexa_home::http::decode_segments(path)) {
        if (path.find('%') == std::string_view::npos && *segments != wexa_home::http::split_path(path))
            std::abort();
        (void)wexa_home::http::match(wexa_home::http::split_path("/v1/keys/{account}"), *segments);
    }
    if (path.size() < target.size()) (void)wexa_home::http::decode_query(target.substr(path.size() + 1));
    return 0;
}
