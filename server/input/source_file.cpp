#include "server/input/source_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "server/input/source.h"
#include "server/util/error_text.h"

namespace hashsift_server {

namespace {

LoadError read_error(const std::string& path, const std::string& reason) {
    return LoadError("cannot read hash file " + path + ": " + reason);
}

bool is_null_device(const struct stat& info) {
    struct stat null_device {};
    return S_ISCHR(info.st_mode) && ::stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
           null_device.st_rdev == info.st_rdev;
}

// Only what can be read from start to end without side effects or end: a
// device may never end (/dev/zero) or do something when opened (a tape).
void check_kind(const std::string& path, const struct stat& info) {
    if (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode) || is_null_device(info)) return;
    if (S_ISDIR(info.st_mode)) throw read_error(path, error_text(EISDIR));
    const char* what = S_ISCHR(info.st_mode)    ? "a character device"
                       : S_ISBLK(info.st_mode)  ? "a block device"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                                                : "of another type";
    throw read_error(path, std::string("not a regular file or pipe (") + what + ")");
}

bool same_time(const struct stat& a, const struct stat& b, bool change_time) {
    const timespec& x = change_time ? a.st_ctim : a.st_mtim;
    const timespec& y = change_time ? b.st_ctim : b.st_mtim;
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
}

// Reads once, past interruptions: what came, 0 at the end, -1 with errno
// EAGAIN when a descriptor that does not wait has nothing yet.
ssize_t read_once(int fd, char* into, std::size_t room, const std::string& path) {
    for (;;) {
        const ssize_t got = ::read(fd, into, room);
        if (got >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return got;
        if (errno != EINTR) throw read_error(path, error_text(errno));
    }
}

// A named pipe is opened without waiting, since an open that waits for a
// writer cannot say that it waits. A read that finds nothing tells why: 0
// when no writer has the pipe open, EAGAIN when one has and has not written
// yet. Returns the first bytes read, 0 when a writer came and went without
// a word; then the descriptor waits again.
std::size_t first_read_of_pipe(int fd, char* into, std::size_t room, const std::string& path,
                               std::ostream& log, std::chrono::milliseconds writer_wait) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = writer_wait.count() > 0;
    const Clock::time_point deadline = Clock::now() + writer_wait;
    bool said_waiting = false;
    bool writer_left = false;  // poll saw a writer come and go
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = read_once(fd, into, room, path);
        if (n > 0 || (n == 0 && writer_left)) {
            got = static_cast<std::size_t>(n);
            break;
        }
        if (n == 0 && !said_waiting) {
            log << "waiting for a writer on " << path << "\n";
            said_waiting = true;
        }
        int timeout_ms = -1;
        if (bounded) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                throw read_error(path, "a named pipe that gave nothing within " +
                                           std::to_string(writer_wait.count() / 1000) +
                                           " s (a reload waits no longer for its writer)");
            }
            timeout_ms = static_cast<int>(left);
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) < 0 && errno != EINTR) throw read_error(path, error_text(errno));
        if ((ready.revents & POLLHUP) != 0 && (ready.revents & POLLIN) == 0) writer_left = true;
        // A system that cannot poll a pipe: look again now and then.
        if ((ready.revents & POLLNVAL) != 0) ::usleep(100'000);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) throw read_error(path, error_text(errno));
    return got;
}

}  // namespace

SourceFile SourceFile::open(const std::string& path, std::ostream& log, std::size_t first_size,
                            std::chrono::milliseconds writer_wait) {
    // Looked at before it is opened: opening a device can already do something.
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) throw read_error(path, error_text(errno));
    check_kind(path, named);
    const bool pipe = S_ISFIFO(named.st_mode);
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (pipe ? O_NONBLOCK : 0)));
    if (!file.valid()) throw read_error(path, error_text(errno));
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) throw read_error(path, error_text(errno));
    check_kind(path, opened);  // what was opened, should the name have changed hands

    SourceFile source(path, std::move(file), opened);
    source.first_.resize(source.is_regular() ? std::min<std::uint64_t>(first_size, source.size()) : first_size);
    std::size_t got = 0;
    if (S_ISFIFO(opened.st_mode) && !source.first_.empty()) {
        got = first_read_of_pipe(source.fd(), source.first_.data(), source.first_.size(), path, log, writer_wait);
        if (got == 0) source.first_.clear();
    }
    // The rest of the first bytes, waiting where a pipe must be waited for.
    while (got < source.first_.size()) {
        const ssize_t n = read_once(source.fd(), source.first_.data() + got, source.first_.size() - got, path);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    source.first_.resize(got);
    source.position_ = got;
    return source;
}

SourceFile SourceFile::of_reader(std::string name, Reader reader, std::uint64_t size, std::size_t first_size) {
    SourceFile source(std::move(name), FileDescriptor(), {});
    source.reader_ = std::move(reader);
    source.reader_size_ = size;
    source.first_.resize(first_size);
    std::size_t got = 0;
    for (std::size_t n; got < first_size && (n = source.reader_(source.first_.data() + got, first_size - got)) > 0;) {
        got += n;
    }
    source.first_.resize(got);
    return source;
}

std::size_t SourceFile::read(char* into, std::size_t room) {
    if (first_handed_ < first_.size()) {
        const std::size_t n = std::min(room, first_.size() - first_handed_);
        std::memcpy(into, first_.data() + first_handed_, n);
        first_handed_ += n;
        return n;
    }
    if (reader_) return reader_(into, room);
    if (!is_regular()) {
        const ssize_t n = read_once(fd(), into, room, path_);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // A regular file ends where it ended when opened: one that grows while
    // it is read (a log still written) would otherwise never end. A change
    // is told by changed().
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, size() - std::min(size(), position_)));
    std::size_t got = 0;
    while (got < room) {
        const ssize_t n = read_once(fd(), into + got, room - got, path_);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    position_ += got;
    return got;
}

std::optional<FileVersion> FileVersion::of(const struct stat& info) noexcept {
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return FileVersion{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool FileVersion::operator==(const FileVersion& other) const noexcept {
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return same_file(other) && size == other.size && same(modified, other.modified) && same(changed, other.changed);
}

bool SourceFile::changed() const {
    if (!is_regular()) return false;
    struct stat now {};
    if (::fstat(fd(), &now) != 0) return true;
    return now.st_size != opened_.st_size || !same_time(now, opened_, false) || !same_time(now, opened_, true);
}

namespace {

std::optional<FileVersion> version_at(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileVersion::of(info);
}

// A modification time may show a write as this much earlier than it was:
// FAT stamps times in steps of 2 s (ext4, xfs, btrfs and tmpfs to the
// kernel's clock tick).
constexpr std::chrono::seconds coarsest_time_step{2};

bool modified_long_ago(const FileVersion& version, std::chrono::system_clock::time_point now,
                       std::chrono::milliseconds still) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(version.modified.tv_sec) + std::chrono::nanoseconds(version.modified.tv_nsec)));
    return now - modified >= still + coarsest_time_step;
}

}  // namespace

std::vector<SettledFile> wait_until_still(const std::vector<std::string>& paths, std::chrono::milliseconds still,
                                          std::chrono::milliseconds longest) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    std::vector<SettledFile> files(paths.size());
    std::vector<Clock::time_point> seen_since(paths.size(), started);  // of the version last seen
    for (std::size_t i = 0; i < paths.size(); ++i) files[i].version = version_at(paths[i]);
    for (;;) {
        const Clock::time_point now = Clock::now();
        const auto wall = std::chrono::system_clock::now();
        Clock::time_point next = started + longest;  // when the next file may have stood still long enough
        bool all_still = true;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SettledFile& file = files[i];
            if (file.still) continue;
            file.still = !file.version || modified_long_ago(*file.version, wall, still) || now - seen_since[i] >= still;
            if (file.still) continue;
            all_still = false;
            next = std::min(next, seen_since[i] + still);
        }
        if (all_still || now - started >= longest) return files;
        std::this_thread::sleep_until(next);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (files[i].still) continue;
            auto seen = version_at(paths[i]);
            if (seen != files[i].version) {
                files[i].version = seen;
                seen_since[i] = Clock::now();
            }
        }
    }
}

}  // namespace hashsift_server
