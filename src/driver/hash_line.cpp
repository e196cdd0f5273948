#include "driver/hash_line.h"

#include <array>
#include <cstring>

namespace {
constexpr std::array<bool, 256> make_hex_table() {
    std::array<bool, 256> table{};
    for (char c : std::string_view("0123456789abcdefABCDEF")) table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr std::array<bool, 256> hex_digit = make_hex_table();

// The longest first word that can be accepted: a backslash and 64 digits.
constexpr std::size_t longest_word = 65;
}  // namespace

std::size_t clean_line(char* data, std::size_t size) {
    if (const void* nul = std::memchr(data, '\0', size))
        size = static_cast<std::size_t>(static_cast<const char*>(nul) - data);
    char* cr = static_cast<char*>(std::memchr(data, '\r', size));
    if (cr == nullptr) return size;
    char* out = cr;
    for (const char* in = cr; in != data + size; ++in)
        if (*in != '\r') *out++ = *in;
    return static_cast<std::size_t>(out - data);
}

bool is_hash(std::string_view word) {
    if (word.size() != 32 && word.size() != 40 && word.size() != 64) return false;
    for (char c : word)
        if (!hex_digit[static_cast<unsigned char>(c)]) return false;
    return true;
}

std::optional<HashSpan> find_hash(std::string_view line) {
    if (line.empty()) return std::nullopt;
    // The first word ends at the first space after its first byte; a word
    // longer than any hash need not be scanned to its end.
    const std::string_view head = line.substr(0, longest_word + 1);
    std::size_t end = head.find(' ', 1);
    if (end == std::string_view::npos) {
        if (line.size() > longest_word) return std::nullopt;
        end = line.size();
    }
    const std::string_view word = line.substr(0, end);
    if (is_hash(word)) return HashSpan{0, word.size()};
    if (word[0] == '\\' && is_hash(word.substr(1))) return HashSpan{1, word.size() - 1};
    return std::nullopt;
}
