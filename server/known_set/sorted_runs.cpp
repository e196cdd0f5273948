/*
 * Lets an index be built from more digests than memory holds, by keeping sorted runs in a nameless
 * file beside it. spill() writes a collector's digests as one run, with a section for each kind;
 * reduce() merges groups of runs until few enough are left to read at once; RunMerge reads one
 * kind's sections back as a single ascending stream without duplicates. The lock guards the list
 * of runs and the end of the file, but spill() writes its digests outside it, so merging must wait
 * until the spills have returned.
 */
#include "server/known_set/sorted_runs.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "server/util/error_text.h"
#include "server/util/memory_budget.h"

namespace hashsift_server {

namespace {

// "a/b/index" gives "a/b", a bare "index" gives ".", and "/index" gives "/", since at least one
// character is kept.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
}

// Calls f(shards, kind) for each kind's shards of digests.
template <typename F>
void for_each_kind(DigestCollector& digests, F&& f) {
    f(digests.md5, HashKind::md5);
    f(digests.sha1, HashKind::sha1);
    f(digests.sha256, HashKind::sha256);
}

// Writes merged digests through a buffer.
class RunWriter {
public:
    RunWriter(const SortedRuns& runs, std::uint64_t at, std::size_t buffer_bytes, std::size_t digest_size)
        : runs_(runs), at_(at), digest_size_(digest_size) {
        // Room for whole digests, at least one: 4096 bytes hold 204 of 20 bytes, 4080 in all.
        // put() can then flush exactly when the buffer is full.
        buffer_.reserve(std::max(buffer_bytes / digest_size, std::size_t{1}) * digest_size);
    }
    void put(const std::uint8_t* digest) {
        if (buffer_.size() == buffer_.capacity()) flush();
        buffer_.insert(buffer_.end(), digest, digest + digest_size_);
        ++written_;
    }
    // Returns the digests written.
    std::uint64_t finish() {
        // Writes the partly filled last buffer. Nothing else does, so a writer dropped without
        // finish() loses those digests.
        flush();
        return written_;
    }

private:
    void flush();

    const SortedRuns& runs_;
    std::uint64_t at_;
    std::size_t digest_size_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t written_ = 0;
};

// Holds a buffer of about buffer_bytes for each run merged and one more for the output. The count
// returned can be below the sum of the inputs, as digests shared between runs are written once.
template <std::size_t N>
std::uint64_t merge_kind(const SortedRuns& runs, HashKind kind, std::size_t first, std::size_t count,
                         std::size_t buffer_bytes, std::uint64_t at) {
    RunMerge<N> merge(runs, kind, first, count, buffer_bytes);
    RunWriter out(runs, at, buffer_bytes, N);
    while (const auto* digest = merge.next()) out.put(digest->data());
    return out.finish();
}

template <std::size_t N>
std::uint64_t count_kind(const SortedRuns& runs, HashKind kind, std::size_t buffer_bytes) {
    RunMerge<N> merge(runs, kind, 0, runs.runs().size(), buffer_bytes);
    std::uint64_t count = 0;
    while (merge.next() != nullptr) ++count;
    return count;
}

}  // namespace

std::uint64_t free_disk_bytes(int fd) noexcept {
    struct statvfs info {};
    // When the free space cannot be told, the answer is the largest number, so that a caller's
    // check does not refuse the write.
    if (::fstatvfs(fd, &info) != 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void RunWriter::flush() {
    runs_.write_at(buffer_.data(), buffer_.size(), at_);
    at_ += buffer_.size();
    buffer_.clear();
}

SortedRuns::SortedRuns(std::string index_path) : index_path_(std::move(index_path)) {}

IndexError SortedRuns::failure(const std::string& why) const {
    return IndexError("cannot write index " + index_path_ + ": " + why);
}

// Called with lock_ held. The first spill makes the file and later ones find it open.
void SortedRuns::open_file() {
    if (file_.valid()) return;
    const std::string folder = folder_of(index_path_);
    // O_TMPFILE makes a file without a name, which the system removes once it is closed, however
    // the process ends.
    FileDescriptor file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without O_TMPFILE: a name for as long as it takes
        // to remove it.
        std::string name = index_path_ + ".runs-XXXXXX";
        file = FileDescriptor(::mkostemp(name.data(), O_CLOEXEC));
        if (file.valid()) ::unlink(name.c_str());
    }
    if (!file.valid()) {
        throw failure("cannot make a file for its sorted runs in " + folder + ": " + error_text(errno));
    }
    file_ = std::move(file);
}

// Hands out the next stretch of the file. Both callers hold lock_, so no two stretches overlap.
// end_ only grows: space that reduce() frees goes back to the disk, but its offsets are not used
// again.
std::uint64_t SortedRuns::reserve(std::uint64_t bytes) {
    const std::uint64_t free = free_disk_bytes(file_.get());
    if (free < bytes) {
        throw failure("not enough disk space for the sorted runs it spills beside it: the next needs " +
                      byte_size(bytes) + " and " + folder_of(index_path_) + " has " + byte_size(free) +
                      " free; free space there, or give -o more memory (-M)");
    }
    const std::uint64_t at = end_;
    end_ += bytes;
    return at;
}

// pwrite takes its own offset and leaves the file position alone, so several spills can write
// their stretches at the same time. A short write goes on from where it stopped.
void SortedRuns::write_at(const void* data, std::size_t size, std::uint64_t offset) const {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(file_.get(), bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno and would repeat forever, so it is reported as EIO.
        if (n <= 0) throw failure(std::string("cannot write its sorted runs: ") + error_text(n < 0 ? errno : EIO));
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void SortedRuns::spill(DigestCollector& digests, unsigned threads) {
    // Sorting comes first and outside the lock: the counts below must be those left after
    // duplicates are dropped.
    digests.sort_unique(threads);
    Run run{};
    std::uint64_t bytes = 0;
    for_each_kind(digests, [&](auto& shards, HashKind kind) {
        run[kind_number(kind)].count = shards.size();
        bytes += shards.size() * digest_size(kind);
    });
    if (bytes == 0) {
        // No run is recorded for an empty collector, but its memory is still given back.
        digests.release_all();
        return;
    }
    std::uint64_t at = 0;
    {
        const std::lock_guard hold(lock_);
        open_file();
        at = reserve(bytes);
        // The kinds one after another.
        std::uint64_t offset = at;
        // With 3 MD5, 2 SHA-1 and 1 SHA-256 digests and at = 0, the sections start at 0, 48 and 88
        // and the run takes 120 bytes. all_kinds must have the same order as for_each_kind,
        // because the writing below just moves at forward.
        for (HashKind kind : all_kinds) {
            run[kind_number(kind)].offset = offset;
            offset += run[kind_number(kind)].count * digest_size(kind);
        }
        // Recorded before its bytes are written: until this spill returns, the run must not be
        // read.
        runs_.push_back(run);
        bytes_ += bytes;
    }
    const std::uint64_t start = at;
    for_each_kind(digests, [&](auto& shards, HashKind kind) {
        // The shards follow one another into a single section, which the merge needs ascending, so
        // their numbers must follow digest order. Each is released once written, and memory falls
        // as the file grows.
        for (std::size_t first = 0; first < 256; ++first) {
            const auto& shard = shards.shard(first);
            write_at(shard.data(), shard.size() * digest_size(kind), at);
            at += shard.size() * digest_size(kind);
            shards.release(first);
        }
    });
    // Written back as it goes, so that dirty pages do not pile up in a
    // memory cgroup's page cache.
    ::sync_file_range(file_.get(), static_cast<off_t>(start), static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
}

std::size_t SortedRuns::count() const {
    const std::lock_guard hold(lock_);
    return runs_.size();
}

std::uint64_t SortedRuns::bytes() const {
    const std::lock_guard hold(lock_);
    // Counts what was spilled; the copies that reduce() writes are not added.
    return bytes_;
}

// Merges neighbouring runs, fan_in at a time, in as many passes as it takes. Ten runs with a
// fan_in of 4 become groups of 4, 4 and 2, so three runs after one pass. The lock is held
// throughout, so no run can be added meanwhile.
unsigned SortedRuns::reduce(std::size_t fan_in, std::size_t buffer_bytes) {
    // Groups of one would never lower the number of runs, and a step of 0 would never end.
    fan_in = std::max<std::size_t>(fan_in, 2);
    unsigned passes = 0;
    const std::lock_guard hold(lock_);
    while (runs_.size() > fan_in) {
        ++passes;
        std::vector<Run> merged;
        for (std::size_t first = 0; first < runs_.size(); first += fan_in) {
            const std::size_t count = std::min(fan_in, runs_.size() - first);
            // A run left alone at the end of a pass is carried over as it is, without being
            // copied.
            if (count == 1) {
                merged.push_back(runs_[first]);
                continue;
            }
            std::uint64_t bytes = 0;
            for (std::size_t r = first; r < first + count; ++r) {
                for (HashKind kind : all_kinds) bytes += runs_[r][kind_number(kind)].count * digest_size(kind);
            }
            // Room for the case where no digest is shared; what duplicates save stays unused at
            // the end of the stretch. Input and output are on disk together until the holes are
            // punched below.
            std::uint64_t at = reserve(bytes);
            Run out{};
            for (HashKind kind : all_kinds) {
                Section& section = out[kind_number(kind)];
                section.offset = at;
                section.count = kind == HashKind::md5    ? merge_kind<16>(*this, kind, first, count, buffer_bytes, at)
                                : kind == HashKind::sha1 ? merge_kind<20>(*this, kind, first, count, buffer_bytes, at)
                                                         : merge_kind<32>(*this, kind, first, count, buffer_bytes, at);
                at += section.count * digest_size(kind);
            }
            // The runs merged give their disk space back.
            for (std::size_t r = first; r < first + count; ++r) {
                for (HashKind kind : all_kinds) {
                    const Section& in = runs_[r][kind_number(kind)];
                    // fallocate refuses a length of 0. Its result is not looked at otherwise,
                    // since a failure only leaves the space taken.
                    if (in.count == 0) continue;
                    ::fallocate(file_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(in.offset),
                                static_cast<off_t>(in.count * digest_size(kind)));
                }
            }
            merged.push_back(out);
        }
        // Replaced only after the whole pass, because the merges look their inputs up in runs_ by
        // position.
        runs_ = std::move(merged);
    }
    return passes;
}

// Reads all runs in full, one kind after another, with a buffer for each run. Calling reduce()
// first keeps the number of buffers down.
std::array<std::uint64_t, 3> SortedRuns::distinct(std::size_t buffer_bytes) const {
    return {count_kind<16>(*this, HashKind::md5, buffer_bytes), count_kind<20>(*this, HashKind::sha1, buffer_bytes),
            count_kind<32>(*this, HashKind::sha256, buffer_bytes)};
}

template <std::size_t N>
RunMerge<N>::RunMerge(const SortedRuns& runs, HashKind kind, std::size_t first, std::size_t count,
                      std::size_t buffer_bytes)
    : runs_(runs) {
    // Counted in digests, for each run: 4096 bytes make 128 of 32 bytes.
    const std::size_t each = std::max<std::size_t>(buffer_bytes / N, 1);
    inputs_.reserve(count);
    for (std::size_t r = first; r < first + count; ++r) {
        const SortedRuns::Section& section = runs.runs()[r][kind_number(kind)];
        if (section.count == 0) continue;
        Input& input = inputs_.emplace_back();
        input.at = section.offset;
        input.left = section.count;
        // The capacity set here is the batch size fill() reads by, so it must be reserved before
        // the first fill().
        input.buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(each, section.count)));
        fill(input);
        // The heap holds positions in inputs_, not the buffers themselves, so a swap moves four
        // bytes.
        heap_.push_back(static_cast<std::uint32_t>(inputs_.size() - 1));
    }
    // Ascending is a heap, the least head on top.
    std::sort(heap_.begin(), heap_.end(), [&](std::uint32_t a, std::uint32_t b) { return before(a, b); });
}

// Loads a run's next batch over the one used up, and returns false once the run has no more. With
// room for 128, a run of 300 comes in as 128, 128 and 44.
template <std::size_t N>
bool RunMerge<N>::fill(Input& input) {
    if (input.left == 0) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input.buffer.capacity(), input.left));
    input.buffer.resize(n);
    std::size_t got = 0;
    const std::size_t size = n * N;
    auto* bytes = reinterpret_cast<std::uint8_t*>(input.buffer.data());
    while (got < size) {
        const ssize_t r = ::pread(runs_.fd(), bytes + got, size - got, static_cast<off_t>(input.at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw runs_.failure(std::string("cannot read back its sorted runs: ") + error_text(errno));
        // The section's count promised more bytes than the file has, so going on would merge a
        // partial batch.
        if (r == 0) throw runs_.failure("its sorted runs were cut short");
        got += static_cast<std::size_t>(r);
    }
    input.at += size;
    input.left -= n;
    input.next = 0;
    return true;
}

// Restores the order after the top has changed, the rest being a heap still. With heads 9, 4 and
// 6, the 9 changes places with the 4, the lesser child, and goes on down from there.
template <std::size_t N>
void RunMerge<N>::sift_down() noexcept {
    const std::size_t size = heap_.size();
    std::size_t at = 0;
    for (;;) {
        const std::size_t left = 2 * at + 1;
        if (left >= size) return;
        std::size_t least = left;
        if (left + 1 < size && before(heap_[left + 1], heap_[left])) least = left + 1;
        if (!before(heap_[least], heap_[at])) return;
        std::swap(heap_[at], heap_[least]);
        at = least;
    }
}

template <std::size_t N>
const typename RunMerge<N>::Digest* RunMerge<N>::pop() {
    if (heap_.empty()) return nullptr;
    Input& input = inputs_[heap_[0]];
    // Copied out before fill() can overwrite the buffer it lies in.
    current_ = input.buffer[input.next];
    if (++input.next == input.buffer.size() && !fill(input)) {
        // This run is finished: the last entry takes its place. If it was the only one, the heap
        // is now empty and sift_down() does nothing.
        heap_[0] = heap_.back();
        heap_.pop_back();
    }
    sift_down();
    return &current_;
}

// Drops duplicates by comparing with the digest before, which is enough because equal ones come
// out of the heap next to each other: runs {1, 3} and {1, 2} pop as 1, 1, 2, 3 and give 1, 2, 3.
// The pointer is to last_, so it holds only until the next call.
template <std::size_t N>
const typename RunMerge<N>::Digest* RunMerge<N>::next() {
    if (ahead_) {
        ahead_ = false;
        return &last_;
    }
    for (;;) {
        const Digest* digest = pop();
        if (digest == nullptr) return nullptr;
        // Each run holds a digest once; runs may share it.
        if (any_ && *digest == last_) continue;
        last_ = *digest;
        // Until this is set, last_ holds no digest, and the first one must not be compared with
        // it.
        any_ = true;
        return &last_;
    }
}

template <std::size_t N>
void RunMerge<N>::take_below(unsigned __int128 end, std::vector<Digest>& out) {
    while (const Digest* digest = next()) {
        // Big-endian, so that the number's order is the order of the bytes. end is wider than 64
        // bits so that it can be 2^64, which lets every digest through.
        if (load_be64(digest->data()) >= end) {
            // The digest at or past end is already out of the heap; it stays in last_ and the
            // following next() returns it again. Calls with rising ends therefore split the stream
            // without a loss.
            ahead_ = true;
            return;
        }
        out.push_back(*digest);
    }
}

// The member templates are defined in this source file, so the sizes used elsewhere have to be
// instantiated here.
template class RunMerge<16>;
template class RunMerge<20>;
template class RunMerge<32>;

}  // namespace hashsift_server
