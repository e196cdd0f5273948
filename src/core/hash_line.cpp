#include "core/hash_line.h"

#include <cstring>

namespace hashsift {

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
