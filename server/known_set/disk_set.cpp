/*
 * Opens an index file, checks its header, checksum table and summary, then hands out blocks only
 * once they match that table. A lookup borrows a reader through a Loan, names blocks with want,
 * fetches them together with read_wanted and takes the bytes from block, which yields nullptr for
 * a block that failed. Ring completions and plain pread both end in finish, which settles a slot
 * as good or failed. A reader serves one thread while lent; threads share the idle list, under its
 * lock, and the failure marks, through atomics.
 */
#include "server/known_set/disk_set.h"
#include "server/util/error_text.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace hashsift_server {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw IndexError(why); }

constexpr const char* damaged = "checksum mismatch: the file is damaged; rebuild it with -o";

// Reads size bytes at offset until they are all there or the file ends;
// returns how many were read, or -1 with errno set.
long read_at(int fd, std::uint8_t* into, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        // A signal that arrives before a byte is read leaves done unchanged, so the same read is
        // simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long>(done);
}

// The batch's reads in flight at most through io_uring: more than a disk
// overlaps usefully (bench/results.md), few enough for a ring of a few
// dozen KiB.
constexpr unsigned ring_entries = 256;

}  // namespace

struct BlockReader::Ring {
    io_uring ring{};
    bool ready = false;
    bool fixed_file = false;  // the set's file is registered as file 0
    ~Ring() {
        // Only a ring that was set up may be torn down; after a failed init ready stays false.
        if (ready) io_uring_queue_exit(&ring);
    }
};

DiskSet::DiskSet(const std::string& path, FileDescriptor file, LogSink& failures)
    : path_(path), file_(std::move(file)), failures_(failures), opened_(std::chrono::steady_clock::now()) {}

DiskSet::~DiskSet() = default;

std::unique_ptr<DiskSet> DiskSet::open(const std::string& path, LogSink& failures) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) refuse(error_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) refuse(error_text(errno));
    if (!S_ISREG(info.st_mode)) refuse("not a regular file");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    std::unique_ptr<DiskSet> set(new DiskSet(path, std::move(file), failures));
    const int fd = set->file_.get();

    std::vector<std::uint8_t> head(IndexHeader::header_size);
    const long got = read_at(fd, head.data(), head.size(), 0);
    if (got < 0) refuse(error_text(errno));
    IndexHeader& header = set->header_;
    header = checked_header(head.data(), static_cast<std::size_t>(got), size);
    if (header_block_checksum(head.data(), header) != header.header_checksum) refuse(damaged);
    check_sections(header);
    // The block count sizes this allocation, so it is used only after the header's checksum and
    // sections have been checked.
    set->sums_.resize(header.block_count());
    const std::size_t table_bytes = set->sums_.size() * sizeof(std::uint64_t);
    const long table_got = read_at(fd, reinterpret_cast<std::uint8_t*>(set->sums_.data()), table_bytes, header.sums_offset);
    if (table_got < 0) refuse(error_text(errno));
    if (static_cast<std::size_t>(table_got) != table_bytes) refuse("the file changed while it was read");
    if (!sums_hold(set->sums_.data(), header)) refuse(damaged);

    for (HashKind kind : all_kinds) {
        const IndexHeader::Table& from = header.tables[kind_number(kind)];
        DiskTable& table = set->tables_[kind_number(kind)];
        table.count = from.count;
        table.bucket_count = from.buckets;
        table.buckets_offset = from.buckets_offset;
        table.spill_count = from.spill_count;
        table.spill_offset = from.spill_offset;
        table.shape = BucketShape::of(digest_size(kind), from.buckets);
    }
    // Lookups read blocks at random: reading ahead would only fill the
    // page cache with blocks nobody asked for.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    if (header.block_count() > 0) {
        // One 32-bit mark a block, zero meaning never logged. This must precede the summary read
        // below, because read_range may report a failure and so write a mark. Without blocks there
        // is no mapping, and report_failure returns before it would touch one.
        set->failure_logged_ = Mapping::anonymous(static_cast<std::size_t>(header.block_count() * sizeof(std::uint32_t)));
    }
    set->summary_.resize(static_cast<std::size_t>(header.summary_size));
    if (header.summary_size > 0) {
        // The summary goes through the same block checks as lookups do. The reader made here
        // returns to the idle list, ready for the first lookup.
        const Loan reader(*set);
        if (!reader->read_range(header.summary_offset, set->summary_.size(),
                                reinterpret_cast<std::uint8_t*>(set->summary_.data()))) {
            refuse(damaged);
        }
    }
    return set;
}

// Clears the tables of the other kinds in memory; the file and its checksums are untouched. The
// tables are read without a lock, so call this before other threads start lookups.
void DiskSet::keep_only(KindSet kinds) noexcept {
    for (HashKind kind : all_kinds) {
        if (!kinds.has(kind)) {
            DiskTable& table = tables_[kind_number(kind)];
            table = DiskTable{};
            table.shape = BucketShape::of(digest_size(kind), 0);
        }
    }
}

void DiskSet::report_failure(std::uint64_t number, const std::string& why) const {
    constexpr std::uint32_t interval = 60;  // seconds between two lines for one block
    const auto elapsed = std::chrono::steady_clock::now() - opened_;
    // The added one keeps a failure in the first second from storing 0, which stands for never
    // logged.
    const auto now = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 1;
    if (number >= block_count()) return;  // no block of the file: nothing to name, and no mark to keep
    std::atomic_ref<std::uint32_t> logged(reinterpret_cast<std::uint32_t*>(failure_logged_.data())[number]);
    std::uint32_t before = logged.load(std::memory_order_relaxed);
    // A block logged at 5 stays silent at 64, 59 seconds on, and is logged again at 65.
    if (before != 0 && now - before < interval) return;
    // When several threads have read the same old mark, one swap succeeds and that thread writes
    // the line; the others return. Relaxed order is enough because the mark guards no other data.
    if (!logged.compare_exchange_strong(before, now, std::memory_order_relaxed)) return;
    const std::uint64_t first = block_start(number);
    failures_.write_line("error: index " + path_ + ": block " + std::to_string(number) + " (bytes " +
                         std::to_string(first) + " to " + std::to_string(first + header_.block_size - 1) + ") " +
                         why + "; queries that need it are answered NOT OK until a reload");
}

int DiskSet::io_uring_error() const {
    const Loan reader(*this);
    return reader->io_uring_error();
}

DiskSet::Loan::Loan(const DiskSet& set) : set_(set) {
    {
        const std::lock_guard hold(set_.idle_lock_);
        if (!set_.idle_.empty()) {
            reader_ = std::move(set_.idle_.back());
            set_.idle_.pop_back();
        }
    }
    // Built outside the lock: allocating buffers and setting up a ring would hold up other threads
    // that borrow or return readers.
    if (!reader_) reader_ = std::make_unique<BlockReader>(set_);
    // A reused reader still holds its last borrower's batch; clearing it gives this one an empty
    // batch with all slots free.
    reader_->clear();
}

DiskSet::Loan::~Loan() {
    const std::lock_guard hold(set_.idle_lock_);
    // Readers are kept, not freed, so the list grows to the largest number lent at once. The set
    // must outlive its loans.
    set_.idle_.push_back(std::move(reader_));
}

// Members are initialised in declaration order, so block_size_ is known before buffers_ is sized
// with it. The index has 2048 entries for at most 768 blocks: a power of two for the mask in want,
// and never full, so probing ends.
BlockReader::BlockReader(const DiskSet& set)
    : set_(set), block_size_(static_cast<std::size_t>(set.block_size())),
      buffers_(static_cast<std::uint8_t*>(std::aligned_alloc(4096, capacity * block_size_))),
      blocks_(capacity), state_(capacity), index_(2048), range_block_(block_size_) {
    if (buffers_ == nullptr) throw std::bad_alloc();
    waiting_.reserve(capacity);
    auto ring = std::make_unique<Ring>();
    // Refused where io_uring is off (a system-call filter, a sysctl): then
    // the blocks not in the page cache are read one at a time.
    const int result = io_uring_queue_init(ring_entries, &ring->ring, 0);
    ring->ready = result == 0;
    if (ring->ready) {
        // A registered file is not looked up in the descriptor table at
        // every read.
        const int fd = set.file_.get();
        // Failure here is tolerated: reads then pass the plain descriptor instead of index 0.
        ring->fixed_file = io_uring_register_files(&ring->ring, &fd, 1) == 0;
        ring_ = std::move(ring);
    } else {
        // The init call returns a negated errno, stored here as positive. ring_ stays null, which
        // sends read_waiting to pread.
        ring_error_ = -result;
    }
}

// This body runs before ring_ is destroyed, so no ring read may still be writing to the buffers;
// read_waiting collects its reads before it returns normally.
BlockReader::~BlockReader() { std::free(buffers_); }

void BlockReader::clear() noexcept {
    used_ = 0;
    read_ = 0;
    // Raising the generation frees all index entries without touching them. When the counter wraps
    // to 0, very old entries could look current again, so they are reset to 0 and counting
    // restarts at 1.
    if (++generation_ == 0) {
        for (Entry& entry : index_) entry.generation = 0;
        generation_ = 1;
    }
}

std::size_t BlockReader::want(std::uint64_t number) noexcept {
    const std::size_t mask = index_.size() - 1;
    // The shift keeps the top 11 bits, 0 to 2047, and must change with the index size: block 0
    // starts at entry 0, block 1 at 1265. The mask wraps the linear probe round the end.
    for (std::size_t i = static_cast<std::size_t>((number * 0x9E3779B97F4A7C15ull) >> 53) & mask;; i = (i + 1) & mask) {
        Entry& entry = index_[i];
        // Entries are not removed singly within a batch, so the first free one proves the block is
        // absent. Fullness is tested only here, so a full batch still finds blocks it already
        // holds.
        if (entry.generation != generation_) {
            if (used_ == capacity) return no_slot;
            entry = {number, generation_, static_cast<std::uint32_t>(used_)};
            blocks_[used_] = number;
            state_[used_] = State::wanted;
            return used_++;
        }
        if (entry.block == number) return entry.slot;
    }
}

// Slots are given out in order, so those from read_ on are the new ones. After five blocks are
// read and two more wanted, a second call reads slots 5 and 6 only.
void BlockReader::read_wanted() {
    waiting_.clear();
    for (std::size_t slot = read_; slot < used_; ++slot) waiting_.push_back(slot);
    read_waiting(waiting_);
    read_ = used_;
}

// Through io_uring, the whole batch submitted at once: a block in the page
// cache is read during the submission itself, the others are read from the
// disk together, as many in flight as the ring holds. One system call a
// ring's worth of reads, where pread costs one a block (bench/results.md).
void BlockReader::read_waiting(std::vector<std::size_t>& waiting) {
    const int fd = set_.file_.get();
    const auto read_alone = [&](std::size_t slot, std::size_t already) {
        std::uint8_t* into = buffers_ + slot * block_size_;
        // Continues after bytes the ring already delivered: with 1000 of 4096 present, it asks for
        // 3096 at the block's start plus 1000.
        const long got = read_at(fd, into + already, block_size_ - already, set_.block_start(blocks_[slot]) + already);
        finish(slot, got < 0 ? -1 : static_cast<long>(already) + got, got < 0 ? errno : 0);
    };
    std::size_t next = 0;
    if (ring_) {
        io_uring& ring = ring_->ring;
        std::size_t in_flight = 0;
        while (next < waiting.size() || in_flight > 0) {
            for (; next < waiting.size(); ++next) {
                io_uring_sqe* sqe = io_uring_get_sqe(&ring);
                // The submission queue is full: of 600 waiting blocks the first round queues 256,
                // and later rounds take the rest.
                if (sqe == nullptr) break;
                const std::size_t slot = waiting[next];
                io_uring_prep_read(sqe, ring_->fixed_file ? 0 : fd, buffers_ + slot * block_size_,
                                   static_cast<unsigned>(block_size_), set_.block_start(blocks_[slot]));
                // Set after the prep call, which fills in the entry. With this flag 0 means the
                // first registered file; without it, descriptor 0.
                if (ring_->fixed_file) sqe->flags |= IOSQE_FIXED_FILE;
                io_uring_sqe_set_data64(sqe, slot);
                state_[slot] = State::in_flight;
                ++in_flight;
            }
            const int submitted = io_uring_submit_and_wait(&ring, 1);
            // These three errors are passing: the loop collects what has completed and submits
            // again.
            if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) {
                // The ring is of no use: what it holds is given up (a read
                // still in flight would write into a buffer about to be
                // reused), and the rest is read one at a time.
                ring_.reset();
                // Finished slots are already good or failed and are skipped. If 256 of 600 were
                // queued and 200 finished, 56 are reread here and the loop at the end reads the
                // other 344.
                for (std::size_t i = 0; i < next; ++i) {
                    if (state_[waiting[i]] == State::in_flight) read_alone(waiting[i], 0);
                }
                break;
            }
            unsigned head;
            unsigned seen = 0;
            io_uring_cqe* cqe;
            io_uring_for_each_cqe(&ring, head, cqe) {
                // Completions come in any order; the user data tells which slot each belongs to.
                const auto slot = static_cast<std::size_t>(io_uring_cqe_get_data64(cqe));
                const int result = cqe->res;
                ++seen;
                if (result == -EAGAIN || result == -EINTR) {
                    read_alone(slot, 0);
                } else if (result < 0) {
                    finish(slot, -1, -result);
                } else if (static_cast<std::size_t>(result) < block_size_ && result > 0) {
                    read_alone(slot, static_cast<std::size_t>(result));  // the rest, or the file's end
                } else {
                    // Either a full block or 0 bytes, when the file ends at or before the block's
                    // start; finish tells them apart.
                    finish(slot, result, 0);
                }
            }
            io_uring_cq_advance(&ring, seen);
            in_flight -= seen;
        }
    }
    for (; next < waiting.size(); ++next) read_alone(waiting[next], 0);
}

void BlockReader::finish(std::size_t slot, long got, int error) {
    const std::uint64_t number = blocks_[slot];
    if (got == static_cast<long>(block_size_)) {
        // Length alone is not enough: the slot turns good only if the bytes also match the
        // checksum for this block number.
        if (block_holds(buffers_ + slot * block_size_, number, set_.header_, set_.sums_.data())) {
            state_[slot] = State::good;
            return;
        }
        state_[slot] = State::failed;
        set_.report_failure(number, "does not match its checksum");
        return;
    }
    state_[slot] = State::failed;
    if (got < 0) {
        set_.report_failure(number, std::string("cannot be read: ") + error_text(error));
    } else {
        set_.report_failure(number, "is cut short: the file ends " + std::to_string(got) + " bytes into it");
    }
}

// Uses its own one-block buffer, so slots of the current batch stay valid. With 4096-byte blocks,
// 200 bytes from position 4000 of block 0 are copied as 96 from that block and 104 from the next.
// On false, out may already hold bytes of earlier blocks and must be discarded.
bool BlockReader::read_range(std::uint64_t offset, std::size_t size, std::uint8_t* out) {
    const int fd = set_.file_.get();
    while (size > 0) {
        const std::uint64_t number = set_.block_of(offset);
        const std::uint64_t start = set_.block_start(number);
        // The checksum covers a whole block, so the full block is read even when few bytes are
        // wanted.
        const long got = read_at(fd, range_block_.data(), block_size_, start);
        if (got != static_cast<long>(block_size_)) {
            set_.report_failure(number, got < 0 ? std::string("cannot be read: ") + error_text(errno)
                                                : "is cut short: the file ends " + std::to_string(got) + " bytes into it");
            return false;
        }
        if (!block_holds(range_block_.data(), number, set_.header_, set_.sums_.data())) {
            set_.report_failure(number, "does not match its checksum");
            return false;
        }
        const std::size_t from = static_cast<std::size_t>(offset - start);
        const std::size_t taken = std::min(size, block_size_ - from);
        std::memcpy(out, range_block_.data() + from, taken);
        out += taken;
        offset += taken;
        size -= taken;
    }
    return true;
}

}  // namespace hashsift_server
