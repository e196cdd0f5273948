// Telling a source's kind, and whether it is compressed, from its first
// bytes, never from its name.
#pragma once

#include <cstddef>
#include <string_view>

namespace hashsift_server {

enum class SourceFormat { text, csv, hashdeep, sqlite, index };

// How many first bytes detect_format wants to see (fewer for a short file).
inline constexpr std::size_t detect_size = 64 * 1024;
// Text may start with one; it is no part of what the text holds.
inline constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";

// SQLite's and the index's magic words; "%%%% HASHDEEP" on the first line;
// a first line (or, after a "#TYPE" line of PowerShell's, the second) that
// does not start with a hash and, read as CSV, names a column the CSV
// reader loads (column_kind, names_any_kind); else a hash list. Throws
// LoadError, with the reason alone, for UTF-16, for other binary data, and
// for all of a file (first_bytes shorter than a magic word) that is the
// start of an index's magic word: a truncated index.
SourceFormat detect_format(std::string_view first_bytes);

std::string_view format_name(SourceFormat format) noexcept;

// Whether the bytes start with SQLite's magic word.
bool starts_like_sqlite(std::string_view first_bytes) noexcept;

enum class Compression { none, gzip, xz, zstd, bzip2 };

// By the magic bytes each format starts with (a zstd file may also start
// with a skippable frame, as multi-frame files do). A source is judged by
// detect_format on what it decompresses to.
Compression detect_compression(std::string_view first_bytes) noexcept;

// "gzip", "xz", "zstd", "bzip2"; "" for none.
std::string_view compression_name(Compression compression) noexcept;

}  // namespace hashsift_server
