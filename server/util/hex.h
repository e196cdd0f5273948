// Hexadecimal digests: decoding without a branch per digit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "wire/protocol_facts.h"

namespace hashsift_server {

inline constexpr bool little_endian = std::endian::native == std::endian::little;

// The portable decoding of decode_hex below. Every digit takes the same
// arithmetic, so the compiler turns the first loop into vector code.
template <std::size_t N>
inline bool decode_hex_portable(const char* text, std::uint8_t* out) noexcept {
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

#if defined(__SSE2__)
// Sixteen digits at text into eight bytes at out; false when one is no hex
// digit (out is then garbage). No branch: a caller that decodes several
// pieces checks them all at once.
inline bool decode_hex16_sse2(const char* text, std::uint8_t* out) noexcept {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    // Unsigned "x <= limit" as "x - limit saturates to 0".
    const __m128i digit = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i zero = _mm_setzero_si128();
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_subs_epu8(digit, _mm_set1_epi8(9)), zero);
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_subs_epu8(letter, _mm_set1_epi8(5)), zero);
    const __m128i nibbles = _mm_or_si128(_mm_and_si128(is_digit, digit),
                                         _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    // Each 16-bit lane holds a byte's two digits, the first in its low half.
    const __m128i high = _mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00FF)), 4);
    const __m128i bytes = _mm_or_si128(high, _mm_srli_epi16(nibbles, 8));
    const __m128i packed = _mm_packus_epi16(bytes, bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
    return _mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) == 0xFFFF;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define HASHSIFT_HEX_AVX2 1
inline bool cpu_has_avx2() noexcept { return __builtin_cpu_supports("avx2"); }

// 32 digits at text into 16 bytes at out with AVX2, for processors that
// have it (cpu_has_avx2; the caller is compiled for AVX2 to inline it): a
// third of the instructions of the SSE2 way. False when one is no hex
// digit (out is then garbage).
[[gnu::target("avx2")]] inline bool decode_hex32_avx2(const char* text, std::uint8_t* out) noexcept {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
    const __m256i digit = _mm256_sub_epi8(chars, _mm256_set1_epi8('0'));
    const __m256i letter = _mm256_sub_epi8(_mm256_or_si256(chars, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
    // Unsigned "x <= limit" as "min(x, limit) == x".
    const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(digit, _mm256_set1_epi8(9)), digit);
    const __m256i is_letter = _mm256_cmpeq_epi8(_mm256_min_epu8(letter, _mm256_set1_epi8(5)), letter);
    const __m256i nibbles = _mm256_blendv_epi8(_mm256_add_epi8(letter, _mm256_set1_epi8(10)), digit, is_digit);
    // Two digits a byte: the first times 16 plus the second, in 16-bit lanes.
    const __m256i pairs = _mm256_maddubs_epi16(nibbles, _mm256_set1_epi16(0x0110));
    const __m256i packed = _mm256_packus_epi16(pairs, pairs);  // bytes 0-7 and 16-23
    const __m128i low = _mm256_castsi256_si128(packed);
    const __m128i high = _mm256_extracti128_si256(packed, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(low, high));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(is_digit, is_letter))) == 0xFFFFFFFFu;
}

#endif

// Decodes the 2 * N hex digits at text into out (either letter case).
// Returns false when any of them is not a hex digit; out is then garbage.
// Reads exactly those digits. Where SSE2 is there (every x86-64), sixteen
// digits at a time, the last piece overlapping the one before when 2 * N is
// no multiple of 16.
template <std::size_t N>
inline bool decode_hex(const char* text, std::uint8_t* out) noexcept {
#if defined(__SSE2__)
    if constexpr (N >= 8) {
        bool ok = true;
        for (std::size_t at = 0; at + 8 <= N; at += 8) ok &= decode_hex16_sse2(text + 2 * at, out + at);
        if constexpr (N % 8 != 0) ok &= decode_hex16_sse2(text + 2 * N - 16, out + N - 8);
        return ok;
    }
#endif
    return decode_hex_portable<N>(text, out);
}

// A hash word of a request into its digest: the protocol's hash-word rule
// (wire::is_hash_word) checked as the word is decoded, in one pass. Returns
// the digest's size, 0 for a word that is no hash (digest is then garbage).
// The tests hold it equal to the rule on every byte and every length.
inline std::size_t decode_hash_word(std::string_view word, std::uint8_t* digest) noexcept {
    constexpr std::size_t md5 = hashsift::wire::md5_digits / 2;
    constexpr std::size_t sha1 = hashsift::wire::sha1_digits / 2;
    constexpr std::size_t sha256 = hashsift::wire::sha256_digits / 2;
    switch (word.size()) {
    case 2 * md5: return decode_hex<md5>(word.data(), digest) ? md5 : 0;
    case 2 * sha1: return decode_hex<sha1>(word.data(), digest) ? sha1 : 0;
    case 2 * sha256: return decode_hex<sha256>(word.data(), digest) ? sha256 : 0;
    default: return 0;
    }
}

}  // namespace hashsift_server
