// Small look-ups the team handlers share.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-client/src/records/conversation.hpp"

namespace wexa_client::team {

inline bool listed(const std::vector<std::string>& list, std::string_view x) {
    return std::find(list.begin(), list.end(), x) != list.end();
}

// The record of `id` when it is of `kind`, and active unless `any_state`.
inline const ConversationInfo* record_of(const std::map<std::string, ConversationInfo>& all,
                                         std::string_view id, workspace::ConvKind kind,
                                         bool any_state = false) {
    auto c = all.find(std::string(id));
    if (c == all.end() || c->second.kind != kind || (!any_state && !c->second.active)) return nullptr;
    return &c->second;
}

}  // namespace wexa_client::team
