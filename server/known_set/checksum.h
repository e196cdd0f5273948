// A fast 64-bit checksum for the index file: four independent lanes of
// multiply-rotate rounds, so one core checks several gigabytes a second.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hashsift_server {

// The same value on every machine for the same bytes.
std::uint64_t checksum64(const void* data, std::size_t size, std::uint64_t seed = 0) noexcept;

}  // namespace hashsift_server
