/*
 * Cuts text at a delimiter into owned strings, then strips line-ending bytes and drops the words
 * left with nothing.
 */
#include "core/tokenizer.h"

#include <algorithm>

namespace hashsift {

TokenList tokenize(std::string_view text, char delimiter) {
    TokenList tokens;
    const std::size_t n = text.size();
    std::size_t start = 0;
    while (start < n) {
        std::size_t stop = text.find(delimiter, start + 1);
        if (stop == std::string_view::npos) stop = n;
        tokens.emplace_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    for (std::string& token : tokens) {
        std::erase(token, '\r');
        std::erase(token, '\n');
    }
    // Has to follow the stripping: a word of just "\r\n" becomes empty there.
    std::erase_if(tokens, [](const std::string& token) { return token.empty(); });
    return tokens;
}

}  // namespace hashsift
