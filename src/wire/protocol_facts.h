// What client and server agree on about the lookup protocol: one place, so
// the two programs cannot drift apart. Standard C++ only: the Windows client
// builds it too.
#pragma once

#include <cstddef>
#include <string_view>

namespace hashsift::wire {

// The most hashes one query line carries.
inline constexpr std::size_t batch_size = 4096;

// The lengths of a hash word in hex digits: MD5, SHA-1, SHA-256.
inline constexpr std::size_t md5_digits = 32;
inline constexpr std::size_t sha1_digits = 40;
inline constexpr std::size_t sha256_digits = 64;
inline constexpr std::size_t longest_hash = sha256_digits;

// The request words.
inline constexpr std::string_view version_command = "Version:";
inline constexpr std::string_view query_command = "query";
inline constexpr std::string_view status_command = "STATUS";
inline constexpr std::string_view bye_command = "BYE";
inline constexpr std::string_view line_end = "\r\n";

// The longest legal request line, its CR LF included: a query of a full
// batch of SHA-256 hashes, each behind one space.
inline constexpr std::size_t longest_query_line =
    query_command.size() + batch_size * (1 + longest_hash) + line_end.size();
static_assert(longest_query_line == 266'247);

namespace detail {
// Arithmetic tests over a fixed length without an early exit, so the compiler
// checks many characters per instruction.
template <std::size_t length>
inline bool all_hex(const char* text) noexcept {
    unsigned char bad = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char digit = static_cast<unsigned char>(c - '0') < 10;
        const unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a') < 6;
        bad |= static_cast<unsigned char>((digit | letter) ^ 1);
    }
    return bad == 0;
}
}  // namespace detail

// A hash word: exactly 32, 40 or 64 hex digits, either case.
inline bool is_hash_word(std::string_view word) noexcept {
    switch (word.size()) {
        case md5_digits: return detail::all_hex<md5_digits>(word.data());
        case sha1_digits: return detail::all_hex<sha1_digits>(word.data());
        case sha256_digits: return detail::all_hex<sha256_digits>(word.data());
        default: return false;
    }
}

}  // namespace hashsift::wire
