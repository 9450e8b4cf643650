/*
 * Turns the built-in address and key tables into one Endpoints value and answers which base URLs
 * serve a home. Assembly lays the caller's home overrides over the tables: an overridden home
 * loses its built-in pins and attesters, and the witnesses follow from the API address chosen. A
 * home's address is its override if it has one, and otherwise https on the home's own name.
 */
#include "wexa-client/endpoints_table.hpp"
#include "wexa-client/src/net/net.hpp"

#include <algorithm>

namespace wexa_client::net {

namespace {

Tables load_builtin() {
    Tables t;
    t.api = std::string(builtin::kApi);
    t.support = std::string(builtin::kSupport);
    for (const auto& row : builtin::kPins) {
        // The first row of a home creates its document and later rows add to it, so two rows for
        // one home give one document with two keys, in table order.
        auto& doc = t.pins[std::string(row.home)];
        doc.home = std::string(row.home);
        doc.keys.push_back({std::string(row.kid), std::string(row.ed25519)});
    }
    for (const auto& row : builtin::kAttesters) t.attesters[std::string(row.home)].emplace_back(row.base);
    for (const auto& row : builtin::kWitnesses)
        t.witnesses.push_back({std::string(row.kid), std::string(row.ed25519)});
    t.local_api = std::string(builtin::kLocalWitnessApi);
    t.local_witnesses = witnesses_from_text(builtin::kLocalWitnesses);
    return t;
}

template <class Map>
Map without_overridden(const Map& table, const Homes& homes) {
    Map out;
    for (const auto& [home, value] : table)
        if (!homes.contains(home)) out.emplace(home, value);
    return out;
}

}  // namespace

const Tables& builtin_tables() {
    static const Tables t = load_builtin();
    return t;
}

Pins default_pins() {
    return builtin_tables().pins;
}

Pins pins_for(const Homes& homes, const Tables& tables) {
    return without_overridden(tables.pins, homes);
}

Attesters attesters_for(const Homes& homes, const Tables& tables) {
    return without_overridden(tables.attesters, homes);
}

std::vector<Witness> witnesses_for(std::string_view api, const Tables& tables) {
    if (api == tables.api) return tables.witnesses;
    // An empty local_api is never matched, so an empty api cannot pick up the local witnesses.
    if (!tables.local_api.empty() && api == tables.local_api) return tables.local_witnesses;
    return {};
}

// Splits on whitespace, then at the first colon of each piece: "a:b c:d:e x" gives {a, b} and {c,
// d:e}, while x has no colon and is skipped.
std::vector<Witness> witnesses_from_text(std::string_view text) {
    std::vector<Witness> out;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string_view::npos) {
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
        const std::string_view piece = text.substr(at, end - at);
        if (auto colon = piece.find(':'); colon != std::string_view::npos)
            out.push_back({std::string(piece.substr(0, colon)), std::string(piece.substr(colon + 1))});
        at = end;
    }
    return out;
}

Endpoints Endpoints::defaults() {
    return assemble(std::nullopt, {});
}

Endpoints Endpoints::assemble(std::optional<std::string> api, Homes homes, const Tables& tables) {
    Endpoints e;
    // An empty api counts as none given. It is settled first because the witnesses depend on it;
    // homes is moved last because both filters still read it.
    e.api = api && !api->empty() ? std::move(*api) : tables.api;
    e.pins = pins_for(homes, tables);
    e.attesters = attesters_for(homes, tables);
    e.witnesses = witnesses_for(e.api, tables);
    e.support = tables.support;
    e.homes = std::move(homes);
    return e;
}

std::string Endpoints::home_base(std::string_view home) const {
    if (auto it = homes.find(std::string(home)); it != homes.end()) return it->second;
    return "https://" + std::string(home);
}

Status check_home_domain(std::string_view home) {
    if (!is_dns_host(home)) return fail(Error::Protocol{fmt::format("{} is not a home domain", home)});
    return {};
}

Result<std::string> Endpoints::home_url(std::string_view home) const {
    WEXA_TRY_VOID(check_home_domain(home));
    return home_base(home);
}

std::vector<std::string> Endpoints::attester_bases(std::string_view home) const {
    // An empty list counts as no entry, so the result holds at least one base.
    if (auto it = attesters.find(std::string(home)); it != attesters.end() && !it->second.empty())
        return it->second;
    return {home_base(home)};
}

}  // namespace wexa_client::net
