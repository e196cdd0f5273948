// The known set as one block of bytes, the same in memory and in an index
// file: a header, then for each kind its digest table (digests, then bucket
// positions), then a text summary of the sources. An index file is mapped
// and served as it lies, so a start from one parses and sorts nothing.
//
// Layout (all offsets from the start; numbers in the writer's byte order,
// which the header records):
//   header      header_size bytes: magic, version, byte order, file size,
//               chunk size, checksum, per kind: count, offsets, bucket bits;
//               where the summary lies
//   per kind    digests (count * 16, 20 or 32 bytes, ascending) at a
//               page-aligned offset, then (1 << bits) + 1 positions (uint32)
//   summary     UTF-8 text
// Padding between sections is zero. The checksum covers every byte: each
// chunk_size piece after the header has its own checksum64, and the header
// (its checksum field taken as 0) seeds the checksum of that list, so the
// pieces can be checked on all cores at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/digest_collector.h"
#include "server/digest_table.h"
#include "server/hash_kind.h"
#include "server/mapping.h"

namespace hashsift_server {

// An index that cannot be written, or read and trusted; what() says why.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct IndexHeader {
    static constexpr char magic_word[8] = {'\x89', 'H', 'S', 'I', 'D', 'X', '\r', '\n'};
    static constexpr std::uint32_t current_version = 1;
    static constexpr std::uint32_t byte_order_mark = 0x01020304;
    static constexpr std::uint64_t header_size = 4096;
    static constexpr std::uint64_t default_chunk_size = std::uint64_t{16} << 20;

    struct Table {
        std::uint64_t count;
        std::uint64_t items_offset;
        std::uint64_t index_offset;
        std::uint32_t bits;
        std::uint32_t unused;
    };

    char magic[8];
    std::uint32_t version;
    std::uint32_t byte_order;
    std::uint64_t file_size;
    std::uint64_t chunk_size;
    std::uint64_t checksum;
    Table tables[3];
    std::uint64_t summary_offset;
    std::uint64_t summary_size;
};
static_assert(sizeof(IndexHeader) == 152);

// Whether these first bytes of a file are an index's magic word.
bool starts_like_index(std::string_view first_bytes) noexcept;

// The tables of a known set and the memory they lie in.
class KnownSet {
public:
    KnownSet();

    const DigestTable& table(HashKind kind) const noexcept { return tables_[kind_number(kind)]; }
    std::uint64_t count(HashKind kind) const noexcept { return table(kind).count; }
    // What the set was built from, as the index records it.
    const std::string& summary() const noexcept { return summary_; }

    // Serves only these kinds (-d on an index): the others look empty.
    void keep_only(KindSet kinds) noexcept;

    // Sorts the collected digests and lays them out in memory as an index
    // image; the collector is emptied shard by shard as it goes.
    static KnownSet build(DigestCollector& digests, std::string_view summary);
    // Maps an index file and checks all of it. Throws IndexError.
    static KnownSet open(const std::string& path);
    // Checks an image: header, checksums (when check_sums), layout. Throws
    // IndexError. The set refers to data, which must outlive it.
    static KnownSet view(const std::uint8_t* data, std::size_t size, bool check_sums);

private:
    Mapping memory_;
    std::array<DigestTable, 3> tables_;
    std::string summary_;
};

// Writes the image of the collected digests to path: under a temporary
// name in the same folder, renamed to path only once complete and synced.
// The collector is emptied. Returns the distinct hashes of each kind.
// Throws IndexError.
std::array<std::uint64_t, 3> write_index(DigestCollector& digests, std::string_view summary, const std::string& path);

}  // namespace hashsift_server
