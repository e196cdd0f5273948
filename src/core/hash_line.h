// Judging and cleaning one input line.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace hashsift {

// Where the hash stands in an accepted line.
struct HashSpan {
    std::size_t offset;
    std::size_t size;
};

// Makes the line text in place: every carriage return removed, wherever it
// stands. Returns the new length.
std::size_t clean_line(char* data, std::size_t size);

// Inline, like everything below: it runs for every input line.
namespace detail {
// Arithmetic tests over a fixed length without an early exit, so the compiler
// checks many characters per instruction.
template <std::size_t length>
inline bool all_hex(const char* text) {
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

inline bool is_hash(std::string_view word) {
    switch (word.size()) {
        case 32: return detail::all_hex<32>(word.data());
        case 40: return detail::all_hex<40>(word.data());
        case 64: return detail::all_hex<64>(word.data());
        default: return false;
    }
}

// A line is accepted when its first space-separated word is 32, 40 or 64
// hexadecimal digits, or one backslash followed by such a hash (the form GNU
// tools give lines whose file names they escaped); the backslash is not part of
// the hash. Only that first word is looked at.
inline std::optional<HashSpan> find_hash(std::string_view line) {
    // The first word ends at the first space after its first byte. A hash holds
    // no space, so the word is a hash of length L exactly when L hex digits are
    // followed by a space or by the end of the line: no search is needed.
    const std::size_t offset = !line.empty() && line[0] == '\\' ? 1 : 0;
    for (std::size_t length : {32u, 40u, 64u}) {
        const std::size_t end = offset + length;
        if (line.size() < end) break;
        if (line.size() == end || line[end] == ' ') {
            if (is_hash(line.substr(offset, length))) return HashSpan{offset, length};
            break;
        }
    }
    return std::nullopt;
}

}  // namespace hashsift
