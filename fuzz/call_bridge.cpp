// The call window's requests as the bridge reads them: the first line is the request target, the
// following lines headers ("name: value"), and after an empty line a socket table. Nothing may crash,
// and what the readers find must lie inside what they were given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/src/calls/request.hpp"

using namespace wexa_app_lib::call_window;

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto nl = in.find('\n');
    const std::string_view target = in.substr(0, nl);
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    const Target t = split_target(target);
    if (!inside(t.secret, target) || !inside(t.route, target) || !inside(t.rest, target) ||
        !inside(t.query, target))
        std::abort();
    if (t.secret.find('/') != std::string_view::npos || t.route.find('/') != std::string_view::npos)
        std::abort();
    (void)since(t.query);
    if (rec_token(t.rest) && t.rest.size() != 32) std::abort();
    if (ui_allowed(t.rest) && t.rest.find("..") != std::string_view::npos) std::abort();
    if (same_secret(t.secret, t.route) != (t.secret == t.route)) std::abort();

    Headers headers;
    while (!rest.empty()) {
        nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty()) break;
        auto colon = line.find(':');
        headers.emplace_back(std::string(line.substr(0, colon)), colon == std::string_view::npos
                                                                     ? std::string()
                                                                     : std::string(line.substr(colon + 1)));
    }
    (void)header(headers, "host");
    (void)ipv4(headers.empty() ? std::string_view() : std::string_view(headers.front().second));
    (void)socket_row(rest, Endpoint{0x0100007f, 40000}, Endpoint{0x0100007f, 8080});
    return 0;
}
