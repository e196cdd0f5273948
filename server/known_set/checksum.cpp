/*
 * Mixes the bytes 32 at a time through four lanes, folds the lanes into one word, adds the size,
 * then takes in the tail and scrambles the result. The steps follow XXH64 but leave out its
 * four-byte tail step, so values differ when size % 8 is 4 or more. Index files store these
 * values, so changing any step invalidates them.
 */
#include "server/known_set/checksum.h"

#include <bit>
#include <cstring>

namespace hashsift_server {

namespace {

constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t prime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t prime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t prime5 = 0x27D4EB2F165667C5ull;

// Little-endian whatever the machine, so the value is the file's, not the host's.
std::uint64_t load64(const unsigned char* p) noexcept {
    std::uint64_t v;
    // Copied because p may be unaligned.
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

std::uint64_t round(std::uint64_t acc, std::uint64_t input) noexcept {
    acc += input * prime2;
    acc = std::rotl(acc, 31);
    return acc * prime1;
}

std::uint64_t merge(std::uint64_t acc, std::uint64_t lane) noexcept {
    acc ^= round(0, lane);
    return acc * prime1 + prime4;
}

}  // namespace

std::uint64_t checksum64(const void* data, std::size_t size, std::uint64_t seed) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char* const end = p + size;
    std::uint64_t h;
    if (size >= 32) {
        // Distinct starts keep equal input words from giving equal lanes.
        std::uint64_t v1 = seed + prime1 + prime2, v2 = seed + prime2, v3 = seed, v4 = seed - prime1;
        for (; end - p >= 32; p += 32) {
            v1 = round(v1, load64(p));
            v2 = round(v2, load64(p + 8));
            v3 = round(v3, load64(p + 16));
            v4 = round(v4, load64(p + 24));
        }
        h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
        h = merge(merge(merge(merge(h, v1), v2), v3), v4);
    } else {
        h = seed + prime5;
    }
    // Inputs under 32 bytes join here, having skipped the lanes.
    h += size;
    // For 45 bytes, the lanes take 32, this loop 8 and the next 5.
    for (; end - p >= 8; p += 8) h = std::rotl(h ^ round(0, load64(p)), 27) * prime1 + prime4;
    for (; p != end; ++p) h = std::rotl(h ^ (*p * prime5), 11) * prime1;
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime3;
    h ^= h >> 32;
    return h;
}

}  // namespace hashsift_server
