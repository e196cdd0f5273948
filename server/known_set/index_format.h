// The index file's format: what a reader must know to tell an index from
// another file and to find its parts.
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

#include <cstdint>
#include <cstring>
#include <string_view>

namespace hashsift_server {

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
inline bool starts_like_index(std::string_view first_bytes) noexcept {
    return first_bytes.size() >= sizeof IndexHeader::magic_word &&
           std::memcmp(first_bytes.data(), IndexHeader::magic_word, sizeof IndexHeader::magic_word) == 0;
}

}  // namespace hashsift_server
