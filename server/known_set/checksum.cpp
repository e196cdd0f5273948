/*
 * Sums a whole buffer in one stateless call.
 */
#include "server/known_set/checksum.h"

#include <xxhash.h>

namespace hashsift_server {

std::uint64_t checksum64(const void* data, std::size_t size, std::uint64_t seed) noexcept {
    // Seed 0 gives plain XXH3_64bits.
    return XXH3_64bits_withSeed(data, size, seed);
}

}  // namespace hashsift_server
