// Saved messages: private copies that outlive their source, synced to this account's other devices.
#include <algorithm>
#include <filesystem>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/decorations/blob_refs.hpp"
#include "wexa-client/src/records/attachments/attachments.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace {

constexpr std::size_t kMaxSavedRead = 4'194'304;

}  // namespace

Result<rich::SavedItem> Inner::save_message(std::string_view conversation, std::string_view id) {
    const Message* m = find_message(conversation, id);
    if (!m) return fail(Error::NotFound{});
    if (m->system) return fail(Error::Refused{"system lines cannot be saved"});
    rich::SavedItem item;
    item.conversation = std::string(conversation);
    if (auto c = conversations.find(item.conversation); c != conversations.end())
        item.title = c->second.title;
    item.saved_at = now_ms();
    item.message = *m;
    item.message.ttl.reset();
    item.message.expires_ms.reset();
    rich.saved[item.message.id] = item;
    return item;
}

bool Inner::unsave(std::string_view id) {
    auto it = rich.saved.find(std::string(id));
    if (it == rich.saved.end()) return false;
    std::optional<std::string> blob;
    if (it->second.message.att) blob = it->second.message.att->id;
    rich.saved.erase(it);
    if (blob && !rich::blob_in_use(*this, *blob)) rich::drop_cached_blob(*this, *blob);
    return true;
}

Status Client::save_message(std::string_view conversation, std::string_view id,
                            const net::Progress& progress) const {
    bool has_att = false;
    {
        Guard inner = lock();
        const Message* m = inner->find_message(conversation, id);
        if (!m) return fail(Error::NotFound{});
        has_att = m->att.has_value();
    }
    // The copy must keep its bytes after the source goes: the attachment is cached first, without the
    // lock. Recorded under the lock, the item keeps its file from the cache's clean-up, which looks at
    // the saved items under the lock before each removal; one removed in between is fetched again.
    if (has_att) WEXA_TRY_VOID(fetch_attachment(conversation, id, progress));
    bool refetch = false;
    {
        Guard inner = lock();
        WEXA_TRY(rich::SavedItem item, inner->save_message(conversation, id));
        if (const auto& att = item.message.att; att && attachments::valid_blob_id(att->id)) {
            std::error_code ec;
            refetch = !std::filesystem::exists(inner->att_dir() / att->id, ec);
        }
        auto data = json::to_value(item);
        inner->send_own("saved_add", data, conversation);
        WEXA_TRY_VOID(inner->save());
    }
    if (refetch) return fetch_attachment("", id, progress);
    return {};
}

Status Client::unsave_message(std::string_view id) const {
    Guard inner = lock();
    if (!inner->unsave(id)) return {};
    inner->send_own("saved_del", json::Value(std::string(id)));
    return inner->save();
}

std::vector<rich::SavedItem> Client::saved_messages() const {
    std::vector<rich::SavedItem> out;
    {
        Guard inner = lock();
        for (const auto& [id, item] : inner->rich.saved) out.push_back(item);
    }
    std::stable_sort(out.begin(), out.end(), [](const rich::SavedItem& a, const rich::SavedItem& b) {
        return a.saved_at > b.saved_at;
    });
    for (auto& item : out)
        if (item.message.att) item.message.att->key.clear();
    return out;
}

Result<wexa_base::Bytes> Client::read_saved_attachment(std::string_view id, std::uint64_t offset,
                                                       std::size_t len) const {
    len = std::min(len, kMaxSavedRead);
    std::filesystem::path file;
    attachments::Attachment att;
    {
        Guard inner = lock();
        auto it = inner->rich.saved.find(std::string(id));
        if (it == inner->rich.saved.end() || !it->second.message.att) return fail(Error::NotFound{});
        att = *it->second.message.att;
        if (!attachments::valid_blob_id(att.id)) return fail(Error::NotFound{});
        file = inner->att_dir() / att.id;
    }
    std::error_code ec;
    (void)std::filesystem::file_size(file, ec);
    // Saved on another own device, or dropped from the cache: downloaded from the saved record.
    if (ec) WEXA_TRY_VOID(fetch_attachment("", id, net::Progress{}));
    WEXA_TRY(auto d, attachments::Decryptor::open(file, att));
    return d.read_at(offset, len);
}

}  // namespace wexa_client
