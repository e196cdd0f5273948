#include "driver/hash_line.h"

#include <cstring>

namespace {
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

namespace {
// Arithmetic tests over a fixed length without an early exit, so the compiler
// checks many characters per instruction.
template <std::size_t length>
bool all_hex(const char* text) {
    unsigned char bad = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char digit = static_cast<unsigned char>(c - '0') < 10;
        const unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a') < 6;
        bad |= static_cast<unsigned char>((digit | letter) ^ 1);
    }
    return bad == 0;
}
}  // namespace

bool is_hash(std::string_view word) {
    switch (word.size()) {
        case 32: return all_hex<32>(word.data());
        case 40: return all_hex<40>(word.data());
        case 64: return all_hex<64>(word.data());
        default: return false;
    }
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
