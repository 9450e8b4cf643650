/*
 * Extracts an AppImage from a package held in memory and swaps it in for the installed file. The
 * package's leading bytes decide the path: ELF data goes straight to replacement, while gzip data
 * is inflated under a size limit and searched as a tar archive. Replacement writes a temporary
 * file in the target's own directory and renames it last, so a failure before the rename leaves
 * the installed file as it was. Failures come back as text, and the temporary file is unlinked on
 * each error path after its creation.
 */
#include "wexa-client/src/updates/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace wexa_client::updates {
namespace {

constexpr std::string_view kNotFound = "binary for the current target not found in the archive";
constexpr std::string_view kBadFormat = "invalid updater binary format";

bool is_elf(wexa_base::ByteView b) {
    return b.size() >= 4 && b[0] == 0x7f && b[1] == 'E' && b[2] == 'L' && b[3] == 'F';
}

bool is_gzip(wexa_base::ByteView b) {
    return b.size() >= 2 && b[0] == 0x1f && b[1] == 0x8b;
}

// Output grows in steps of at most 1 MiB, so memory follows what the stream really yields and not
// a size it claims. Adding 16 to the window bits makes zlib expect a gzip header and trailer.
wexa_base::Result<wexa_base::Bytes, std::string> gunzip(wexa_base::ByteView in, std::size_t limit) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return wexa_base::fail(std::string(kBadFormat));
    wexa_base::Bytes out;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // Reaching the limit before the stream has ended is a refusal, so a small archive cannot
        // expand without bound.
        if (out.size() >= limit) {
            inflateEnd(&z);
            return wexa_base::fail(std::string("the update archive unpacks to more than its limit"));
        }
        const std::size_t at = out.size();
        out.resize(std::min(limit, at + (std::size_t{1} << 20)));
        z.next_out = out.data() + at;
        z.avail_out = static_cast<uInt>(out.size() - at);
        rc = inflate(&z, Z_NO_FLUSH);
        // Trimming the unfilled tail keeps out.size() equal to the bytes produced, which the next
        // round uses as its write offset.
        out.resize(out.size() - z.avail_out);
        // Truncated input ends here too: with no input left, inflate reports Z_BUF_ERROR, so the
        // loop cannot spin.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            return wexa_base::fail(std::string(kBadFormat));
        }
    }
    inflateEnd(&z);
    return out;
}

// Leading spaces are skipped and a NUL or space ends the number: "00000001750" gives 1000. A blank
// field gives 0. ok is cleared on a bad digit or when the next shift would lose high bits, and it
// is not set to true here, so the caller must initialise it.
std::size_t octal(const std::uint8_t* p, std::size_t n, bool& ok) {
    std::size_t v = 0;
    std::size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    for (; i < n && p[i] != 0 && p[i] != ' '; ++i) {
        if (p[i] < '0' || p[i] > '7' || v > (SIZE_MAX >> 3)) {
            ok = false;
            return 0;
        }
        v = (v << 3) | (p[i] - '0');
    }
    return v;
}

// A tar text field that fills its whole width has no NUL; find then returns npos and substr keeps
// all n bytes.
std::string_view field(const std::uint8_t* p, std::size_t n) {
    std::string_view s(reinterpret_cast<const char*>(p), n);
    return s.substr(0, s.find('\0'));
}

// The content of the one regular entry whose name ends in ".AppImage".
wexa_base::Result<wexa_base::Bytes, std::string> from_tar(wexa_base::ByteView tar) {
    std::size_t at = 0;
    while (at + 512 <= tar.size()) {
        const std::uint8_t* h = tar.data() + at;
        if (std::all_of(h, h + 512, [](std::uint8_t c) { return c == 0; })) break;
        bool ok = true;
        std::size_t size = octal(h + 124, 12, ok);
        // The loop condition guarantees a full header at this offset, so the subtraction cannot
        // wrap. The check also keeps the copy below inside the archive.
        if (!ok || size > tar.size() - at - 512) return wexa_base::fail(std::string(kBadFormat));
        std::string name(field(h, 100));
        // Only a NUL-ended magic matches. GNU tar puts a space after "ustar", and its headers use
        // the prefix area differently, so no prefix is joined for them.
        if (field(h + 257, 6) == "ustar")
            name = std::string(field(h + 345, 155)) + (field(h + 345, 155).empty() ? "" : "/") + name;
        const char type = static_cast<char>(h[156]);
        std::string_view base(name);
        base = base.substr(base.rfind('/') == std::string_view::npos ? 0 : base.rfind('/') + 1);
        // Type '0' and the older NUL both mark a regular file. The suffix is 9 characters long, so
        // a file named just ".AppImage" does not match. The first match wins.
        if ((type == '0' || type == '\0') && base.size() > 9 && base.ends_with(".AppImage"))
            return wexa_base::Bytes(h + 512, h + 512 + size);
        // Content is padded to whole 512-byte blocks: a size of 1000 takes 1024 bytes, so the next
        // header is 1536 bytes on.
        at += 512 + (size + 511) / 512 * 512;
    }
    return wexa_base::fail(std::string(kNotFound));
}

std::string sys_error(int e) {
    return std::strerror(e);
}

}  // namespace

wexa_base::Result<wexa_base::Bytes, std::string> appimage_of(wexa_base::ByteView package, std::size_t limit) {
    if (is_elf(package)) return wexa_base::Bytes(package.begin(), package.end());
    if (!is_gzip(package)) return wexa_base::fail(std::string(kBadFormat));
    WEXA_TRY(auto tar, gunzip(package, limit));
    return from_tar(tar);
}

wexa_base::Status replace_appimage(const std::filesystem::path& appimage, wexa_base::ByteView binary) {
    struct stat old {};
    if (::stat(appimage.c_str(), &old) != 0) return wexa_base::fail(sys_error(errno));
    const auto dir = appimage.parent_path().empty() ? std::filesystem::path(".") : appimage.parent_path();
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // mkostemp fills in the X's in place, so tmpl then holds the real name.
    std::string tmpl = (dir / ("." + appimage.filename().string() + ".new-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return wexa_base::fail(std::string("failed to create temporary directory"));
    // The reason is built as the argument, before close and unlink can change errno.
    auto drop = [&](std::string why) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return wexa_base::fail(std::move(why));
    };
    struct stat made {};
    if (::fstat(fd, &made) != 0) return drop(sys_error(errno));
    // The AppImage may itself be a mount (a bind of one file): a rename could not replace it.
    if (made.st_dev != old.st_dev) return drop("temp directory is not on the same mount point as the app");
    for (std::size_t off = 0; off < binary.size();) {
        auto n = ::write(fd, binary.data() + off, binary.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return drop(sys_error(errno));
        off += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file with mode 0600, so the old permissions are carried over with
    // execute added: 0644 becomes 0755.
    if (::fchmod(fd, (old.st_mode & 07777) | 0111) != 0) return drop(sys_error(errno));
    // The data must reach the disk before the rename, or a crash could leave the installed name
    // pointing at incomplete content.
    if (::fsync(fd) != 0) return drop(sys_error(errno));
    // drop() is not used here, since it would close the descriptor a second time.
    if (::close(fd) != 0) {
        ::unlink(tmpl.c_str());
        return wexa_base::fail(sys_error(errno));
    }
    if (::rename(tmpl.c_str(), appimage.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return wexa_base::fail(e == EXDEV
                                   ? std::string("temp directory is not on the same mount point as the app")
                                   : sys_error(e));
    }
    // Syncing the directory makes the rename itself durable. Its outcome is ignored because the
    // new file is already in place.
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return {};
}

wexa_base::Status install_package(const std::filesystem::path& appimage, wexa_base::Bytes package,
                                  std::size_t limit) {
    if (appimage.empty()) return wexa_base::fail(std::string("this copy is not an AppImage"));
    if (is_elf(package)) return replace_appimage(appimage, package);
    auto binary = appimage_of(package, limit);
    // Swapping with an empty buffer releases the package's memory before the write; clear() would
    // keep the capacity.
    wexa_base::Bytes().swap(package);
    if (!binary) return wexa_base::fail(std::move(binary).error());
    return replace_appimage(appimage, *binary);
}

}  // namespace wexa_client::updates
