// A known set served from its index file (--from-disk): the file stays on
// disk and is read a block at a time as lookups need it, so the page cache
// holds what is hot, the kernel may drop it when memory is short, and two
// servers on one index share its pages. Never mapped: a mapping dies of
// SIGBUS when the file is cut short and shows a write in place unchecked.
// Each block is read into the server's own buffer and checked against its
// checksum (index_format.h) before a lookup uses it; a block that fails is
// logged and the query that needed it refused, never answered wrongly.
//
// At open only the header, the checksum table and the summary are read and
// checked. The descriptor is held until the set is let go of, so a file
// removed or renamed over is still the one read.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/known_set/digest_table.h"
#include "server/known_set/image_layout.h"
#include "server/known_set/index_format.h"
#include "server/known_set/mapping.h"
#include "server/util/file_descriptor.h"
#include "server/util/hash_kind.h"
#include "server/util/log_stream.h"

namespace hashsift_server {

// Where one kind's table lies in the file.
struct DiskTable {
    std::uint64_t count = 0;
    std::uint64_t bucket_count = 0;
    std::uint64_t buckets_offset = 0;
    std::uint64_t spill_count = 0;
    std::uint64_t spill_offset = 0;
    BucketShape shape;
};

class BlockReader;

class DiskSet {
public:
    // Opens the index at path, reads and checks its header, checksum table
    // and summary. Lines about blocks that fail later go to failures.
    // Throws IndexError.
    static std::unique_ptr<DiskSet> open(const std::string& path, LogSink& failures);
    ~DiskSet();
    DiskSet(const DiskSet&) = delete;
    DiskSet& operator=(const DiskSet&) = delete;

    const DiskTable& table(HashKind kind) const noexcept { return tables_[kind_number(kind)]; }
    std::uint64_t count(HashKind kind) const noexcept { return table(kind).count; }
    const std::string& summary() const noexcept { return summary_; }
    const std::string& path() const noexcept { return path_; }
    std::uint64_t block_size() const noexcept { return header_.block_size; }
    std::uint64_t block_count() const noexcept { return header_.block_count(); }
    // The block a byte of the file lies in; offset lies before the table.
    std::uint64_t block_of(std::uint64_t offset) const noexcept {
        return (offset - IndexHeader::header_size) / header_.block_size;
    }
    std::uint64_t block_start(std::uint64_t number) const noexcept {
        return IndexHeader::header_size + number * header_.block_size;
    }

    // Serves only these kinds (-d): the others look empty.
    void keep_only(KindSet kinds) noexcept;

    // A reader of this set's blocks for one thread, while held; readers are
    // kept for the next lookup, at most one per thread that looks up at once.
    class Loan {
    public:
        explicit Loan(const DiskSet& set);
        ~Loan();
        Loan(const Loan&) = delete;
        Loan& operator=(const Loan&) = delete;
        BlockReader& operator*() const noexcept { return *reader_; }
        BlockReader* operator->() const noexcept { return reader_.get(); }

    private:
        const DiskSet& set_;
        std::unique_ptr<BlockReader> reader_;
    };

    // 0 when blocks not in the page cache are read through io_uring, many at
    // once; otherwise why not (then they are read one at a time).
    int io_uring_error() const;

    // Logs that block `number` failed (at most once a minute a block).
    void report_failure(std::uint64_t number, const std::string& why) const;

private:
    friend class BlockReader;
    DiskSet(const std::string& path, FileDescriptor file, LogSink& failures);

    std::string path_;
    FileDescriptor file_;
    IndexHeader header_{};
    std::vector<std::uint64_t> sums_;  // the checksum table
    std::array<DiskTable, 3> tables_;
    std::string summary_;
    LogSink& failures_;
    std::chrono::steady_clock::time_point opened_;
    // Per block: the second (since opened_, plus one) its failure was last
    // logged; taken from the system as pages are first written, so only
    // failures cost memory.
    Mapping failure_logged_;
    mutable std::mutex idle_lock_;
    mutable std::vector<std::unique_ptr<BlockReader>> idle_;  // under idle_lock_
};

// Reads blocks of one DiskSet in batches and checks each: a batch of
// blocks is gathered (each once), then read at once through io_uring, up to
// 256 in flight (one read at a time with pread where io_uring is refused).
class BlockReader {
public:
    static constexpr std::size_t capacity = 768;  // blocks a batch may hold
    static constexpr std::size_t no_slot = SIZE_MAX;

    explicit BlockReader(const DiskSet& set);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // Starts a new batch.
    void clear() noexcept;
    // The slot that holds block `number` in this batch, added if new;
    // no_slot when the batch is full.
    std::size_t want(std::uint64_t number) noexcept;
    // Reads and checks every block wanted since the last read.
    void read_wanted();
    // A slot's bytes once read, or nullptr when its block failed (logged).
    const std::uint8_t* block(std::size_t slot) const noexcept {
        return state_[slot] == State::good ? buffers_ + slot * block_size_ : nullptr;
    }
    // Reads and checks the bytes [offset, offset + size) of the file (a
    // block or two) into out, outside of any batch; false when a block
    // failed.
    bool read_range(std::uint64_t offset, std::size_t size, std::uint8_t* out);
    // 0 when io_uring serves this reader's reads, else why it cannot.
    int io_uring_error() const noexcept { return ring_error_; }

private:
    enum class State : std::uint8_t { wanted, in_flight, good, failed };
    struct Entry {
        std::uint64_t block;
        std::uint32_t generation;
        std::uint32_t slot;
    };
    struct Ring;

    void read_waiting(std::vector<std::size_t>& waiting);
    void finish(std::size_t slot, long got, int error);

    const DiskSet& set_;
    std::size_t block_size_;
    std::uint8_t* buffers_;  // capacity blocks, taken as they are first written
    std::vector<std::uint64_t> blocks_;  // of each slot
    std::vector<State> state_;
    std::size_t used_ = 0;
    std::size_t read_ = 0;  // slots before this one are read
    // Open addressing from block number to slot; an entry of an earlier
    // generation is free.
    std::vector<Entry> index_;
    std::uint32_t generation_ = 1;
    std::unique_ptr<Ring> ring_;
    int ring_error_ = 0;
    std::vector<std::size_t> waiting_;
    std::vector<std::uint8_t> range_block_;
};

}  // namespace hashsift_server
