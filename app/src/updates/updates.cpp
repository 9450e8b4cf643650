/*
 * Takes an update from the feed check to the installed package. Machine decides which phase may
 * follow which and does no locking itself; Updates changes it under one mutex and sends the new
 * status as an event once the mutex is released. A check passes through begin_check and announce
 * and, for self-updating copies, through the download to mark_ready, which leaves a pending
 * package for install to take. Copies of Updates share one state, so the periodic task and direct
 * callers see the same phase.
 */
#include "app/src/updates/updates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/updates/install.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_app_lib::updates {

namespace wu = wexa_client::updates;
using Tag = Phase::Tag;

// These names are the `state` values in the status JSON, so renaming one changes what its readers
// see. The last return covers a value outside the enum.
std::string_view tag_name(Tag tag) {
    switch (tag) {
        case Tag::Disabled:
            return "disabled";
        case Tag::Idle:
            return "idle";
        case Tag::Checking:
            return "checking";
        case Tag::UpToDate:
            return "up_to_date";
        case Tag::Available:
            return "available";
        case Tag::Downloading:
            return "downloading";
        case Tag::Ready:
            return "ready";
        case Tag::Installing:
            return "installing";
        case Tag::Failed:
            return "failed";
    }
    return "idle";
}

namespace {

std::string_view kind_name(InstallKind k) {
    switch (k) {
        case InstallKind::SelfUpdate:
            return "self_update";
        case InstallKind::Manual:
            return "manual";
        case InstallKind::Sideload:
            return "sideload";
        case InstallKind::Source:
            return "source";
    }
    return "manual";
}

// Builds each phase from scratch, so no version, notes or reason survives from the one before.
// fail and disable set the reason afterwards.
Phase phase_of(Tag tag, std::string version = {}, std::optional<std::string> notes = std::nullopt) {
    Phase p;
    p.tag = tag;
    p.version = std::move(version);
    p.notes = std::move(notes);
    return p;
}

// The first `n` characters (not bytes) of a text.
std::string first_chars(std::string_view s, std::size_t n) {
    // `i` counts bytes and `count` characters, so the cut falls between characters: for "éa" and n
    // = 1, `i` stops at 2 and both bytes of "é" are kept.
    std::size_t i = 0;
    // A stray byte counts as one character: the decoder has already stepped past it.
    for (std::size_t count = 0; i < s.size() && count < n; ++count) (void)wexa_proto::utf8::next(s, i);
    return std::string(s.substr(0, i));
}

// False for an empty text or one of white space alone, which lets check_desktop drop blank release
// notes. A byte that does not decode counts as visible.
bool has_visible(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = wexa_proto::utf8::next(s, i);
        if (!c) return true;
        if (!wexa_proto::utf8::is_white_space(*c)) return true;
    }
    return false;
}

}  // namespace

// ---- the machine

bool Machine::begin_check() {
    // Refused while Checking or Downloading, so a second caller cannot start a parallel check, and
    // while Disabled. A refusal leaves the phase and the hint as they were.
    bool may = false;
    switch (phase.tag) {
        case Tag::Idle:
        case Tag::UpToDate:
        case Tag::Available:
        case Tag::Failed:
            may = true;
            break;
        // The fresh Checking phase would forget the version of a package that is ready or being
        // installed, so only Sideload may check again from here.
        case Tag::Ready:
        case Tag::Installing:
            may = kind == InstallKind::Sideload;
            break;
        default:
            break;
    }
    if (!may) return false;
    phase = phase_of(Tag::Checking);
    hint.reset();
    return true;
}

void Machine::mark_up_to_date(std::int64_t now) {
    checked_at = now;
    phase = phase_of(Tag::UpToDate);
}

// The result tells check_desktop whether to go on with the download. Only SelfUpdate does; its
// Downloading phase carries no notes, and mark_ready brings them back with the package. The other
// kinds stop at Available.
bool Machine::announce(std::string version, std::optional<std::string> notes, std::int64_t now) {
    checked_at = now;
    if (kind == InstallKind::SelfUpdate) {
        phase = phase_of(Tag::Downloading, std::move(version));
        return true;
    }
    phase = phase_of(Tag::Available, std::move(version), std::move(notes));
    return false;
}

// Clears `later`, since a postponement applied to an earlier package and not to this one.
void Machine::mark_ready(std::string version, std::optional<std::string> notes) {
    phase = phase_of(Tag::Ready, std::move(version), std::move(notes));
    later = false;
}

// Serves failed checks and failed installs alike. checked_at moves here too, so it does not stand
// for the last success.
void Machine::fail(std::string reason, std::int64_t now) {
    checked_at = now;
    phase = phase_of(Tag::Failed);
    phase.reason = std::move(reason);
}

// Hands out the version to install, or nothing when there is none to begin. Moving to Installing
// in the same step makes a second call come back empty for kinds other than Sideload, so two
// callers cannot both take one package.
std::optional<std::string> Machine::begin_install() {
    if (phase.tag == Tag::Ready) {
        auto v = phase.version;
        phase = phase_of(Tag::Installing, v);
        return v;
    }
    if (phase.tag == Tag::Installing && kind == InstallKind::Sideload) return phase.version;
    return std::nullopt;
}

// ---- the status

UpdateStatus UpdateStatus::of(const Machine& m) {
    UpdateStatus s;
    const Tag t = m.phase.tag;
    s.state = std::string(tag_name(t));
    s.current_version = m.current_version;
    // A field is filled only in the phases that give it a meaning: Failed shows a reason but no
    // version, Downloading a version but no notes.
    if (t == Tag::Available || t == Tag::Downloading || t == Tag::Ready || t == Tag::Installing)
        s.version = m.phase.version;
    if (t == Tag::Available || t == Tag::Ready) s.notes = m.phase.notes;
    if (t == Tag::Disabled || t == Tag::Failed) s.reason = m.phase.reason;
    s.hint = m.hint;
    s.checked_at = m.checked_at;
    s.later = m.later;
    s.kind = std::string(kind_name(m.kind));
    s.channel = m.channel;
    return s;
}

std::string UpdateStatus::json() const {
    return wexa_base::json::write(*this);
}

// `{:?}` quotes and escapes the strings, so a line break in the notes cannot split the log line.
// An optional prints as `Some("1.2.0")` or `None`.
std::string UpdateStatus::debug() const {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? fmt::format("Some({:?})", *v) : std::string("None");
    };
    return fmt::format(
        "UpdateStatus {{ state: {:?}, current_version: {:?}, version: {}, notes: {}, reason: {}, hint: {}, "
        "checked_at: {}, later: {}, kind: {:?}, channel: {:?} }}",
        state, current_version, opt(version), opt(notes), opt(reason), opt(hint),
        checked_at ? fmt::format("Some({})", *checked_at) : std::string("None"), later, kind, channel);
}

std::string short_reason(const wu::UpdaterError& e) {
    using K = wu::UpdaterError::Kind;
    switch (e.kind) {
        case K::FeedUnreadable:
            return "the update feed could not be read";
        case K::TimedOut:
            return "the update server did not answer in time";
        case K::Connect:
            return "no connection to the update server";
        case K::HttpStatus:
            return fmt::format("the update server answered {}", e.status);
        case K::Transport:
            return "the update server could not be reached";
        case K::NoPlatform:
            return "no update for this platform in the feed";
        case K::Signature:
            return "the update's signature did not verify";
        default:
            // Other kinds, such as the Io errors made in check_desktop, show their own text, cut
            // so that a long message cannot flood the status.
            return first_chars(e.display(), 160);
    }
}

// ---- the engine

Updates::Updates(std::string channel, std::filesystem::path dir, std::string feed,
                 std::optional<std::string> target, Machine machine, Settings settings)
    : s_(std::make_shared<Shared>()) {
    // Copying an Updates copies the pointer and not the engine. These values are written before
    // any copy exists and are then read without locking; the mutex guards `inner`.
    s_->channel = std::move(channel);
    s_->dir = std::move(dir);
    s_->feed = std::move(feed);
    s_->target = std::move(target);
    s_->settings = std::move(settings);
    s_->inner.machine = std::move(machine);
}

std::int64_t Updates::now() const {
    auto* c = s_->settings.clock ? s_->settings.clock : &wexa_base::rt::process_clock();
    return static_cast<std::int64_t>(c->now_ms());
}

// The mutex is not recursive, so call this, and emit which relies on it, only after releasing the
// lock.
UpdateStatus Updates::status() const {
    std::lock_guard l(s_->mu);
    return UpdateStatus::of(s_->inner.machine);
}

void Updates::emit(const App& app) const {
    if (app) app->emit_json(kEvent, status().json());
}

void Updates::disable(const App& app, std::string reason) {
    with(app, [&](Machine& m) {
        m.phase = phase_of(Tag::Disabled);
        m.phase.reason = std::move(reason);
    });
}

// Runs on the calling thread and returns when the check, with any download it leads to, has ended.
// If begin_check refuses, nothing is fetched and the current status comes back.
UpdateStatus Updates::check(const App& app) {
    bool go = with(app, [](Machine& m) { return m.begin_check(); });
    if (go) {
        // Errors of the download and the file writing land here as well. Failed permits another
        // begin_check, so the periodic task can try again.
        auto r = check_desktop(app);
        if (!r) {
            wexa_base::log::warn(kLog, "updates: plugin error error={}", r.error().display());
            auto reason = short_reason(r.error());
            wexa_base::log::warn(kLog, "updates: check failed; retrying at the next interval reason={}",
                                 reason);
            const auto t = now();
            with(app, [&](Machine& m) { m.fail(reason, t); });
        }
    }
    return status();
}

// Returns an error without setting Failed, which check does. A direct caller has to do the same,
// or the machine stays in Checking or Downloading.
wu::UpdaterResult<void> Updates::check_desktop(const App& app) {
    using K = wu::UpdaterError::Kind;
    wu::UpdaterConfig cfg = s_->settings.updater;
    cfg.channel = s_->channel;
    if (s_->target) cfg.target = *s_->target;
    {
        // Held just for the copy: status would otherwise block behind the network calls below.
        std::lock_guard l(s_->mu);
        cfg.current_version = s_->inner.machine.current_version;
    }
    WEXA_TRY(auto found, wu::check(cfg, s_->feed));
    if (!found) {
        wexa_base::log::info(kLog, "updates: up to date");
        const auto t = now();
        with(app, [&](Machine& m) { m.mark_up_to_date(t); });
        return {};
    }
    wu::Release release = std::move(*found);
    // Copied, because `release` is moved into the pending entry before the version is last used.
    const std::string version = release.version;
    std::optional<std::string> notes;
    if (release.notes && has_visible(*release.notes)) notes = release.notes;
    wexa_base::log::info(kLog, "updates: new version announced version={} url={}", version, release.url);
    const auto t = now();
    if (!with(app, [&](Machine& m) { return m.announce(version, notes, t); })) return {};

    WEXA_TRY(auto bytes, wu::download(cfg, release));
    std::error_code ec;
    std::filesystem::create_directories(s_->dir, ec);
    if (ec) return wexa_base::fail(wu::UpdaterError{K::Io, ec.message(), 0});
    // A semantic version holds only letters, digits, ".", "-" and "+": the name stays in the directory.
    const auto path = s_->dir / (version + ".update");
    // O_TRUNC clears what an earlier download of this version left, and O_NOFOLLOW makes the open
    // fail if the file name is a symbolic link. Mode 0600 applies only when the file is created
    // here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return wexa_base::fail(wu::UpdaterError{K::Io, std::strerror(errno), 0});
    // write may take fewer bytes than asked: if 60 of 100 are accepted, `off` becomes 60 and the
    // next round offers the other 40.
    for (std::size_t off = 0; off < bytes.size();) {
        auto n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, since close may overwrite errno.
            std::string why = std::strerror(errno);
            ::close(fd);
            return wexa_base::fail(wu::UpdaterError{K::Io, why, 0});
        }
        off += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the package counts as stored only
    // after this succeeds.
    if (::close(fd) != 0) return wexa_base::fail(wu::UpdaterError{K::Io, std::strerror(errno), 0});
    // Swapping with an empty buffer gives the memory back now, where clear would keep the
    // capacity. install reads the file again.
    wexa_base::Bytes().swap(bytes);
    wexa_base::log::info(kLog, "updates: downloaded and verified version={} file={}", version, path.string());
    {
        // Set under one lock, since install expects a ready machine to have a package. `with`
        // hands out the machine alone, so it cannot do this.
        std::lock_guard l(s_->mu);
        s_->inner.pending = Pending{std::move(release), path};
        s_->inner.machine.mark_ready(version, notes);
    }
    emit(app);
    return {};
}

namespace {

wexa_base::Result<wexa_base::Bytes, std::string> read_package(const std::filesystem::path& path,
                                                              std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return wexa_base::fail(std::string(std::strerror(errno)));
    wexa_base::Bytes out;
    // The size is just a hint for reserving memory; a failed seek gives -1 and skips it. The limit
    // is enforced on the bytes actually read.
    off_t size = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    if (size > 0 && static_cast<std::uint64_t>(size) <= limit) out.reserve(static_cast<std::size_t>(size));
    std::uint8_t buf[1 << 16];
    while (true) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string why = std::strerror(errno);
            ::close(fd);
            return wexa_base::fail(why);
        }
        if (n == 0) break;
        // Tested before appending, so `out` never exceeds the limit. With a limit of 100,000, a
        // first read of 65,536 bytes fits, and a second of 40,000 would make 105,536 and is
        // refused.
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return wexa_base::fail(std::string("the downloaded update is larger than its limit"));
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

}  // namespace

wexa_base::Status Updates::install(const App& app, bool restart) {
    std::optional<std::string> version;
    std::optional<Pending> pending;
    {
        std::lock_guard l(s_->mu);
        version = s_->inner.machine.begin_install();
        if (!version) return {};
        // A moved-from optional still counts as filled, so the reset is needed to empty the slot.
        // The package now belongs to this call alone.
        pending = std::move(s_->inner.pending);
        s_->inner.pending.reset();
    }
    emit(app);
    auto failed = [&](std::string text) -> wexa_base::Status {
        wexa_base::log::warn(kLog, "updates: install failed version={} error={}", *version, text);
        const auto t = now();
        {
            std::lock_guard l(s_->mu);
            s_->inner.machine.fail("installing " + *version + " failed", t);
        }
        emit(app);
        return wexa_base::fail(std::move(text));
    };
    // Stored together with the ready phase, so only a broken invariant gets here; it must not wedge
    // the engine in installing.
    if (!pending) return failed("the downloaded update is missing");

    const auto& cfg = s_->settings.updater;
    std::string error;
    {
        // Each step runs only if the one before succeeded. The bytes are verified again because
        // the file has lain on disk since the download, and the verified buffer itself is
        // installed, with no second read between.
        auto bytes = read_package(pending->path, cfg.max_package);
        if (!bytes) {
            error = bytes.error();
        } else if (auto ok = wu::verify(cfg, pending->update, *bytes); !ok) {
            error = ok.error().display();
        } else if (auto put = wu::install_package(s_->settings.appimage, std::move(*bytes), cfg.max_package);
                   !put) {
            error = put.error();
        }
    }
    // Removed after success and failure alike. The pending entry is already taken, so another
    // attempt needs a new download.
    std::error_code ec;
    std::filesystem::remove(pending->path, ec);
    if (!error.empty()) return failed(error);
    wexa_base::log::info(kLog, "updates: installed version={} restart={}", *version, restart);
    // The phase stays Installing after success, so for kinds other than Sideload begin_check
    // refuses further checks in this process.
    if (restart && s_->settings.restart) s_->settings.restart();
    return {};
}

void Updates::install_on_exit(const App& app) {
    // The lock is dropped before install, which takes the mutex itself. If the phase changes in
    // between, begin_install decides anew.
    bool ready = false;
    {
        std::lock_guard l(s_->mu);
        ready = s_->inner.machine.phase.tag == Tag::Ready;
    }
    if (ready) (void)install(app, false);
}

UpdateStatus Updates::later(const App& app) {
    {
        std::lock_guard l(s_->mu);
        // Outside Ready there is no package to postpone and the flag stays as it is; the event
        // goes out in either case.
        if (s_->inner.machine.phase.tag == Tag::Ready) s_->inner.machine.later = true;
    }
    emit(app);
    return status();
}

void Updates::start(const App& app) {
    bool disabled = false;
    {
        std::lock_guard l(s_->mu);
        disabled = s_->inner.machine.phase.tag == Tag::Disabled;
    }
    if (disabled) {
        wexa_base::log::info(kLog, "updates: automatic checks are off status={}", status().debug());
        return;
    }
    wexa_base::log::info(kLog, "updates: automatic checks on feed={}", s_->feed);
    auto* pool = s_->settings.pool ? s_->settings.pool : &wexa_base::rt::jobs();
    // The task holds its own copy of the handle, so the shared state outlives the object that
    // start was called on.
    pool->submit([self = *this, app]() mutable {
        auto* clock = self.s_->settings.clock ? self.s_->settings.clock : &wexa_base::rt::process_clock();
        auto wait = [&](std::uint64_t ms) {
            wexa_base::rt::BlockingScope waiting;
            return clock->sleep_ms(ms, self.s_->stop);
        };
        // The first check comes after 10 seconds. Later ones start 6 hours (21,600,000 ms) after
        // the previous one ended, so a long download shifts the schedule and cannot overlap the
        // next check.
        if (!wait(kFirstCheckMs)) return;
        while (true) {
            {
                std::lock_guard l(self.s_->mu);
                if (self.s_->inner.machine.phase.tag == Tag::Disabled) return;
            }
            (void)self.check(app);
            if (!wait(kIntervalMs)) return;
        }
    });
}

void Updates::stop() {
    // Works through the waits: a check already under way is not given this token and finishes
    // first.
    s_->stop.cancel();
}

}  // namespace wexa_app_lib::updates
