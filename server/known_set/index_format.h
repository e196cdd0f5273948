// The index file's format: what a reader must know to tell an index from
// another file and to find its parts.
//
// Layout (all offsets from the start; numbers in the writer's byte order,
// which the header records):
//   header      header_size bytes: magic, version, byte order, file size,
//               block size, identity, the header's own checksum, where the
//               checksum table lies and its checksum, per kind: count,
//               buckets, bucket size, where its buckets and its spill lie;
//               where the summary lies
//   buckets     per kind, at a page-aligned offset: the digest table's
//               buckets (digest_table.h), bucket_size bytes each
//   spills      per kind: the digests no bucket took, ascending
//   summary     UTF-8 text
//   sums        at a block-aligned offset, to the end of the file: the
//               checksum table, one uint64 per block of block_size bytes
//               from header_size to sums_offset
// Padding between sections is zero. Every byte is covered by a checksum,
// each XXH3 (checksum.h): the header block (its checksum field taken as 0)
// by header_checksum, the table by sums_checksum, and each block by its
// entry in the table, seeded with the index's identity and the block's
// number, so that a block of another index, or one from another place of
// this one, fails its check. A block is checked on its own as it is read,
// which lets a set be served from its file a block at a time.
//
// The identity comes from the content alone (the XXH3 of every block's
// unseeded XXH3, seeded with that of the header block without its three
// checksum fields), so that two builds of the same hashes and summary give
// the same bytes however they were made.
//
// Version 3 adds the block checksums and the identity; version 2 had one
// checksum over 16 MiB pieces, version 1 one sorted array per kind. An index
// of an earlier version is refused: rebuild it from its sources with -o.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace hashsift_server {

struct IndexHeader {
    static constexpr char magic_word[8] = {'\x89', 'H', 'S', 'I', 'D', 'X', '\r', '\n'};
    static constexpr std::uint32_t current_version = 3;
    static constexpr std::uint32_t byte_order_mark = 0x01020304;
    static constexpr std::uint64_t header_size = 4096;
    // A page: what the page cache holds and a read from disk costs the same
    // as a smaller one (bench/results.md).
    static constexpr std::uint64_t default_block_size = 4096;
    // Digests of one kind an index may hold (and a set built in memory).
    static constexpr std::uint64_t max_count = UINT32_MAX;

    struct Table {
        std::uint64_t count;  // distinct digests
        std::uint64_t buckets;
        std::uint64_t buckets_offset;
        std::uint64_t spill_count;
        std::uint64_t spill_offset;
        std::uint32_t bucket_size;
        std::uint32_t unused;
    };

    char magic[8];
    std::uint32_t version;
    std::uint32_t byte_order;
    std::uint64_t file_size;
    std::uint64_t block_size;
    std::uint64_t identity;
    std::uint64_t header_checksum;
    std::uint64_t sums_offset;
    std::uint64_t sums_checksum;
    Table tables[3];
    std::uint64_t summary_offset;
    std::uint64_t summary_size;

    // Blocks from header_size to sums_offset, each with its checksum.
    std::uint64_t block_count() const noexcept { return (sums_offset - header_size) / block_size; }
};
static_assert(sizeof(IndexHeader) == 224);

// Whether these first bytes of a file are an index's magic word.
inline bool starts_like_index(std::string_view first_bytes) noexcept {
    return first_bytes.size() >= sizeof IndexHeader::magic_word &&
           std::memcmp(first_bytes.data(), IndexHeader::magic_word, sizeof IndexHeader::magic_word) == 0;
}

}  // namespace hashsift_server
