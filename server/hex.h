// Hexadecimal digests: decoding without a branch per digit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hashsift_server {

inline constexpr bool little_endian = std::endian::native == std::endian::little;

// Decodes the 2 * N hex digits at text into out (either letter case).
// Returns false when any of them is not a hex digit; out is then garbage.
// Every digit takes the same arithmetic, so the compiler turns the first
// loop into vector code.
template <std::size_t N>
inline bool decode_hex(const char* text, std::uint8_t* out) noexcept {
    std::uint8_t value[2 * N];
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < 2 * N; ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        const auto digit = static_cast<std::uint8_t>(c - '0');
        const auto letter = static_cast<std::uint8_t>((c | 0x20) - 'a');  // either case
        const bool is_digit = digit < 10;
        const bool is_letter = letter < 6;
        bad |= static_cast<std::uint8_t>(!(is_digit | is_letter));
        value[i] = is_digit ? digit : static_cast<std::uint8_t>(letter + 10);
    }
    // Joining the two digits of a byte through 16-bit lanes gives the
    // compiler a loop without a stride, which it turns into vector code too.
    std::uint16_t pairs[N];
    std::memcpy(pairs, value, sizeof pairs);
    for (std::size_t i = 0; i < N; ++i) {
        const unsigned pair = pairs[i];
        const unsigned first = little_endian ? pair & 0x0F : pair >> 8;
        const unsigned second = little_endian ? (pair >> 8) & 0x0F : pair & 0x0F;
        out[i] = static_cast<std::uint8_t>((first << 4) | second);
    }
    return bad == 0;
}

}  // namespace hashsift_server
