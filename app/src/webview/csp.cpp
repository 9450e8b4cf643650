/*
 * Builds the main window's policy text and turns a policy into the header for one page.
 * set_conferencing stores an address under a mutex; policy reads it under the same mutex and hands
 * it to policy_for, which lets it into connect-src only in the form conferencing_sources accepts.
 * build_header splits a policy into ordered directives, writes nonces into the page, adds them and
 * the hashes to script-src and style-src, and joins the directives again. The returned text and
 * header belong together, since the header lists the very nonces written into that text.
 */
#include "app/src/webview/csp.hpp"
#include "wexa-base/src/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace wexa_app_lib::csp {
namespace {

using Directive = std::pair<std::string, std::vector<std::string>>;

using wexa_base::ascii::trim;

// Splits at ";" and then at spaces: the first piece of a part is the directive's name, the rest
// are its sources. "a x y; b" gives a with x and y, then b with none. A vector keeps the order in
// which the names first appear.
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
        // A repeated name keeps its first position but takes the later sources.
        auto same = std::find_if(out.begin(), out.end(), [&](const Directive& d) { return d.first == name; });
        if (same != out.end())
            same->second = std::move(pieces);
        else
            out.emplace_back(std::move(name), std::move(pieces));
    }
    return out;
}

// Finds the directive or appends an empty one at the end. The reference points into the vector, so
// it holds only until the next append to map.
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
        // Resumes behind the inserted number: "42" put in at position 10 moves at to 12.
        at += n.size();
        made.push_back(std::move(n));
    }
    return made;
}

void add_sources(std::vector<Directive>& map, std::string_view name, const std::vector<std::string>& nonces,
                 const std::vector<std::string>& hashes) {
    // With nothing to add, the directive stays as the policy wrote it, and a missing one is not
    // created.
    if (nonces.empty() && hashes.empty()) return;
    auto& src = sources(map, name);
    if (std::find(src.begin(), src.end(), "'self'") == src.end()) src.emplace_back("'self'");
    for (const auto& n : nonces) src.push_back(fmt::format("'nonce-{}'", n));
    for (const auto& h : hashes) src.push_back(h);
}

// 127.0.0.0/8 written as four decimal parts.
bool loopback_v4(std::string_view host) {
    // Each pass cuts one part off the front. The first three must be followed by a dot and the
    // fourth must not, so "127.1" and "127.0.0.1.5" both fail.
    int parts[4];
    for (int i = 0; i < 4; ++i) {
        const auto dot = host.find('.');
        if ((i < 3) != (dot != std::string_view::npos)) return false;
        const std::string_view part = host.substr(0, dot);
        // One to three digits, so std::stoi can neither throw nor overflow.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        parts[i] = std::stoi(std::string(part));
        if (parts[i] > 255) return false;
        if (dot != std::string_view::npos) host = host.substr(dot + 1);
    }
    return parts[0] == 127;
}

}  // namespace

std::optional<std::string> conferencing_sources(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string scheme = wexa_base::ascii::lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    // Path, query and fragment are dropped. This lowered copy must outlive host and port, which
    // are views into it.
    const std::string authority = wexa_base::ascii::lower(rest.substr(0, rest.find_first_of("/?#")));
    // Host and port only: anything else (user info, quotes, spaces, ";") could widen the policy.
    std::string_view host = authority;
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Whatever follows the bracket counts as the port, so "[::1]x" leaves "x", which the port
        // check below turns down.
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
                return c == ':' || c == '.' || wexa_base::ascii::is_lower_hex(std::string_view(&c, 1));
            }))
            return std::nullopt;
    } else {
        // The first colon splits, so a second one lands in port and fails the digit check.
        const auto colon = host.find(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon);
            host = host.substr(0, colon);
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
            }))
            return std::nullopt;
    }
    if (!port.empty() &&
        (port.size() < 2 || port.size() > 6 || port[0] != ':' ||
         !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })))
        return std::nullopt;
    const bool loopback = host == "localhost" || host == "[::1]" || loopback_v4(host);
    std::string socket, http;
    if (scheme == "wss" || scheme == "https") {
        socket = "wss";
        http = "https";
    } else if ((scheme == "ws" || scheme == "http") && loopback) {
        socket = "ws";
        http = "http";
    } else {
        return std::nullopt;
    }
    // Scheme "https" with authority "Host:7443" gives a wss and an https source, both for
    // "host:7443".
    return fmt::format("{0}://{2} {1}://{2}", socket, http, authority);
}

std::string policy_for(std::string_view url) {
    const auto calls = conferencing_sources(url);
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
        "media-src 'self' blob: mediastream:; font-src 'self'; connect-src ipc: {}{}{}; "
        "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'",
        kIpcOrigin, calls ? " " : "", calls.value_or(""));
}

namespace {
std::mutex conferencing_mu;
std::string conferencing_url;
}  // namespace

std::string policy() {
    std::lock_guard lock(conferencing_mu);
    return policy_for(conferencing_url);
}

bool set_conferencing(std::string_view url) {
    std::lock_guard lock(conferencing_mu);
    // Compares the derived sources, not the addresses: a new path on the same host is stored but
    // reports no change.
    const bool changed = conferencing_sources(url) != conferencing_sources(conferencing_url);
    conferencing_url = url;
    return changed;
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
    // The page is filled first because add_sources needs the numbers actually written there.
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
