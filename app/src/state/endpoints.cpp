#include "app/src/state/endpoints.hpp"

#include "app/src/state/env.hpp"

namespace wexa_app_lib {

wexa_client::net::Endpoints endpoints_from(std::span<const std::string> env,
                                           const wexa_client::net::Tables& tables) {
    auto api = api_from_env(env);
    auto homes = homes_from_env(env);
    auto e = wexa_client::net::Endpoints::assemble(api, std::move(homes), tables);
    // A set but empty base replaces the default too (assemble treats empty as "none").
    if (api && api->empty()) {
        e.api.clear();
        e.witnesses = wexa_client::net::witnesses_for(e.api, tables);
    }
    return e;
}

wexa_client::net::Endpoints endpoints() {
    auto env = environment();
    return endpoints_from(env);
}

}  // namespace wexa_app_lib
