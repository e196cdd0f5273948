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

// Makes the line text in place: it ends before the first NUL byte and holds no
// carriage return. Returns the new length.
std::size_t clean_line(char* data, std::size_t size);

// A line is accepted when its first space-separated word is 32, 40 or 64
// hexadecimal digits, or one backslash followed by such a hash (the form GNU
// tools give lines whose file names they escaped); the backslash is not part of
// the hash. Only that first word is looked at.
std::optional<HashSpan> find_hash(std::string_view line);

bool is_hash(std::string_view word);

}  // namespace hashsift
