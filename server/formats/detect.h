// Telling a source's kind from its first bytes (of what they decompress
// to, when they are compressed), never from its name.
#pragma once

#include <string_view>

#include "server/input/first_bytes.h"

namespace hashsift_server {

enum class SourceFormat { text, csv, hashdeep, sqlite, index };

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

}  // namespace hashsift_server
