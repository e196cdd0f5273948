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

#include "server/known_set/checksum.h"
#include "server/known_set/mapping.h"
#include "server/known_set/sorted_runs.h"
#include "server/util/error_text.h"
#include "server/util/file_descriptor.h"
#include "server/util/memory_budget.h"
#include "server/util/parallel_for.h"

namespace hashsift_server {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw IndexError(why); }

// Writes straight from the caller's memory, and sums each block as it goes
// by (unseeded: the seeded sums need the identity, which needs them all).
class FileOut final : public ImageOut {
public:
    FileOut(int fd, const std::string& name, std::uint64_t block_size)
        : fd_(fd), name_(name), block_size_(static_cast<std::size_t>(block_size)) {}
    void put_header(const IndexHeader& header) override {
        if (::pwrite(fd_, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
            throw IndexError("cannot write index " + name_ + ": " + error_text(errno));
        }
    }
    // The unseeded sums of the blocks after the header, in order.
    std::vector<std::uint64_t>& block_sums() noexcept { return sums_; }

private:
    void write(const std::uint8_t* data, std::size_t size) override {
        sum(data, size);
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw IndexError("cannot write index " + name_ + ": " + error_text(n < 0 ? errno : EIO));
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    void sum(const std::uint8_t* data, std::size_t size) {
        // The header block is written again at the end: not a block.
        if (written_ < IndexHeader::header_size) {
            const auto skipped =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, IndexHeader::header_size - written_));
            written_ += skipped;
            data += skipped;
            size -= skipped;
        }
        written_ += size;
        while (size > 0) {
            if (partial_.empty() && size >= block_size_) {
                sums_.push_back(checksum64(data, block_size_));
                data += block_size_;
                size -= block_size_;
                continue;
            }
            const std::size_t taken = std::min(size, block_size_ - partial_.size());
            partial_.insert(partial_.end(), data, data + taken);
            data += taken;
            size -= taken;
            if (partial_.size() == block_size_) {
                sums_.push_back(checksum64(partial_.data(), block_size_));
                partial_.clear();
            }
        }
    }

    int fd_;
    const std::string& name_;
    std::size_t block_size_;
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t> partial_;
    std::vector<std::uint64_t> sums_;
};

// The checksums of the index written to fd whose blocks' unseeded sums are
// plain: the seeded ones read back in pieces on up to `threads` threads,
// each through a buffer of piece_bytes. The same as sum_image on the image.
ImageSums sum_written(int fd, const IndexHeader& header, std::vector<std::uint64_t> plain, unsigned threads,
                      std::size_t piece_bytes, const std::string& name) {
    const std::uint64_t blocks = header.block_count();
    const auto block_size = static_cast<std::size_t>(header.block_size);
    plain.resize(blocks);  // what was summed past the blocks (the checksum table's zeros) is no block
    // The header block as written: the header, then zeros.
    std::vector<std::uint8_t> header_block(IndexHeader::header_size, 0);
    IndexHeader sealed = header;
    sealed.identity = sealed.header_checksum = sealed.sums_checksum = 0;
    std::memcpy(header_block.data(), &sealed, sizeof sealed);
    ImageSums sums;
    sums.identity = checksum64(plain.data(), plain.size() * sizeof(std::uint64_t),
                               header_block_checksum(header_block.data(), sealed));
    sums.blocks.resize(blocks);
    const std::uint64_t per_piece = std::max<std::uint64_t>(piece_bytes / block_size, 1);
    const std::uint64_t pieces = (blocks + per_piece - 1) / per_piece;
    parallel_for(static_cast<std::size_t>(pieces), threads, [&](std::size_t p) {
        const std::uint64_t first = p * per_piece;
        const std::uint64_t count = std::min(per_piece, blocks - first);
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(count) * block_size);
        const std::uint64_t offset = IndexHeader::header_size + first * block_size;
        for (std::size_t got = 0; got < buffer.size();) {
            const ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw IndexError("cannot write index " + name + ": cannot read it back to sum it: " +
                                         error_text(n < 0 ? errno : EIO));
            got += static_cast<std::size_t>(n);
        }
        for (std::uint64_t b = 0; b < count; ++b) {
            sums.blocks[first + b] =
                checksum64(buffer.data() + b * block_size, block_size, block_seed(sums.identity, first + b));
        }
    });
    sums.sums_checksum = checksum64(sums.blocks.data(), sums.blocks.size() * sizeof(std::uint64_t), sums.identity);
    sealed.identity = sums.identity;
    sealed.sums_checksum = sums.sums_checksum;
    sums.header_checksum = header_block_checksum(header_block.data(), sealed);
    return sums;
}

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
            if (got < 0) refuse(error_text(errno));
            if (got == 0) refuse(changed_reason);  // shorter than it was
            at += static_cast<std::uint64_t>(got);
        }
    });
}

}  // namespace

KnownSet read_index(const std::string& path, unsigned threads, const std::function<void()>& after_read,
                    const MemoryClaimCheck& claim) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) refuse(error_text(errno));
    struct stat before {};
    if (::fstat(file.get(), &before) != 0) refuse(error_text(errno));
    const auto size = static_cast<std::uint64_t>(before.st_size);
    // The header first: a file that is no index of this version, or not
    // of this size, is refused as such at once, before memory is claimed.
    std::uint8_t head[IndexHeader::header_size];
    const ssize_t got = ::pread(file.get(), head, sizeof head, 0);
    checked_header(head, got > 0 ? static_cast<std::size_t>(got) : 0, size);
    // Mapped on huge pages: up to two more of them.
    if (claim) claim(size, size + (std::uint64_t{4} << 20));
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
    if (::fstat(file.get(), &after) != 0) refuse(error_text(errno));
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

namespace {

// How a build within -M shares it out once the digests are collected.
struct BuildShares {
    std::uint64_t batch_stretches = default_batch_stretches;
    std::uint64_t batch_digest_bytes = 0;  // merged digests gathered for a batch
    std::size_t merge_bytes = 0;           // the buffers of every run read at once, and of the one written
    std::size_t piece_bytes = std::size_t{4} << 20;  // read back to be summed, per thread
    unsigned sum_threads = 1;
};

BuildShares shares_of(std::uint64_t memory, unsigned threads) {
    BuildShares shares;
    shares.sum_threads = threads;
    if (memory == 0) return shares;
    // Half for a batch of buckets and the digests laid out in it, a
    // quarter for the runs' buffers, an eighth for reading the index back.
    shares.batch_stretches = std::clamp<std::uint64_t>(memory / 2 / stretch_batch_bytes(), 1, default_batch_stretches);
    shares.batch_digest_bytes = memory / 4;
    shares.merge_bytes = static_cast<std::size_t>(memory / 4);
    shares.piece_bytes = std::size_t{1} << 20;
    shares.sum_threads = static_cast<unsigned>(std::clamp<std::uint64_t>(memory / 8 / shares.piece_bytes, 1, threads));
    return shares;
}

// A run is read through a buffer of at least this much: fewer, longer reads.
constexpr std::size_t least_run_buffer = std::size_t{64} << 10;

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
}

}  // namespace

std::array<std::uint64_t, 3> write_index(DigestCollector& digests, std::string_view summary,
                                         const std::string& path, unsigned threads, IndexWriting* writing,
                                         std::uint64_t memory) {
    const BuildShares shares = shares_of(memory, threads);
    SortedRuns* runs = digests.budget() != nullptr ? digests.budget()->runs() : nullptr;
    const bool merged = runs != nullptr && runs->count() > 0;
    std::size_t run_buffer = 0;
    IndexHeader planned;
    if (merged) {
        // What is left joins the runs; then they are merged down to as
        // many as their buffers allow at once, and counted.
        runs->spill(digests, threads);
        const std::size_t fan_in = std::max<std::size_t>(shares.merge_bytes / least_run_buffer, 2);
        runs->reduce(fan_in - 1, shares.merge_bytes / fan_in);
        run_buffer =
            std::max<std::size_t>(shares.merge_bytes / std::max<std::size_t>(runs->count(), 1), least_run_buffer);
        planned = plan_image(runs->distinct(run_buffer));
    } else {
        planned = plan_image(digests, threads);
    }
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
    if (fd < 0) throw IndexError("cannot write index " + path + ": " + error_text(errno));
    if (writing != nullptr) {
        writing->temporary_ = temporary;
        hold.unlock();
    }
    IndexHeader header;
    try {
        // Readable like any file made here: other server processes read it.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd, 0666 & ~mask) != 0) throw IndexError("cannot write index " + path + ": " + error_text(errno));
        // Room for it where it goes, before hours of laying out: with
        // the sorted runs it is merged from still there.
        const std::uint64_t needed = planned_image_bytes(planned, summary.size());
        if (const std::uint64_t free = free_disk_bytes(fd); free < needed) {
            throw IndexError("cannot write index " + path + ": not enough disk space: it needs " + byte_size(needed) +
                             " and " + folder_of(path) + " has " + byte_size(free) +
                             " free; free space there, or write the index elsewhere");
        }
        FileOut out(fd, path, planned.block_size);
        header = merged ? put_merged_image(*runs, planned, summary, threads, run_buffer, shares.batch_stretches,
                                           shares.batch_digest_bytes, out)
                        : put_image(digests, planned, summary, threads, out, shares.batch_stretches);
        const ImageSums sums =
            sum_written(fd, header, std::move(out.block_sums()), shares.sum_threads, shares.piece_bytes, path);
        header.identity = sums.identity;
        header.sums_checksum = sums.sums_checksum;
        header.header_checksum = sums.header_checksum;
        const std::size_t table_bytes = sums.blocks.size() * sizeof(std::uint64_t);
        if (write_at(fd, sums.blocks.data(), table_bytes, header.sums_offset) != 0 ||
            write_at(fd, &header, sizeof header, 0) != 0) {
            throw IndexError("cannot write index " + path + ": " + error_text(errno));
        }
        if (::fsync(fd) != 0) throw IndexError("cannot write index " + path + ": " + error_text(errno));
    } catch (...) {
        ::close(fd);
        remove_temporary();
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        remove_temporary();
        throw IndexError("cannot write index " + path + ": " + error_text(error));
    }
    if (writing != nullptr) hold.lock();
    if (abandoned()) throw IndexError("cannot write index " + path + ": stopped");
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw IndexError("cannot write index " + path + ": " + error_text(error));
    }
    if (writing != nullptr) {
        writing->temporary_.clear();
        writing->in_place_ = true;
    }
    // The rename itself lasts only once the folder that holds it is synced.
    if (const int error = sync_folder_of(path); error != 0) {
        throw IndexError("cannot write index " + path + ": cannot sync its folder: " + error_text(error));
    }
    return {header.tables[0].count, header.tables[1].count, header.tables[2].count};
}

}  // namespace hashsift_server
