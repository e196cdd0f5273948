// The input rules written the plain way, to check the fast judge against.
#pragma once

#include "core/tokenizer.h"

#include <optional>
#include <string>
#include <string_view>

namespace hashsift {

inline bool is_hash_by_definition(std::string_view word) {
    if (word.size() != 32 && word.size() != 40 && word.size() != 64) return false;
    for (const char c : word) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !letter) return false;
    }
    return true;
}

// The text of one line of standard input (without its line feed) as the rules
// make it: every carriage return removed. A NUL byte anywhere makes the input
// no text, refused whole from that line on: then there is no text.
inline std::optional<std::string> text_by_definition(std::string_view raw) {
    std::string text;
    for (const char c : raw) {
        if (c == '\0') return std::nullopt;
        if (c != '\r') text.push_back(c);
    }
    return text;
}

// Split the line, judge its first word: a hash, or a backslash and a hash.
inline std::optional<std::string> hash_by_definition(std::string_view line) {
    const TokenList words = tokenize(line, ' ');
    if (words.empty()) return std::nullopt;
    const std::string& first = words[0];
    if (is_hash_by_definition(first)) return first;
    if (first.size() > 1 && first[0] == '\\' && is_hash_by_definition(first.substr(1)))
        return first.substr(1);
    return std::nullopt;
}

}  // namespace hashsift
