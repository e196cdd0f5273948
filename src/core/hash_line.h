// Judging and cleaning one input line.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "wire/protocol_facts.h"

namespace hashsift {

// Where the hash stands in an accepted line.
struct HashSpan {
    std::size_t offset;
    std::size_t size;
};

// Makes the line text in place: every carriage return removed, wherever it
// stands. Returns the new length.
std::size_t clean_line(char* data, std::size_t size);

// Inline: it runs for every input line. A line is accepted when its first space-separated word is 32, 40 or 64
// hexadecimal digits, or one backslash followed by such a hash (the form GNU
// tools give lines whose file names they escaped); the backslash is not part of
// the hash. Only that first word is looked at.
inline std::optional<HashSpan> find_hash(std::string_view line) {
    // The first word ends at the first space after its first byte. A hash holds
    // no space, so the word is a hash of length L exactly when L hex digits are
    // followed by a space or by the end of the line: no search is needed.
    const std::size_t offset = !line.empty() && line[0] == '\\' ? 1 : 0;
    for (std::size_t length : {wire::md5_digits, wire::sha1_digits, wire::sha256_digits}) {
        const std::size_t end = offset + length;
        if (line.size() < end) break;
        if (line.size() == end || line[end] == ' ') {
            if (wire::is_hash_word(line.substr(offset, length))) return HashSpan{offset, length};
            break;
        }
    }
    return std::nullopt;
}

}  // namespace hashsift
