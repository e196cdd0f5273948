// The three kinds of hash the server knows, and sets of them (for -d).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "wire/protocol_facts.h"

namespace hashsift_server {

enum class HashKind : std::uint8_t { md5 = 0, sha1 = 1, sha256 = 2 };

inline constexpr std::array<HashKind, 3> all_kinds = {HashKind::md5, HashKind::sha1,
                                                      HashKind::sha256};

inline constexpr std::size_t kind_number(HashKind kind) noexcept {
    return static_cast<std::size_t>(kind);
}

// Bytes of a binary digest: 16, 20 or 32.
inline constexpr std::size_t digest_size(HashKind kind) noexcept {
    constexpr std::size_t sizes[] = {16, 20, 32};
    return sizes[kind_number(kind)];
}

// "MD5", "SHA-1", "SHA-256": the names used in logs and STATUS.
inline constexpr std::string_view kind_label(HashKind kind) noexcept {
    constexpr std::string_view labels[] = {hashsift::wire::md5_name, hashsift::wire::sha1_name,
                                           hashsift::wire::sha256_name};
    return labels[kind_number(kind)];
}

// "md5", "sha1", "sha256": the names used on the command line and in columns.
inline constexpr std::string_view kind_word(HashKind kind) noexcept {
    constexpr std::string_view words[] = {"md5", "sha1", "sha256"};
    return words[kind_number(kind)];
}

// The kind whose hex form has this many digits.
inline constexpr std::optional<HashKind> kind_of_hex_length(std::size_t digits) noexcept {
    switch (digits) {
    case hashsift::wire::md5_digits: return HashKind::md5;
    case hashsift::wire::sha1_digits: return HashKind::sha1;
    case hashsift::wire::sha256_digits: return HashKind::sha256;
    default: return std::nullopt;
    }
}

class KindSet {
public:
    constexpr KindSet() = default;
    static constexpr KindSet all() noexcept { return KindSet(0b111); }
    constexpr bool has(HashKind kind) const noexcept { return bits_ >> kind_number(kind) & 1; }
    constexpr void add(HashKind kind) noexcept {
        bits_ = static_cast<std::uint8_t>(bits_ | 1u << kind_number(kind));
    }
    constexpr bool empty() const noexcept { return bits_ == 0; }
    constexpr bool operator==(const KindSet&) const = default;

private:
    explicit constexpr KindSet(std::uint8_t bits) : bits_(bits) {}
    std::uint8_t bits_ = 0;
};

}  // namespace hashsift_server
