#include "server/input/first_bytes.h"

namespace hashsift_server {

Compression detect_compression(std::string_view bytes) noexcept {
    if (bytes.starts_with("\x1F\x8B\x08")) return Compression::gzip;  // deflate, the one method gzip has
    if (bytes.starts_with(std::string_view("\xFD" "7zXZ\0", 6))) return Compression::xz;
    if (bytes.starts_with("\x28\xB5\x2F\xFD")) return Compression::zstd;
    if (bytes.size() >= 4 && (bytes[0] & 0xF0) == 0x50 && bytes.substr(1, 3) == "\x2A\x4D\x18") return Compression::zstd;
    // "BZh", the block size, then a block's magic number or the end of an
    // empty stream: so that a text file that starts with "BZh" stays text.
    if (bytes.size() >= 10 && bytes.starts_with("BZh") && bytes[3] >= '1' && bytes[3] <= '9' &&
        (bytes.substr(4, 6) == "\x31\x41\x59\x26\x53\x59" || bytes.substr(4, 6) == "\x17\x72\x45\x38\x50\x90")) {
        return Compression::bzip2;
    }
    return Compression::none;
}

std::string_view compression_name(Compression compression) noexcept {
    switch (compression) {
    case Compression::none: return "";
    case Compression::gzip: return "gzip";
    case Compression::xz: return "xz";
    case Compression::zstd: return "zstd";
    case Compression::bzip2: return "bzip2";
    }
    return "?";
}

}  // namespace hashsift_server
