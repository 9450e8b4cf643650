#include "app/src/webview/csp.hpp"
#include "wexa-base/src/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace wexa_app_lib::csp {
namespace {

using Directive = std::pair<std::string, std::vector<std::string>>;

using wexa_base::ascii::trim;

std::vector<Directive> parse(std::string_view text) {
    std::vector<Directive> out;
    while (!text.empty()) {
        auto semi = text.find(';');
        std::string_view part = trim(text.substr(0, semi));
        text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
        if (part.empty()) continue;
        std::vector<std::string> pieces;
        while (!part.empty()) {
            auto sp = part.find(' ');
            pieces.emplace_back(part.substr(0, sp));
            part = sp == std::string_view::npos ? std::string_view{} : part.substr(sp + 1);
        }
        std::string name = std::move(pieces.front());
        pieces.erase(pieces.begin());
        auto same = std::find_if(out.begin(), out.end(), [&](const Directive& d) { return d.first == name; });
        if (same != out.end())
            same->second = std::move(pieces);
        else
            out.emplace_back(std::move(name), std::move(pieces));
    }
    return out;
}

std::vector<std::string>& sources(std::vector<Directive>& map, std::string_view name) {
    for (auto& d : map)
        if (d.first == name) return d.second;
    map.emplace_back(std::string(name), std::vector<std::string>{});
    return map.back().second;
}

// Replaces each placeholder with its own number; returns the numbers in order.
std::vector<std::string> fill_nonces(std::string& page, std::string_view token,
                                     const std::function<unsigned long long()>& random) {
    std::vector<std::string> made;
    std::size_t at = 0;
    while ((at = page.find(token, at)) != std::string::npos) {
        std::string n = std::to_string(random());
        page.replace(at, token.size(), n);
        at += n.size();
        made.push_back(std::move(n));
    }
    return made;
}

void add_sources(std::vector<Directive>& map, std::string_view name, const std::vector<std::string>& nonces,
                 const std::vector<std::string>& hashes) {
    if (nonces.empty() && hashes.empty()) return;
    auto& src = sources(map, name);
    if (std::find(src.begin(), src.end(), "'self'") == src.end()) src.emplace_back("'self'");
    for (const auto& n : nonces) src.push_back(fmt::format("'nonce-{}'", n));
    for (const auto& h : hashes) src.push_back(h);
}

}  // namespace

const std::string& policy() {
    static const std::string text = fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
        "media-src 'self' blob: mediastream:; font-src 'self'; connect-src ipc: {} wss://{} https://{}; "
        "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'",
        kIpcOrigin, kCallsHost, kCallsHost);
    return text;
}

Page build_header(std::string_view policy_text, std::string page, std::span<const std::string> script_hashes,
                  std::span<const std::string> style_hashes,
                  const std::function<unsigned long long()>& random) {
    auto map = parse(policy_text);
    std::function<unsigned long long()> rng = random;
    if (!rng) {
        rng = [] {
            static thread_local std::mt19937_64 gen{std::random_device{}()};
            return static_cast<unsigned long long>(gen());
        };
    }
    auto script_nonces = fill_nonces(page, kScriptNonceToken, rng);
    add_sources(map, "script-src", script_nonces, {script_hashes.begin(), script_hashes.end()});
    auto style_nonces = fill_nonces(page, kStyleNonceToken, rng);
    add_sources(map, "style-src", style_nonces, {style_hashes.begin(), style_hashes.end()});

    std::string header;
    for (const auto& [name, src] : map) {
        if (!header.empty()) header += "; ";
        header += name;
        for (const auto& s : src) header += " " + s;
    }
    return {std::move(page), std::move(header)};
}

}  // namespace wexa_app_lib::csp
