#include "server/formats/column_names.h"

namespace hashsift_server {

namespace {

// The longest name that can remain is "sha256hash"; anything longer once
// stripped is no hash column, so a fixed buffer is enough.
struct Stripped {
    char kept[16];
    std::size_t size = 0;
    bool too_long = false;

    explicit Stripped(std::string_view name) noexcept {
        for (const char c : name) {
            if (c == '"' || c == '\'' || c == '`' || c == '-' || c == '_' || c == ' ') continue;
            if (size == sizeof kept) {
                too_long = true;
                return;
            }
            kept[size++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    std::string_view text() const noexcept { return too_long ? std::string_view() : std::string_view(kept, size); }
};

}  // namespace

std::optional<HashKind> column_kind(std::string_view name) noexcept {
    const Stripped stripped(name);
    std::string_view text = stripped.text();
    if (text.ends_with("hash")) text.remove_suffix(4);
    for (HashKind kind : all_kinds) {
        if (text == kind_word(kind)) return kind;
    }
    return std::nullopt;
}

bool names_any_kind(std::string_view name) noexcept {
    return Stripped(name).text() == "hash";
}

}  // namespace hashsift_server
