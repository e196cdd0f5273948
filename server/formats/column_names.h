// Which columns of a database, CSV header or hashdeep header hold hashes.
#pragma once

#include <optional>
#include <string_view>

#include "server/util/hash_kind.h"

namespace hashsift_server {

// A column name compared case-insensitively after removing quotes, '-',
// '_', spaces and a trailing "hash": md5, sha1 and sha256 remain (MD5,
// "SHA-1", sha256_hash, Sha256 all count). Anything else: nullopt.
std::optional<HashKind> column_kind(std::string_view name) noexcept;

// CSV alone also loads a column named "hash" after the same clean-up
// ("Hash", "HASH"): PowerShell's Get-FileHash | Export-Csv names its column
// so whichever algorithm it used, so each value's length tells its kind.
bool names_any_kind(std::string_view name) noexcept;

// How the line starts that PowerShell's Export-Csv (Windows PowerShell's by
// default) writes before a CSV header, naming the objects' type:
// "#TYPE Microsoft.Powershell.Utility.FileHash". Such a first line is
// passed over and the header read from the next.
inline constexpr std::string_view csv_type_line = "#TYPE ";

}  // namespace hashsift_server
