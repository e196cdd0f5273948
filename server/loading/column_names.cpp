#include "server/loading/column_names.h"

#include <string>

namespace hashsift_server {

std::optional<HashKind> column_kind(std::string_view name) noexcept {
    // The longest name that can remain is "sha256hash"; anything longer
    // once stripped is no hash column, so a fixed buffer is enough.
    char kept[16];
    std::size_t size = 0;
    for (const char c : name) {
        if (c == '"' || c == '\'' || c == '`' || c == '-' || c == '_' || c == ' ') continue;
        if (size == sizeof kept) return std::nullopt;
        kept[size++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view stripped(kept, size);
    if (stripped.ends_with("hash")) stripped.remove_suffix(4);
    for (HashKind kind : all_kinds) {
        if (stripped == kind_word(kind)) return kind;
    }
    return std::nullopt;
}

}  // namespace hashsift_server
