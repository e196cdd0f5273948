// The index file's checksums: XXH3 of libxxhash, 64 bits, seeded. Its
// values are the same on every machine for the same bytes and seed, and
// one core sums several gigabytes a second.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hashsift_server {

std::uint64_t checksum64(const void* data, std::size_t size, std::uint64_t seed = 0) noexcept;

// The seed of block `number`'s checksum in the index of this identity: a
// block of another index, or from another place, sums to another value.
inline std::uint64_t block_seed(std::uint64_t identity, std::uint64_t number) noexcept {
    return identity + (number + 1) * 0x9E3779B97F4A7C15ull;
}

}  // namespace hashsift_server
