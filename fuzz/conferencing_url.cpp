// The conferencing address a home answers, as the pages' policies take it in: nothing may crash, and
// what reaches a policy is two sources of the one origin, with nothing that could widen the policy.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/src/webview/csp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const auto sources = wexa_app_lib::csp::conferencing_sources(url);
    if (!sources) return 0;
    const std::string& s = *sources;
    if (s.find_first_of(";,'\"*\t\r\n\f\v") != std::string::npos) std::abort();
    const auto space = s.find(' ');
    if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) std::abort();
    const std::string_view first(s.data(), space);
    const std::string_view second(s.data() + space + 1, s.size() - space - 1);
    const bool secure = first.starts_with("wss://") && second.starts_with("https://");
    const bool plain = first.starts_with("ws://") && second.starts_with("http://");
    if (!secure && !plain) std::abort();
    if (first.substr(first.find("://")) != second.substr(second.find("://"))) std::abort();
    if (plain) {
        const std::string_view host = first.substr(5);
        if (!host.starts_with("127.") && !host.starts_with("localhost") && !host.starts_with("[::1]"))
            std::abort();
    }
    return 0;
}
