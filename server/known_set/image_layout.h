// A known set's image: the one block of bytes a set lies in, the same in
// memory and in an index file (index_format.h). How an image is planned,
// laid out and put out, and how one is checked before it is trusted; what
// a set built in memory and an index file have in common.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "server/known_set/digest_collector.h"
#include "server/known_set/digest_table.h"
#include "server/known_set/index_format.h"

namespace hashsift_server {

// An index that cannot be written, or read and trusted; what() says why.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SortedRuns;

// Called with what a set is about to take before it takes it: the bytes it
// will hold, and the address space mapped for them (more, for room it may
// not use). Throws to refuse them.
using MemoryClaimCheck = std::function<void(std::uint64_t bytes, std::uint64_t mapped)>;

// Where the bytes of an image go, in order; the header last.
class ImageOut {
public:
    virtual ~ImageOut() = default;
    void put(const void* data, std::size_t size) {
        if (size == 0) return;  // an empty shard's data may be null
        write(static_cast<const std::uint8_t*>(data), size);
        at_ += size;
    }
    // Where the next `size` bytes may be built in place, zeroed; null when
    // they must be put() (a file).
    virtual std::uint8_t* in_place(std::size_t size) noexcept {
        (void)size;
        return nullptr;
    }
    // Counts `size` bytes built where in_place said as put.
    void put_in_place(std::size_t size) {
        advance(size);
        at_ += size;
    }
    void pad_to(std::uint64_t offset) {
        static constexpr std::uint8_t zeros[4096] = {};
        while (at_ < offset) put(zeros, static_cast<std::size_t>(std::min<std::uint64_t>(offset - at_, sizeof zeros)));
    }
    std::uint64_t at() const noexcept { return at_; }
    // The header, once every offset in it is known, over the zeros put first.
    virtual void put_header(const IndexHeader& header) = 0;

private:
    virtual void write(const std::uint8_t* data, std::size_t size) = 0;
    virtual void advance(std::size_t size) { (void)size; }
    std::uint64_t at_ = 0;
};

// Sorts the collected digests, on up to `threads` threads, and plans the
// image of what they hold: the header with its counts and bucket sections
// placed (the spills and the summary are placed as the image is put out).
// Throws IndexError when a kind holds more than a set may.
IndexHeader plan_image(DigestCollector& digests, unsigned threads);
// The same for a set of these distinct counts (by kind_number).
IndexHeader plan_image(const std::array<std::uint64_t, 3>& counts);
// The most bytes a planned image can take with a summary of this size: how
// much the buckets leave to the spills is known only once they are built.
std::uint64_t most_image_bytes(const IndexHeader& planned, std::size_t summary_size);
// The bytes it takes when no bucket spills, as for any set of hashes but
// one made to crowd the buckets: what a claim for it counts.
std::uint64_t planned_image_bytes(const IndexHeader& planned, std::size_t summary_size);
// Stretches of buckets built at once between writes, unless told: several
// for every core, not much memory (a stretch is 1 MiB of MD5 buckets).
inline constexpr std::uint64_t default_batch_stretches = 128;
// Lays the sorted digests out as planned and puts the whole image out, the
// collector emptied shard by shard; returns the header with every offset
// placed. Buckets are built on up to `threads` threads, batch_stretches
// stretches at a time.
IndexHeader put_image(DigestCollector& digests, IndexHeader planned, std::string_view summary, unsigned threads,
                      ImageOut& out, std::uint64_t batch_stretches = default_batch_stretches);
// The same from sorted runs (sorted_runs.h) whose distinct digests were
// planned: each kind merged, every run read through a buffer of
// buffer_bytes, and laid out batch_stretches stretches at a time, fewer
// once the digests gathered for a batch pass batch_digest_bytes. The image
// is the same, byte for byte, as one put out from a collector.
IndexHeader put_merged_image(const SortedRuns& runs, IndexHeader planned, std::string_view summary, unsigned threads,
                             std::size_t buffer_bytes, std::uint64_t batch_stretches,
                             std::uint64_t batch_digest_bytes, ImageOut& out);
// The bytes a batch of buckets takes with the digests laid out in it, for
// one stretch of the largest buckets (SHA-256's), about: what a budget
// divides by to find its batch.
std::uint64_t stretch_batch_bytes();

// The checksums of an image whose other bytes are final: its identity, the
// checksum table, the table's checksum and the header block's
// (index_format.h). What the image holds in their places is left out.
struct ImageSums {
    std::uint64_t identity = 0;
    std::uint64_t header_checksum = 0;
    std::uint64_t sums_checksum = 0;
    std::vector<std::uint64_t> blocks;  // the checksum table
};
// Sums the blocks on up to `threads` threads.
ImageSums sum_image(const std::uint8_t* data, const IndexHeader& header, unsigned threads);
// The checksum of a header block (header_size bytes) holding header, its
// own checksum field taken as 0.
std::uint64_t header_block_checksum(const std::uint8_t* header_block, const IndexHeader& header);
// Whether the checksum table of `header` holds: the table's own checksum.
bool sums_hold(const std::uint64_t* sums, const IndexHeader& header);
// Whether block `number` (block_size bytes) sums to its entry in sums.
bool block_holds(const std::uint8_t* block, std::uint64_t number, const IndexHeader& header,
                 const std::uint64_t* sums);
// Whether every checksum of a whole image holds: the header block's, the
// table's and each block's, the blocks summed on up to `threads` threads.
bool image_sums_hold(const std::uint8_t* data, const IndexHeader& header, unsigned threads);
// The header of an image of `size` bytes, checked: magic word, byte order,
// version, size, block size and the checksum table's place, counts. Throws
// IndexError.
IndexHeader checked_header(const std::uint8_t* data, std::size_t size);
// The same from the first header_size bytes of a file of `size` bytes.
IndexHeader checked_header(const std::uint8_t* header_block, std::size_t got, std::uint64_t size);
// What check_layout checks of the header alone: every section lies within
// the file. Throws IndexError.
void check_sections(const IndexHeader& header);
// Points tables at the image's tables once every offset a lookup can follow
// lies within it and every bucket and spilled digest is as the builder
// writes it, checked on up to `threads` threads. Throws IndexError.
void check_layout(const std::uint8_t* data, const IndexHeader& header, std::array<DigestTable, 3>& tables,
                  unsigned threads);

}  // namespace hashsift_server
