/*
 * Keeps byte strings under ids, either in a map or as one file per id, and chooses between the two
 * in each operation by whether folder_ is empty. The map is reached under mu_; the file branches
 * of put and write_at rely on the order of system calls instead: content is synced first, then a
 * new name, and only then is success returned. Files::in deletes leftover part files, so it has to
 * run before the first put into a folder.
 */
#include "home/src/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wexa_home {
namespace {

std::string why(const std::filesystem::path& p) {
    return fmt::format("{}: {}", p.string(), std::strerror(errno));
}

// Writes all of `data` at `offset`.
bool write_all(int fd, wexa_base::ByteView data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        // pwrite may take fewer bytes than offered, so each round goes on behind what is done: of
        // 10 bytes at offset 100, a first write of 4 leaves 6 to go at 104. A result of 0 counts
        // as failure, since retrying it could loop for ever.
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Makes a name just created or renamed in the folder durable; fsync on a file does not promise
// that its directory entry reaches the disk.
bool sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

wexa_base::Result<Files> Files::in(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return wexa_base::fail(fmt::format("{}: {}", folder.string(), ec.message()));
    // A write the home died in the middle of was never answered.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".part") std::filesystem::remove(e.path(), ec);
    Files f;
    f.folder_ = folder;
    return f;
}

wexa_base::Result<void> Files::put(const std::string& id, wexa_base::ByteView data) {
    if (folder_.empty()) {
        std::lock_guard l(mu_);
        memory_[id] = wexa_base::Bytes(data.begin(), data.end());
        return {};
    }
    const auto part = path(id + ".part");
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return wexa_base::fail(why(part));
    const bool ok = write_all(fd, data, 0) && ::fsync(fd) == 0;
    ::close(fd);
    // The content is synced before the rename, so that the final name does not come to stand for
    // half-written bytes after a power cut; the folder is synced last to keep the rename itself.
    if (!ok || ::rename(part.c_str(), path(id).c_str()) != 0 || !sync_folder(folder_)) {
        auto err = why(part);
        ::unlink(part.c_str());
        return wexa_base::fail(err);
    }
    return {};
}

wexa_base::Result<void> Files::write_at(const std::string& id, std::uint64_t offset,
                                        wexa_base::ByteView data) {
    if (folder_.empty()) {
        std::lock_guard l(mu_);
        auto& bytes = memory_[id];
        // Cuts a longer string at the offset and fills a shorter or new one up to it with zeros,
        // as ftruncate does for a file.
        bytes.resize(offset);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return {};
    }
    const auto p = path(id);
    // Asked before open, because O_CREAT would make the file exist; only a new name needs the
    // folder synced as well.
    const bool fresh = !std::filesystem::exists(p);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return wexa_base::fail(why(p));
    const bool ok = ::ftruncate(fd, static_cast<off_t>(offset)) == 0 && write_all(fd, data, offset) &&
                    ::fsync(fd) == 0 && (!fresh || sync_folder(folder_));
    // Taken before close, which may overwrite errno.
    auto err = ok ? std::string() : why(p);
    ::close(fd);
    if (!ok) return wexa_base::fail(err);
    return {};
}

std::optional<wexa_base::Bytes> Files::get(const std::string& id) const {
    if (folder_.empty()) {
        std::lock_guard l(mu_);
        auto it = memory_.find(id);
        if (it == memory_.end()) return std::nullopt;
        return it->second;
    }
    const auto p = path(id);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    wexa_base::Bytes out;
    std::uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

void Files::truncate(const std::string& id, std::uint64_t size) {
    if (folder_.empty()) {
        std::lock_guard l(mu_);
        if (auto it = memory_.find(id); it != memory_.end() && it->second.size() > size)
            it->second.resize(size);
        return;
    }
    std::error_code ec;
    // The size is compared first because resize_file would pad a shorter file with zeros.
    if (std::filesystem::exists(path(id), ec) && std::filesystem::file_size(path(id), ec) > size)
        std::filesystem::resize_file(path(id), size, ec);
}

void Files::keep_only(const std::set<std::string>& ids) {
    std::lock_guard l(mu_);
    if (folder_.empty()) {
        std::erase_if(memory_, [&](const auto& e) { return !ids.contains(e.first); });
        return;
    }
    std::error_code ec;
    // Names are gathered first and removed afterwards, so the folder does not change under the
    // iterator.
    std::vector<std::filesystem::path> stray;
    for (const auto& e : std::filesystem::directory_iterator(folder_, ec))
        if (!ids.contains(e.path().filename().string())) stray.push_back(e.path());
    for (const auto& p : stray) std::filesystem::remove(p, ec);
}

void Files::remove(const std::string& id) {
    if (folder_.empty()) {
        std::lock_guard l(mu_);
        memory_.erase(id);
        return;
    }
    std::error_code ec;
    std::filesystem::remove(path(id), ec);
}

}  // namespace wexa_home
