// The link job step of the existing device: each sync round adds the new device to a few of the
// account's conversations and, once all are done, puts the state bundle as chunks sealed to it.
#include "wexa-client/src/devices/link_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/records/devices/bundle.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/messaging/outbox.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/try_counts.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLink = "wexa_client::link";
// Conversations handled for each job in one step, which spreads a long list over several sync
// rounds.
constexpr std::size_t kPerRound = 5;
// Newest messages taken from each conversation before any shrinking for size.
constexpr std::size_t kBundleMessages = 50;
constexpr std::string_view kKeptMagic = "WEXALK01";
// The size of a file with the most chunks, each as large as allowed: the magic, a two-byte count,
// then a four-byte length and an envelope for each chunk. The reader stops at this limit.
constexpr std::size_t kKeptMax = kKeptMagic.size() + 2 + link::kMaxChunks * (4 + wexa_drop::kMaxEnvelope);

Error kept_error() {
    return Error::Storage{"kept link chunks"};
}

Error io_error(int err) {
    return Error::Storage{std::strerror(err)};
}

// Exactly 64 digits, lower case only. That rules out slashes and dots, so an id that passes can be
// put into a file name without leading to another directory.
bool lower_hex_id(std::string_view id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Beside the state file; none for a link id that could name anything else.
std::optional<fs::path> kept_path(const Inner& in, std::string_view link_id) {
    if (!lower_hex_id(link_id)) return std::nullopt;
    // A state file given as a bare name has an empty parent, so "." stands in for it. This also
    // gives write_kept a real directory to sync.
    fs::path dir = in.vault.path().parent_path();
    return (dir.empty() ? fs::path(".") : dir) / fmt::format("link-{}.chunks", link_id);
}

// Writes a temporary file, syncs it and renames it over the final name, so a crash leaves either
// the former file or the complete new one. A link id that is not valid fails before anything is
// written.
Status write_kept(const Inner& in, std::string_view link_id, const std::vector<wexa_base::Bytes>& chunks) {
    auto path = kept_path(in, link_id);
    if (!path) return fail(kept_error());
    auto& ops = in.vault.ops();
    const fs::path tmp = fs::path(path->string() + ".tmp");
    const wexa_base::Bytes bytes = link::encode_kept(chunks);
    // Readable by the owner only. Truncating clears what an interrupted earlier attempt may have
    // left under the temporary name.
    int fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(io_error(errno));
    auto written = vault::write_all(ops, fd, bytes);
    if (written && ops.fsync(fd) != 0) written = fail(io_error(errno));
    // Closed whether or not the write succeeded, so the descriptor does not leak. The first error
    // is the one reported; a close error counts only when nothing failed before it.
    if (ops.close(fd) != 0 && written) written = fail(io_error(errno));
    if (written && ops.rename(tmp.c_str(), path->c_str()) != 0) written = fail(io_error(errno));
    if (!written) {
        ops.unlink(tmp.c_str());
        return written;
    }
    // The rename itself survives a power loss only once the directory is synced.
    return vault::sync_dir(ops, path->parent_path());
}

// None when there is no readable file.
std::optional<std::vector<wexa_base::Bytes>> read_kept(const Inner& in, std::string_view link_id) {
    auto path = kept_path(in, link_id);
    if (!path) return std::nullopt;
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    wexa_base::Bytes bytes;
    std::uint8_t buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is not a failure and is tried again.
        if (n < 0 && errno == EINTR) continue;
        // The limit is tested before the bytes are added, so an oversized file cannot grow the
        // buffer past kKeptMax. The error test comes first, because a negative count must not
        // reach the cast.
        if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kKeptMax) {
            ok = false;
            break;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    auto chunks = link::decode_kept(bytes);
    // A damaged file is logged and then treated like a missing one; send_bundle decides from the
    // job's sealed mark whether that ends the job.
    if (!chunks) {
        wexa_base::log::warn(kLink, "link: {}: {}", path->filename().string(), chunks.error().to_string());
        return std::nullopt;
    }
    return std::move(chunks).value();
}

// The first floor(n/2) messages of every list of two or more go; with none such, every list goes.
// False when there was nothing left to drop.
bool shrink(link::Bundle& b) {
    // The older half goes, as the newest messages are at the end. Called repeatedly, a list of 50
    // becomes 25, 13, 7, 4, 2 and 1; once no list has two, all messages are cleared, and the call
    // after that returns false.
    bool halved = false;
    for (auto& [id, list] : b.messages) {
        if (list.size() < 2) continue;
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() / 2));
        halved = true;
    }
    if (halved) return true;
    if (b.messages.empty()) return false;
    b.messages.clear();
    return true;
}

// Rounds whose bundle failed for a reason a retry does not mend, by link id.
constexpr std::size_t kMaxFailedRounds = 5;

// Held in a function-local static and not in Inner, so the counts are shared by the whole process
// and are not part of the job record. link_step drops a link's entry when its job ends.
TryCounts& bundle_tries() {
    static TryCounts tries;
    return tries;
}

// True while a Welcome for this device and conversation waits in lost_welcomes, where
// add_own_device puts it when its delivery fails.
bool welcome_kept(const Inner& in, std::string_view conversation, std::string_view device_id) {
    return std::any_of(in.rich.lost_welcomes.begin(), in.rich.lost_welcomes.end(), [&](const auto& w) {
        return w.conversation == conversation && std::find(w.to.begin(), w.to.end(), device_id) != w.to.end();
    });
}

}  // namespace

namespace link {

// Rebuilds the key pair from its two base64 halves, as link_finish does from the pending link. Bad
// base64 is reported as a protocol error, and halves that do not make a key as a crypto error.
Result<wexa_drop::DropKey> drop_key_of(std::string_view secret_b64, std::string_view public_b64) {
    auto secret = wexa_proto::unb64(secret_b64);
    if (!secret) return fail(Error::from_protocol(secret.error()));
    auto pub = wexa_proto::unb64(public_b64);
    if (!pub) return fail(Error::from_protocol(pub.error()));
    auto key = wexa_drop::DropKey::from_parts(*secret, *pub);
    if (!key) return fail(Error::Crypto{key.error().to_string()});
    return std::move(key).value();
}

// Cuts the text into slices and seals each on its own, behind a four-byte header with its index
// and the total. The header lies inside the seal, so the receiver can check the order on opened
// bytes. An empty text gives no chunks.
Result<std::vector<wexa_base::Bytes>> seal_chunks(std::string_view text, wexa_base::ByteView public_key,
                                                  std::uint64_t expires) {
    // Rounded up, so a text one byte longer than kChunkBytes makes two chunks.
    const std::size_t total = (text.size() + kChunkBytes - 1) / kChunkBytes;
    std::vector<wexa_base::Bytes> chunks;
    chunks.reserve(total);
    wexa_base::Bytes message;
    message.reserve(4 + kChunkBytes);
    for (std::size_t i = 0; i < total; ++i) {
        // Two big-endian 16-bit numbers, index then total: chunk 258 of 300 starts with the bytes
        // 1, 2, 1, 44. Both must fit in 16 bits, or the high part would be cut off.
        message.assign({static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i),
                        static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)});
        wexa_base::append(message, text.substr(i * kChunkBytes, kChunkBytes));
        auto envelope = wexa_drop::seal(public_key, message, expires);
        if (!envelope) return fail(Error::Crypto{envelope.error().to_string()});
        chunks.push_back(std::move(envelope).value());
    }
    return chunks;
}

// Layout: the magic, a two-byte count, then each chunk behind its four-byte length, all
// big-endian. decode_kept reads exactly this, so the two must change together. An empty list can
// be encoded but is refused on reading.
wexa_base::Bytes encode_kept(const std::vector<wexa_base::Bytes>& chunks) {
    wexa_base::Bytes out;
    wexa_base::append(out, kKeptMagic);
    out.push_back(static_cast<std::uint8_t>(chunks.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(chunks.size()));
    for (const auto& c : chunks) {
        wexa_base::put_u32be(out, static_cast<std::uint32_t>(c.size()));
        wexa_base::append(out, c);
    }
    return out;
}

// Accepts only a complete file: a wrong magic, a bad count, a length out of range, a cut-off chunk
// or bytes left over fail the whole read, so a partial set of chunks is not returned.
Result<std::vector<wexa_base::Bytes>> decode_kept(wexa_base::ByteView bytes) {
    if (bytes.size() < kKeptMagic.size() + 2 ||
        wexa_base::as_text(bytes.first(kKeptMagic.size())) != kKeptMagic)
        return fail(kept_error());
    std::size_t at = kKeptMagic.size();
    // The size test above covers these two bytes. The count is checked before the loop relies on
    // it.
    const std::size_t count = (std::size_t{bytes[at]} << 8) | bytes[at + 1];
    at += 2;
    if (count == 0 || count > kMaxChunks) return fail(kept_error());
    std::vector<wexa_base::Bytes> out;
    for (std::size_t i = 0; i < count; ++i) {
        // Written as a subtraction because at never passes the end: each advance follows a test
        // that enough bytes remain. The difference therefore cannot wrap below zero.
        if (bytes.size() - at < 4) return fail(kept_error());
        const std::size_t n = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                              (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
        at += 4;
        // The length comes from the file, so it is held against the envelope limit and the bytes
        // left before the copy.
        if (n == 0 || n > wexa_drop::kMaxEnvelope || bytes.size() - at < n) return fail(kept_error());
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    if (at != bytes.size()) return fail(kept_error());
    return out;
}

// Clears both copies, in memory and on disk. The error code is ignored, so a file that does not
// exist is no failure, and an id with no valid path clears memory only.
void forget_chunks(Inner& in, std::string_view link_id) {
    in.link_chunks.erase(std::string(link_id));
    if (auto path = kept_path(in, link_id)) {
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

}  // namespace link

// Claims a package, commits the addition, then sends the Welcome to the new device alone. Success
// means the device is a member and its Welcome was sent, or that it was a member already.
Status Inner::add_own_device(std::string_view conversation, std::string_view device_id) {
    auto gid = group_id_of(conversation);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(auto group, device.conversation(*gid));
    const auto members = group.members();
    // Makes a repeated call harmless: a device already in the group is not added twice, and no key
    // package is claimed for it.
    if (std::find(members.begin(), members.end(), device_id) != members.end()) return {};
    WEXA_TRY(auto package, claim_one(my_account(), device_id));
    // Read before the add, so the commit goes to the devices that were members until now; the new
    // one gets the Welcome.
    auto to = recipients(group);
    WEXA_TRY(auto commit, group.add(device, {std::move(package)}));
    WEXA_TRY_VOID(sequenced_commit(group, conversation, commit, std::move(to)));
    if (commit.welcome) {
        const std::vector<std::string> added{std::string(device_id)};
        auto sent = api.send(added, *commit.welcome);
        if (!sent) {
            // The commit is merged, so the device is a member that could never read the group without
            // this Welcome: it is kept for the retry step, and the job waits for it.
            rich.lost_welcomes.push_back(rich::LostWelcome{std::string(conversation), added,
                                                           wexa_proto::b64(*commit.welcome), now_ms(), 1});
            // Recorded and saved although the call then fails, since the commit stands. The caller
            // tells this failure from others by asking welcome_kept.
            update_members(conversation, group);
            WEXA_TRY_VOID(save());
            return fail(std::move(sent).error());
        }
    }
    update_members(conversation, group);
    return {};
}

// Gets the sealed chunks from memory, else from the file, else by building and sealing a new
// bundle, and then puts them. give_up is set only for failures that another round cannot mend;
// after other errors the caller may try again with the same job.
Status Inner::send_bundle(link::Job& job, bool* give_up) {
    const auto end_for_good = [give_up](Error e) {
        if (give_up) *give_up = true;
        return fail(std::move(e));
    };
    // Memory first, then the file, which lets a job go on with the same chunks after a restart.
    auto kept = link_chunks.find(job.link_id);
    if (kept == link_chunks.end()) {
        if (auto from_file = read_kept(*this, job.link_id))
            kept = link_chunks.emplace(job.link_id, std::move(*from_file)).first;
    }
    if (kept == link_chunks.end()) {
        // Some chunks may be at the server already; a new bundle would cut different slices.
        if (job.sealed)
            return end_for_good(Error::Storage{"the sealed bundle was lost; link the device again"});
        // Checked before the bundle is built: no chunk could ever be sealed to another key.
        auto pub = wexa_proto::unb64(job.b_public);
        if (!pub || pub->size() != wexa_drop::kPublicKeySize)
            return end_for_good(Error::Protocol{
                fmt::format("the new device's key is not a {}-byte drop key", wexa_drop::kPublicKeySize)});
        link::Bundle b = bundle(kBundleMessages);
        std::string text = wexa_base::json::write(b);
        // The limit applies to the written JSON, so the text is made anew after each cut. The loop
        // ends when the text fits or when shrink has no messages left to drop.
        while (text.size() > link::kMaxBundleBytes) {
            if (!shrink(b))
                return end_for_good(Error::Protocol{
                    fmt::format("link bundle of {} bytes without messages is too large", text.size())});
            text = wexa_base::json::write(b);
        }
        WEXA_TRY(auto chunks, link::seal_chunks(text, *pub, wexa_proto::now() + link::kChunkLife));
        // The file is written before the job is marked as sealed, so a sealed mark implies that
        // the chunks had reached the disk.
        WEXA_TRY_VOID(write_kept(*this, job.link_id, chunks));
        kept = link_chunks.emplace(job.link_id, std::move(chunks)).first;
    }
    // Saved before the first put: from here a lost copy ends the job instead of a new bundle.
    if (!job.sealed) {
        job.sealed = true;
        WEXA_TRY_VOID(save());
    }
    const auto& chunks = kept->second;
    // Each attempt starts again at chunk 0 and passes over those already at the server. The first
    // other error stops the round, and the chunks stay kept for the next.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        auto put = net::drop_put(api.base(), link::chunk_id(job.link_id, i), chunks[i], link::kChunkLife);
        // Already there from an earlier attempt: the same bytes.
        if (!put && !put.error().is<Error::Conflict>()) return put;
    }
    return {};
}

// Runs one round for every job: add the device to a few conversations, report progress, and put
// the bundle once the list is empty. Ended jobs are taken out after the loop, and then the state
// is saved once more.
std::vector<UiEvent> Inner::link_step() {
    if (link.jobs.empty()) return {};
    std::vector<UiEvent> events;
    // Indexes of ended jobs. Removing them inside the loop would shift the indexes of the jobs
    // after them.
    std::set<std::size_t> finished;
    bool moved = false;
    for (std::size_t j = 0; j < link.jobs.size(); ++j) {
        // By index: the steps below save, and a save must see every job in place.
        const std::string device_id = link.jobs[j].device;
        const std::size_t before = link.jobs[j].todo.size();
        // A conversation leaves the list only when it is dealt with, so a break leaves it at the
        // front for the next round. With 12 to do and no failures, three rounds take 5, 5 and 2,
        // and the bundle is tried in the third.
        for (std::size_t n = 0; n < kPerRound && !link.jobs[j].todo.empty(); ++n) {
            const std::string conversation = link.jobs[j].todo.front();
            // Held first until its Welcome is delivered, so the bundle waits for every one.
            if (welcome_kept(*this, conversation, device_id)) break;
            auto added = add_own_device(conversation, device_id);
            auto& job = link.jobs[j];
            if (!added) {
                const Error& e = added.error();
                // A passing failure or a waiting Welcome stops this job's round and keeps the
                // conversation. Any other failure is noted in given_up and the conversation is
                // dropped, so that one which cannot be joined does not hold up the rest.
                if (welcome_kept(*this, conversation, device_id) || outbox::transient(e)) break;
                wexa_base::log::warn(kLink, "link: adding {} to {}: {}", device_id, conversation,
                                     e.to_string());
                job.given_up.push_back(link::GivenUp{conversation, e.to_string()});
            }
            job.todo.erase(job.todo.begin());
        }
        auto& job = link.jobs[j];
        const std::uint64_t left = job.todo.size();
        moved |= left < before;
        // Done so far out of the total: 12 with 7 left gives 5. The comparison keeps the unsigned
        // subtraction from wrapping if the list were ever longer than the total.
        events.push_back(
            UiEvent{UiEvent::LinkProgress{device_id, job.total > left ? job.total - left : 0, job.total}});
        bool ended = false;
        // Also tried in later rounds, since a job whose list is empty but whose bundle failed
        // stays in place.
        if (job.todo.empty() && !job.bundle_sent) {
            bool give_up = false;
            if (auto sent = send_bundle(job, &give_up); sent) {
                link.jobs[j].bundle_sent = true;
                events.push_back(UiEvent{UiEvent::LinkDone{device_id}});
            } else {
                const std::string why = sent.error().to_string();
                wexa_base::log::warn(kLink, "link: bundle for {}: {}", device_id, why);
                // A failure a retry does not mend (a refused put, a bundle that cannot be written) ends
                // the job after a few rounds instead of building it again every round.
                if (!give_up && !outbox::transient(sent.error()) &&
                    bundle_tries().failed(link.jobs[j].link_id) >= kMaxFailedRounds)
                    give_up = true;
                // The alert names no conversation, because the link as a whole has failed.
                if (give_up) {
                    ended = true;
                    events.push_back(
                        UiEvent{UiEvent::Alert{std::nullopt, std::nullopt,
                                               fmt::format("{} could not be linked: {}", device_id, why)}});
                }
            }
        }
        // Conversations given up along the way are reported only now, when the job ends either
        // way, so each one is announced once.
        if (link.jobs[j].bundle_sent || ended) {
            for (const auto& g : link.jobs[j].given_up)
                events.push_back(UiEvent{UiEvent::Alert{
                    g.conversation, std::nullopt,
                    fmt::format("{} was not added to this conversation: {}", device_id, g.error)}});
            // The chunks were kept for repeating the puts, which no longer happens once the bundle
            // is sent or the job has ended.
            link::forget_chunks(*this, link.jobs[j].link_id);
            bundle_tries().forget(link.jobs[j].link_id);
            finished.insert(j);
        }
    }
    // The jobs that go on are moved over in their former order.
    std::vector<link::Job> keep;
    for (std::size_t j = 0; j < link.jobs.size(); ++j)
        if (!finished.count(j)) keep.push_back(std::move(link.jobs[j]));
    link.jobs = std::move(keep);
    // A failed save is logged and not returned, so the caller still gets the events of this round.
    if (auto s = save(); !s) wexa_base::log::warn(kLink, "link: save: {}", s.error().to_string());
    // A job that moved and has more to do goes on with the next round at once, not after its poll.
    if (moved && !link.jobs.empty()) net::PollWake::ring(api.device_id(), now_ms());
    return events;
}

}  // namespace wexa_client
