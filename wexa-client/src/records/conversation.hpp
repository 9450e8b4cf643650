// The record a device keeps for every conversation it belongs to or has belonged to.
#pragma once

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/team/records.hpp"
#include "wexa-client/src/records/team/workspace_records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexa_client {

namespace json = wexa_base::json;

struct ConversationInfo {
    std::string id;
    std::string title;
    std::vector<std::string> members;
    std::uint64_t created = 0;
    std::uint64_t last_ts = 0;
    std::uint32_t unread = 0;
    std::optional<std::uint64_t> ttl;  // seconds
    std::uint64_t ttl_set_at = 0;
    std::optional<std::string> alert;
    bool active = false;
    std::uint64_t last_refresh = 0;  // seconds
    std::map<std::string, std::string> recovery;
    workspace::ConvKind kind = workspace::ConvKind::direct;
    std::string topic;
    bool archived = false;
    workspace::ConvPrefs prefs;
    std::vector<std::string> pins;
    std::uint32_t mentions = 0;
    std::map<std::string, std::uint64_t> meta_ts;
    std::optional<std::string> team;
    bool public_ = false;
    std::map<std::string, team::DirEntry> team_dir;
    std::uint64_t tree_ts = 0;
    // This device's copy of the group may be older than what it last sent from: it sends nothing
    // until its own commit has moved the group on.
    bool out_of_step = false;

    WEXA_JSON_OUT_OF_LINE(ConversationInfo);
    bool operator==(const ConversationInfo&) const = default;
};

std::string write_conversation(const ConversationInfo& c);
wexa_base::Result<ConversationInfo> read_conversation(std::string_view text);

}  // namespace wexa_client
