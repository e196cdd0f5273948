// The order of digests: as memcmp would sort them, read as big-endian words.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hashsift_server {

inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// One load and a byte swap where the compiler has one: built of bytes, a
// digest just decoded into a vector register would be taken out of it a
// byte at a time.
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
#if defined(__GNUC__)
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
#else
    return std::uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
#endif
}

// Orders digests as memcmp would, four bytes at a time and without a call.
template <std::size_t N>
bool digest_less(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    for (std::size_t i = 0; i < N; i += 4) {
        const std::uint32_t x = load_be32(a + i);
        const std::uint32_t y = load_be32(b + i);
        if (x != y) return x < y;
    }
    return false;
}

}  // namespace hashsift_server
