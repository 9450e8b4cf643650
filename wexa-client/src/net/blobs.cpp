// The blob store: creation, chunked puts, status, completion and deletion, signed; windows of a
// blob, unsigned.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/net/signed.hpp"

namespace wexa_client::net {

namespace {

// Escaping keeps an id containing "/" or "?" inside one segment, so the callers can append
// "/status" or "?offset=" to the result.
std::string blob_path(std::string_view id) {
    return "/v1/blobs/" + path_segment(id);
}

// A non-negative integer member of a JSON answer.
std::optional<std::uint64_t> count_of(const wexa_base::json::Value& answer, std::string_view key) {
    // find is called only on an object; any other answer ends up the same as a missing member.
    const auto* v = answer.is_object() ? answer.find(key) : nullptr;
    std::uint64_t n = 0;
    if (!v || !wexa_base::json::Codec<std::uint64_t>::read(*v, n)) return std::nullopt;
    return n;
}

// Reads errno, so it must be called straight after the failed system call, before anything else
// can overwrite it.
Error os_error() {
    return Error::Storage{std::error_code(errno, std::generic_category()).message()};
}

// Owns a descriptor and closes it on every way out of upload_blob. A negative one is allowed and
// never closed, so the result of open can be wrapped before it is checked. Copying is disabled
// because two owners would close the same descriptor twice.
class File {
  public:
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Fills the whole span or fails. pread may return less than asked: if 100 bytes are wanted at 500
// and 60 arrive, the next round asks for 40 at 560. The position is passed explicitly, so the
// chunk loop can go back to an earlier offset without seeking.
Status read_exact(int fd, std::span<std::uint8_t> out, std::uint64_t at) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
        if (n < 0) {
            // A signal interrupted the call before anything was read; the same range is asked for
            // again.
            if (errno == EINTR) continue;
            return fail(os_error());
        }
        if (n == 0) return fail(Error::Storage{"the file ends before the upload's size"});
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Result<Created> Api::blob_create(std::uint64_t size, std::optional<std::uint64_t> ttl) const {
    wexa_base::json::Value body = wexa_base::json::Value::object();
    body.set("size", size);
    // The member is sent in both cases; without a ttl it holds a default-constructed JSON value.
    if (ttl)
        body.set("ttl", *ttl);
    else
        body.set("ttl", wexa_base::json::Value());
    return call<Created>("POST", "/v1/blobs", enc(body));
}

Result<std::uint64_t> Api::blob_put(std::string_view blob_id, std::uint64_t offset,
                                    wexa_base::ByteView chunk) const {
    // Calls signed_request directly because a chunk is raw bytes, not JSON. The offset is part of
    // the path and so is signed with it.
    WEXA_TRY(Response r, signed_request(*this, "PUT", fmt::format("{}?offset={}", blob_path(blob_id), offset),
                                        chunk, "application/octet-stream", kJsonAnswerLimit));
    // Checked before decode so that upload_blob can recognise a conflict and ask the server where
    // to continue.
    if (r.status == 409) return fail(Error::Conflict{});
    WEXA_TRY(auto answer, decode<wexa_base::json::Value>(r));
    auto received = count_of(answer, "received");
    if (!received) return fail(Error::Protocol{"blob put"});
    return *received;
}

Result<std::uint64_t> Api::blob_status(std::string_view blob_id) const {
    WEXA_TRY(auto answer, call<wexa_base::json::Value>("GET", blob_path(blob_id) + "/status"));
    auto received = count_of(answer, "received");
    if (!received) return fail(Error::Protocol{"blob status"});
    return *received;
}

Result<std::uint64_t> Api::blob_complete(std::string_view blob_id, std::string_view digest) const {
    wexa_base::json::Value body = wexa_base::json::Value::object();
    body.set("sha256", std::string(digest));
    WEXA_TRY(auto answer, call<wexa_base::json::Value>("POST", blob_path(blob_id) + "/complete", enc(body)));
    auto expires = count_of(answer, "expires");
    if (!expires) return fail(Error::Protocol{"blob complete"});
    return *expires;
}

Status Api::blob_delete(std::string_view blob_id) const {
    WEXA_TRY(Response r, request("DELETE", blob_path(blob_id)));
    if (r.status >= 200 && r.status <= 299) return {};
    return fail(status_error(r));
}

// Creates the blob, sends the file in chunks from wherever the server's count stands, then
// completes it with the digest. The file must hold at least `size` bytes and stay unchanged
// meanwhile, as a chunk may be read from it again.
Result<std::pair<std::string, std::uint64_t>> Api::upload_blob(const std::filesystem::path& path,
                                                               std::string_view digest,
                                                               const Progress& progress, std::uint64_t size,
                                                               std::optional<std::uint64_t> ttl,
                                                               const attachments::Sleeper& sleep) const {
    using attachments::with_retries;
    WEXA_TRY(Created created, with_retries([&] { return blob_create(size, ttl); }, sleep));
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) return fail(os_error());
    // The server proposes the chunk size; the clamp bounds both the buffer and the step whatever
    // it answers.
    const std::uint64_t chunk = std::clamp(created.chunk, kMinBlobChunk, kMaxBlobChunk);
    wexa_base::Bytes buf(static_cast<std::size_t>(chunk));

    std::uint64_t offset = 0;
    // The server decides where the next chunk starts; one that keeps the count from moving past the
    // furthest point it reached would loop for ever.
    std::uint64_t furthest = 0;
    int stalled = 0;
    // A size of zero skips the loop and goes straight to completion.
    while (offset < size) {
        // The loop condition keeps the subtraction from wrapping. With size 10 and chunk 4, and
        // each chunk fully accepted, the pieces are 4, 4 and 2 bytes.
        const auto n = static_cast<std::size_t>(std::min(size - offset, chunk));
        std::span<std::uint8_t> piece(buf.data(), n);
        WEXA_TRY_VOID(read_exact(file.fd(), piece, offset));
        auto put = with_retries([&] { return blob_put(created.id, offset, piece); }, sleep);
        if (put) {
            // Takes the server's count, not offset + n, so a partly accepted chunk continues right
            // after the bytes that were kept.
            offset = *put;
        } else if (put.error().is<Error::Conflict>()) {
            // On a conflict the chunk is not simply resent; the server's own count becomes the
            // next offset, which may lie before or after the current one.
            WEXA_TRY(offset, blob_status(created.id));
        } else {
            return fail(put.error());
        }
        if (progress) progress(offset, size);
        // Only passing the furthest point counts as progress. If that is 8 and the server then
        // reports 4 and 8, both steps count as stalled; 12 resets the counter.
        if (offset > furthest) {
            furthest = offset;
            stalled = 0;
        } else if (++stalled >= kStalledSteps) {
            return fail(Error::Conflict{});
        }
    }
    WEXA_TRY(std::uint64_t expires, with_retries([&] { return blob_complete(created.id, digest); }, sleep));
    return std::pair{std::move(created.id), expires};
}

// Fetches one window of at most kBlobWindow bytes; `ct` is the blob's full length. The offset must
// be below it, or the unsigned subtractions here would wrap.
Result<wexa_base::Bytes> blob_get(const Http& client, std::string_view base, std::string_view blob_id,
                                  std::uint64_t offset, std::uint64_t ct) {
    Request req;
    req.method = "GET";
    req.url = std::string(base) + blob_path(blob_id);
    // Both ends of an HTTP byte range are inclusive, hence the two "- 1". Were the window 100, a
    // blob of 250 read at 200 would ask for bytes 200-249.
    const std::uint64_t last = std::min(offset + (kBlobWindow - 1), ct - 1);
    // Unsigned: the content is encrypted, and nothing tells the server who reads it.
    req.headers = {{"range", fmt::format("bytes={}-{}", offset, last)}};
    // More than the blob still lacks is refused unread, whatever the server meant to send.
    req.body_limit = static_cast<std::size_t>(ct - offset);
    auto r = client->send(std::move(req));
    if (!r) return fail(net(r.error()));
    if (r->status == 404) return fail(Error::NotFound{});
    if (r->status < 200 || r->status > 299) return fail(status_error(*r));
    if (r->too_large) return fail(Error::Protocol{std::string(kAnswerTooLarge)});
    // A window that broke off is an error, so the caller never mistakes its first part for the
    // full one.
    if (r->body_error) return fail(Error::Network{*r->body_error});
    return std::move(r->body);
}

}  // namespace wexa_client::net
