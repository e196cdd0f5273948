// A fast 64-bit checksum for the index file: four independent lanes of
// multiply-rotate rounds, so one core checks several gigabytes a second.
// The lanes, rounds and constants are xxHash's XXH64; its tail is taken 8
// bytes and then 1 byte at a time, so its values are not XXH64's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hashsift_server {

// The same value on every machine for the same bytes.
std::uint64_t checksum64(const void* data, std::size_t size, std::uint64_t seed = 0) noexcept;

}  // namespace hashsift_server
