/*
 * Strips carriage returns in place by sliding the kept bytes left: "a\rb\r", size 4, becomes "ab"
 * and returns 2.
 */
#include "core/hash_line.h"

#include <cstring>

namespace hashsift {

std::size_t clean_line(char* data, std::size_t size) {
    char* cr = static_cast<char*>(std::memchr(data, '\r', size));
    if (cr == nullptr) return size;
    char* out = cr;
    for (const char* in = cr; in != data + size; ++in)
        if (*in != '\r') *out++ = *in;
    return static_cast<std::size_t>(out - data);
}

}  // namespace hashsift
