// The index file's format: what a reader must know to tell an index from
// another file and to find its parts.
//
// Layout (all offsets from the start; numbers in the writer's byte order,
// which the header records):
//   header      header_size bytes: magic, version, byte order, file size,
//               chunk size, checksum, per kind: count, buckets, bucket size,
//               where its buckets and its spill lie; where the summary lies
//   buckets     per kind, at a page-aligned offset: the digest table's
//               buckets (digest_table.h), bucket_size bytes each
//   spills      per kind: the digests no bucket took, ascending
//   summary     UTF-8 text
// Padding between sections is zero. The checksum covers every byte: each
// chunk_size piece after the header has its own checksum64, and the header
// (its checksum field taken as 0) seeds the checksum of that list (a hash
// list, a Merkle tree of two levels), so the pieces can be checked on all
// cores at once.
//
// Version 2 holds the digests in buckets of one or two cache lines; version
// 1 held them in one sorted array with a table of bucket positions. A
// version 1 index is refused: rebuild it from its sources with -o.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace hashsift_server {

struct IndexHeader {
    static constexpr char magic_word[8] = {'\x89', 'H', 'S', 'I', 'D', 'X', '\r', '\n'};
    static constexpr std::uint32_t current_version = 2;
    static constexpr std::uint32_t byte_order_mark = 0x01020304;
    static constexpr std::uint64_t header_size = 4096;
    static constexpr std::uint64_t default_chunk_size = std::uint64_t{16} << 20;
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
    std::uint64_t chunk_size;
    std::uint64_t checksum;
    Table tables[3];
    std::uint64_t summary_offset;
    std::uint64_t summary_size;
};
static_assert(sizeof(IndexHeader) == 200);

// Whether these first bytes of a file are an index's magic word.
inline bool starts_like_index(std::string_view first_bytes) noexcept {
    return first_bytes.size() >= sizeof IndexHeader::magic_word &&
           std::memcmp(first_bytes.data(), IndexHeader::magic_word, sizeof IndexHeader::magic_word) == 0;
}

}  // namespace hashsift_server
