// The account's workspace preferences: the copy on this device, its changes and their way to the
// other own devices, and the accounts allowed as systems.
#include <algorithm>

#include <fmt/format.h>

#include "wexa-base/src/ascii.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/team/workspace_prefs.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client {

namespace {

using workspace::WorkspacePrefs;

// The author's stamp: past its previous stamp even within one millisecond.
std::uint64_t next_stamp(std::uint64_t previous, std::uint64_t now) {
    return std::max(previous + 1, now);
}

// The mark of an unsent change sits beside the metadata digests, under a key no conversation id takes,
// so a stored state stays readable everywhere.
constexpr std::string_view kPrefsUnsent = " prefs unsent";

}  // namespace

bool announce::prefs_unsent(const Inner& in) {
    return in.ws.meta_announced.contains(std::string(kPrefsUnsent));
}

void announce::set_prefs_unsent(Inner& in, bool unsent) {
    if (unsent)
        in.ws.meta_announced[std::string(kPrefsUnsent)] = "1";
    else
        in.ws.meta_announced.erase(std::string(kPrefsUnsent));
}

void Inner::sync_ws_prefs() {
    // A failed send stays marked, and the workspace step sends the record again.
    announce::set_prefs_unsent(*this,
                               !announce::send_own(*this, "ws_prefs", wexa_base::json::to_value(ws.prefs)));
}

std::vector<UiEvent> Inner::on_ws_sync(const wexa_base::json::Value& data) {
    auto read = wexa_base::json::from_value<WorkspacePrefs>(data);
    if (!read) return {};
    read->updated = std::min(read->updated, now_ms());
    WorkspacePrefs copy = WorkspacePrefs::lenient_sanitized(std::move(read).value());
    if (copy.updated <= ws.prefs.updated) return {};
    ws.prefs = std::move(copy);
    return {UiEvent{UiEvent::Workspace{}}};
}

Status Inner::set_workspace_prefs(WorkspacePrefs prefs) {
    WEXA_TRY(WorkspacePrefs clean, WorkspacePrefs::sanitized(std::move(prefs)));
    // New systems come only from grant_system, and when one was allowed is not the page's to say.
    for (auto& [account, grant] : clean.systems) {
        auto stored = ws.prefs.systems.find(account);
        if (stored == ws.prefs.systems.end())
            return fail(Error::Refused{
                fmt::format("{} is not an allowed system; verify it and use grant_system", account)});
        grant.granted = stored->second.granted;
    }
    clean.updated = next_stamp(ws.prefs.updated, now_ms());
    ws.prefs = std::move(clean);
    sync_ws_prefs();
    return save();
}

Status Inner::grant_system(std::string_view account, std::string_view label) {
    const std::string_view trimmed_label = wexa_proto::utf8::trim(label);
    auto clean = workspace::clean_account(account);
    if (!clean)
        return fail(Error::Refused{fmt::format("{} is not user@home", wexa_proto::utf8::trim(account))});
    const std::string& a = *clean;
    if (a == my_account()) return fail(Error::Refused{"this is your own account"});
    auto contact = contacts.find(a);
    if (contact == contacts.end())
        return fail(Error::Security{
            fmt::format("compare safety numbers with {} first (no conversation with it yet)", a)});
    if (contact->second.blocked()) return fail(Error::KeysChanged{a});
    if (!contact->second.verified)
        return fail(Error(
            Error::Security{fmt::format("compare safety numbers with {} and mark it verified first", a)}));
    std::string shown = workspace::system_label(trimmed_label);
    if (shown.empty()) shown = a;
    auto& systems = ws.prefs.systems;
    if (!systems.contains(a) && systems.size() >= workspace::kMaxSystems)
        return fail(Error::Refused{fmt::format("at most {} systems", workspace::kMaxSystems)});
    const std::uint64_t now = now_ms();
    systems[a] = workspace::SystemGrant{now, std::move(shown), true};
    ws.prefs.updated = next_stamp(ws.prefs.updated, now);
    sync_ws_prefs();
    return save();
}

Status Inner::revoke_system(std::string_view account) {
    const std::string key = wexa_base::ascii::lower(wexa_proto::utf8::trim(account));
    if (ws.prefs.systems.erase(key) == 0) return {};
    ws.prefs.updated = next_stamp(ws.prefs.updated, now_ms());
    sync_ws_prefs();
    return save();
}

workspace::WorkspacePrefs Client::workspace_prefs() const {
    return lock()->ws.prefs;
}

Status Client::set_workspace_prefs(workspace::WorkspacePrefs prefs) const {
    return lock()->set_workspace_prefs(std::move(prefs));
}

Status Client::grant_system(std::string_view account, std::string_view label) const {
    return lock()->grant_system(account, label);
}

Status Client::revoke_system(std::string_view account) const {
    return lock()->revoke_system(account);
}

}  // namespace wexa_client
