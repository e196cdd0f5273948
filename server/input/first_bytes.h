// What a source's first bytes tell before its kind is told: how many of
// them are kept for telling it, the UTF-8 byte-order mark text may start
// with, and whether the source is compressed, by the magic bytes each
// compression format starts with, never by the file's name.
#pragma once

#include <cstddef>
#include <string_view>

namespace hashsift_server {

// How many first bytes a source keeps for telling its kind (fewer for a
// short file).
inline constexpr std::size_t detect_size = 64 * 1024;
// Text may start with one; it is no part of what the text holds.
inline constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";

enum class Compression { none, gzip, xz, zstd, bzip2 };

// By the magic bytes each format starts with (a zstd file may also start
// with a skippable frame, as multi-frame files do). A source's kind is then
// told from what it decompresses to.
Compression detect_compression(std::string_view first_bytes) noexcept;

// "gzip", "xz", "zstd", "bzip2"; "" for none.
std::string_view compression_name(Compression compression) noexcept;

}  // namespace hashsift_server
