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

}  // namespace hashsift_server
