#include "server/known_set/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "server/known_set/mapping.h"
#include "server/util/file_descriptor.h"
#include "server/util/parallel_for.h"

namespace hashsift_server {

namespace {

std::string system_reason(int error) { return std::strerror(error); }

[[noreturn]] void refuse(const std::string& why) { throw IndexError(why); }

// Writes straight from the caller's memory; the checksums are summed
// afterwards, on all cores, from the file as written.
class FileOut final : public ImageOut {
public:
    FileOut(int fd, const std::string& name) : fd_(fd), name_(name) {}
    void put_header(const IndexHeader& header) override {
        if (::pwrite(fd_, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
            throw IndexError("cannot write index " + name_ + ": " + system_reason(errno));
        }
    }

private:
    void write(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw IndexError("cannot write index " + name_ + ": " + system_reason(n < 0 ? errno : EIO));
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int fd_;
    const std::string& name_;
};

// What says a file was not changed: the same size, modification and
// change times before and after it was read.
bool same_file_state(const struct stat& before, const struct stat& after) {
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// Writes all of size bytes at offset; 0, or -1 with errno set.
int write_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// fsync of the folder a file lies in; 0, or the error.
int sync_folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno;
    return ::fsync(dir.get()) == 0 ? 0 : errno;
}

constexpr const char* changed_reason =
    "the file changed while it was read; replace an index by renaming a new one over it";

// Reads size bytes of fd into memory, pieces on up to `threads` threads.
void read_whole(int fd, std::uint8_t* memory, std::uint64_t size, unsigned threads) {
    constexpr std::uint64_t piece = std::uint64_t{16} << 20;
    const std::size_t pieces = static_cast<std::size_t>((size + piece - 1) / piece);
    parallel_for(pieces, threads, [&](std::size_t p) {
        const std::uint64_t first = p * piece;
        const std::uint64_t last = std::min(size, first + piece);
        for (std::uint64_t at = first; at < last;) {
            const ssize_t got = ::pread(fd, memory + at, static_cast<std::size_t>(last - at), static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) refuse(system_reason(errno));
            if (got == 0) refuse(changed_reason);  // shorter than it was
            at += static_cast<std::uint64_t>(got);
        }
    });
}

}  // namespace

KnownSet read_index(const std::string& path, unsigned threads, const std::function<void()>& after_read) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) refuse(system_reason(errno));
    struct stat before {};
    if (::fstat(file.get(), &before) != 0) refuse(system_reason(errno));
    const auto size = static_cast<std::uint64_t>(before.st_size);
    if (size < IndexHeader::header_size) {
        // Too short to be an index; judged from what is there.
        std::uint8_t head[IndexHeader::header_size];
        const ssize_t got = ::pread(file.get(), head, sizeof head, 0);
        checked_header(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    // A copy of its own, not a mapping of the file: whatever is done to the
    // file from now on (overwritten, cut short, replaced) reaches neither
    // the answers nor the process, which a mapping would die of (SIGBUS).
    Mapping memory;
    try {
        memory = Mapping::anonymous(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        refuse("not enough memory to read its " + std::to_string(size) + " bytes");
    }
    read_whole(file.get(), memory.data(), size, threads);
    if (after_read) after_read();
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) refuse(system_reason(errno));
    if (!same_file_state(before, after)) refuse(changed_reason);
    return KnownSet::adopt(std::move(memory), true, threads);
}

bool IndexWriting::abandon() {
    const std::lock_guard hold(lock_);
    if (in_place_) return false;
    abandoned_ = true;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    return true;
}

std::array<std::uint64_t, 3> write_index(DigestCollector& digests, std::string_view summary,
                                         const std::string& path, unsigned threads, IndexWriting* writing) {
    const IndexHeader planned = plan_image(digests, threads);
    // The temporary file is made, removed and renamed under the lock, so
    // that abandon() finds the one there is, and none is made after it.
    std::unique_lock<std::mutex> hold;
    if (writing != nullptr) hold = std::unique_lock(writing->lock_);
    const auto abandoned = [&] { return writing != nullptr && writing->abandoned_; };
    if (abandoned()) throw IndexError("cannot write index " + path + ": stopped");
    std::string temporary = path + ".tmp-XXXXXX";
    const auto remove_temporary = [&] {
        if (writing != nullptr && !hold.owns_lock()) hold.lock();
        if (!abandoned()) ::unlink(temporary.c_str());
    };
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw IndexError("cannot write index " + path + ": " + system_reason(errno));
    if (writing != nullptr) {
        writing->temporary_ = temporary;
        hold.unlock();
    }
    IndexHeader header;
    try {
        // Readable like any file made here: other server processes read it.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd, 0666 & ~mask) != 0) throw IndexError("cannot write index " + path + ": " + system_reason(errno));
        FileOut out(fd, path);
        header = put_image(digests, planned, summary, threads, out);
        ImageSums sums;
        try {
            const Mapping written = Mapping::of_file(fd, static_cast<std::size_t>(header.file_size));
            sums = sum_image(written.data(), header, threads);
        } catch (const std::system_error& error) {
            throw IndexError("cannot write index " + path + ": " + system_reason(error.code().value()));
        }
        header.identity = sums.identity;
        header.sums_checksum = sums.sums_checksum;
        header.header_checksum = sums.header_checksum;
        const std::size_t table_bytes = sums.blocks.size() * sizeof(std::uint64_t);
        if (write_at(fd, sums.blocks.data(), table_bytes, header.sums_offset) != 0 ||
            write_at(fd, &header, sizeof header, 0) != 0) {
            throw IndexError("cannot write index " + path + ": " + system_reason(errno));
        }
        if (::fsync(fd) != 0) throw IndexError("cannot write index " + path + ": " + system_reason(errno));
    } catch (...) {
        ::close(fd);
        remove_temporary();
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        remove_temporary();
        throw IndexError("cannot write index " + path + ": " + system_reason(error));
    }
    if (writing != nullptr) hold.lock();
    if (abandoned()) throw IndexError("cannot write index " + path + ": stopped");
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw IndexError("cannot write index " + path + ": " + system_reason(error));
    }
    if (writing != nullptr) {
        writing->temporary_.clear();
        writing->in_place_ = true;
    }
    // The rename itself lasts only once the folder that holds it is synced.
    if (const int error = sync_folder_of(path); error != 0) {
        throw IndexError("cannot write index " + path + ": cannot sync its folder: " + system_reason(error));
    }
    return {header.tables[0].count, header.tables[1].count, header.tables[2].count};
}

}  // namespace hashsift_server
