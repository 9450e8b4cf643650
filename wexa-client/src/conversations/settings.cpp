// The settings commands of a conversation, and the list and reading commands.
#include <algorithm>

#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/team/log.hpp"
#include "wexa-client/src/conversations/workspace.hpp"

namespace wexa_client {

namespace {

// The page's muted-forever value is the largest u64, which JSON.stringify rounds to a float.
constexpr double kTwoTo53 = 9007199254740992.0;
constexpr std::size_t kMaxPendingRead = 2000;

bool sends_read(const receipts::ReceiptSettings& s, const std::string& conversation) {
    if (auto c = s.conversations.find(conversation); c != s.conversations.end() && c->second.read)
        return *c->second.read;
    return s.read;
}

}  // namespace

Status Inner::rename(std::string_view conversation, std::string_view title) {
    WEXA_TRY(auto cleaned, workspace::clean_title(workspace::trim(title)));
    WEXA_TRY_VOID(check_can_send(conversation));
    return change_meta(conversation, workspace::MetaChange{.title = std::move(cleaned)});
}

Status Inner::set_topic(std::string_view conversation, std::string_view topic) {
    WEXA_TRY(auto cleaned, workspace::clean_topic(workspace::trim(topic)));
    WEXA_TRY_VOID(check_can_send(conversation));
    return change_meta(conversation, workspace::MetaChange{.topic = std::move(cleaned)});
}

Status Inner::set_archived(std::string_view conversation, bool archived) {
    auto gov = channel_gov(conversation);
    if (!gov) return change_meta(conversation, workspace::MetaChange{.archived = archived});
    WEXA_TRY_VOID(permit(gov->second.channel_admin(conversation, my_account()),
                         "only channel or workspace admins may archive this channel"));
    json::Value op = json::Value::object();
    op.set("op", "channel");
    op.set("id", std::string(conversation));
    op.set("created", false);
    op.set("archived", archived);
    if (!log_append) return fail(Error::Refused{"this workspace's log is not available on this device"});
    return log_append(gov->first, op);
}

Status Inner::set_conv_prefs(std::string_view conversation, const json::Value& prefs) {
    json::Value v = prefs;
    if (v.is_object()) {
        for (auto& m : v.as_object()) {
            if (m.key != "mute_until" || !m.value.is_number()) continue;
            const auto& n = m.value.as_number();
            if (n.kind == json::Number::Kind::floating && n.d >= kTwoTo53)
                m.value = json::Value(std::numeric_limits<std::uint64_t>::max());
        }
    }
    auto read = json::from_value<workspace::ConvPrefs>(v);
    if (!read) return fail(Error::Refused{read.error()});
    auto c = conversations.find(std::string(conversation));
    if (c == conversations.end()) return fail(Error::NotFound{});
    workspace::ConvPrefs p = workspace::ConvPrefs::sanitized(std::move(read).value());
    p.updated = std::max(now_ms(), c->second.prefs.updated + 1);
    c->second.prefs = p;
    json::Value data = json::Value::object();
    data.set("conversation", std::string(conversation));
    data.set("prefs", json::to_value(p));
    send_own("conv_prefs", data, conversation);
    return save();
}

std::vector<UiEvent> Inner::expire_messages() {
    const std::uint64_t now = now_ms();
    std::vector<UiEvent> events;
    for (auto& [id, list] : messages) {
        std::vector<std::string> gone;
        auto keep = std::remove_if(list.begin(), list.end(), [&](const Message& m) {
            bool expired = m.expires_ms && *m.expires_ms <= now;
            if (expired) gone.push_back(m.id);
            return expired;
        });
        list.erase(keep, list.end());
        if (!gone.empty()) events.push_back(UiEvent{UiEvent::Expired{id, std::move(gone)}});
    }
    return events;
}

std::vector<Message> Inner::list_messages(std::string_view conversation) {
    (void)expire_messages();
    auto it = messages.find(std::string(conversation));
    if (it == messages.end()) return {};
    std::vector<Message> out = it->second;
    for (auto& m : out) {
        decorate(m);
        if (m.att) m.att->key.clear();
    }
    return out;
}

Status Inner::mark_read(std::string_view conversation) {
    const std::string id(conversation);
    std::vector<std::string> ids;
    if (auto it = messages.find(id); it != messages.end())
        for (auto& m : it->second)
            if (!m.mine && !m.system && !m.read) {
                m.read = true;
                ids.push_back(m.id);
            }
    if (auto c = conversations.find(id); c != conversations.end()) {
        c->second.unread = 0;
        c->second.mentions = 0;
    }
    if (!ids.empty()) {
        if (sends_read(rich.receipts.settings, id)) {
            auto& pending = rich.receipts.pending_read[id];
            for (const auto& m : ids) {
                if (pending.size() >= kMaxPendingRead) break;
                pending.insert(m);
            }
        }
        json::Value list = json::Value::array();
        for (const auto& m : ids) list.as_array().emplace_back(m);
        send_own("read", list, conversation);
        receipts_flush(false);
    }
    return save();
}

Status Client::rename(std::string_view conversation, std::string_view title) const {
    return lock()->rename(conversation, title);
}

Status Client::set_topic(std::string_view conversation, std::string_view topic) const {
    return lock()->set_topic(conversation, topic);
}

Status Client::set_archived(std::string_view conversation, bool archived) const {
    return lock()->set_archived(conversation, archived);
}

Status Client::set_conv_prefs(std::string_view conversation, const json::Value& prefs) const {
    return lock()->set_conv_prefs(conversation, prefs);
}

std::vector<Message> Client::messages(std::string_view conversation) const {
    return lock()->list_messages(conversation);
}

Status Client::mark_read(std::string_view conversation) const {
    return lock()->mark_read(conversation);
}

std::vector<Contact> Client::contacts() const {
    auto g = lock();
    std::vector<Contact> out;
    out.reserve(g->contacts.size());
    for (const auto& [account, c] : g->contacts) out.push_back(c);
    return out;
}

}  // namespace wexa_client
