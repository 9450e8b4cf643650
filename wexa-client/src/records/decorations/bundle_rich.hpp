// The rich part of the state bundle: what of the rich state and the workspace preferences travels to
// another device of this account. Every key is read leniently.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/decorations/profile_records.hpp"
#include "wexa-client/src/records/decorations/receipts_records.hpp"
#include "wexa-client/src/records/decorations/rich_state.hpp"
#include "wexa-client/src/records/team/ws_state.hpp"

namespace wexa_client::rich {

struct BundleRich {
    std::map<std::string, SavedItem> saved;
    receipts::ReceiptSettings settings;
    std::map<std::string, profile::Avatar> profiles;  // other accounts' pictures
    std::optional<profile::Avatar> my_avatar;
    std::optional<workspace::WorkspacePrefs> ws;  // absent while never set

    WEXA_JSON_OUT_OF_LINE(BundleRich);
    static constexpr bool json_array_form = false;
    bool operator==(const BundleRich&) const = default;
};

}  // namespace wexa_client::rich
