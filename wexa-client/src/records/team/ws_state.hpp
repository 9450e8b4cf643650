// Workspace mode: the account-wide preferences, the metadata announcement digests and the task trees.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/team/workspace_records.hpp"
#include "wexa-client/src/records/tree.hpp"

namespace wexa_client::tree {

// The latest task tree received in a conversation.
struct TaskTree {
    std::uint64_t ts = 0;  // Unix ms
    std::string host;
    std::string from;
    std::vector<TreeTask> tasks;

    WEXA_JSON_OUT_OF_LINE(TaskTree);
    bool operator==(const TaskTree&) const = default;
};

}  // namespace wexa_client::tree

namespace wexa_client::workspace {

// Quiet hours in minutes after local midnight.
struct Dnd {
    std::uint16_t start_min = 0;
    std::uint16_t end_min = 0;
    std::vector<std::string> except;

    WEXA_JSON_OUT_OF_LINE(Dnd);
    bool operator==(const Dnd&) const = default;
};

// An account the user allowed as a system.
struct SystemGrant {
    std::uint64_t granted = 0;  // Unix ms
    std::string label;
    bool notify = true;

    WEXA_JSON_OUT_OF_LINE(SystemGrant);
    bool operator==(const SystemGrant&) const = default;
};

struct WorkspacePrefs {
    bool enabled = false;
    NotifyLevel default_direct = NotifyLevel::all;
    NotifyLevel default_group = NotifyLevel::all;
    NotifyLevel default_channel = NotifyLevel::mentions;
    std::map<std::string, PersonNotify> people;
    std::vector<std::string> keywords;
    std::optional<Dnd> dnd;
    std::vector<std::string> sections;
    std::map<std::string, SystemGrant> systems;
    std::uint64_t updated = 0;  // Unix ms; 0 means never set

    WEXA_JSON_OUT_OF_LINE(WorkspacePrefs);
    // The record as edited on this device, cleaned, or refused with the first fault's text.
    static Result<WorkspacePrefs> sanitized(WorkspacePrefs prefs);
    // A copy from another own device or a bundle: what sanitized would refuse is dropped or cut, and
    // whatever still fails gives the default record. Never fails.
    static WorkspacePrefs lenient_sanitized(WorkspacePrefs prefs);
    bool operator==(const WorkspacePrefs&) const = default;
};

struct WsState {
    WorkspacePrefs prefs;
    std::map<std::string, std::string> meta_announced;  // conversation to devices digest
    std::map<std::string, tree::TaskTree> trees;        // by conversation

    WEXA_JSON_OUT_OF_LINE(WsState);
    bool operator==(const WsState&) const = default;
};

}  // namespace wexa_client::workspace
