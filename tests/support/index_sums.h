// Index bytes that a test or fuzz target changed, summed again as
// write_index sums them, so that what lies behind the checksums is reached.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "server/known_set/image_layout.h"

namespace hashsift_server::testing {

// Sums the image again in place; leaves it as it is when its header does
// not say where blocks and their table lie.
inline void reseal(std::uint8_t* image, std::size_t size) {
    if (size < IndexHeader::header_size) return;
    IndexHeader header;
    std::memcpy(&header, image, sizeof header);
    if (header.file_size != size || header.block_size < 512 || header.block_size > (1u << 20) ||
        !std::has_single_bit(header.block_size) || header.sums_offset < IndexHeader::header_size ||
        header.sums_offset > size || (header.sums_offset - IndexHeader::header_size) % header.block_size != 0 ||
        size - header.sums_offset != header.block_count() * sizeof(std::uint64_t)) {
        return;
    }
    const ImageSums sums = sum_image(image, header, 1);
    header.identity = sums.identity;
    header.sums_checksum = sums.sums_checksum;
    header.header_checksum = sums.header_checksum;
    std::memcpy(image, &header, sizeof header);
    if (!sums.blocks.empty()) {
        std::memcpy(image + header.sums_offset, sums.blocks.data(), sums.blocks.size() * sizeof(std::uint64_t));
    }
}

}  // namespace hashsift_server::testing
