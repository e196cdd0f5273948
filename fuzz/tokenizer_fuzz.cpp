// The tokenizer against a byte-at-a-time reading of its rule, for any text and
// any delimiter.
#include "core/tokenizer.h"
#include "fuzz_support.h"

using namespace hashsift;

namespace {
// A word takes its first byte whatever it is, then runs up to the next
// delimiter, which it swallows; CR and LF vanish and empty words are dropped.
TokenList tokenize_by_definition(std::string_view text, char delimiter) {
    TokenList words;
    std::string word;
    bool in_word = false;
    for (const char c : text) {
        if (!in_word) {
            word.assign(1, c);
            in_word = true;
        } else if (c == delimiter) {
            words.push_back(word);
            in_word = false;
        } else {
            word.push_back(c);
        }
    }
    if (in_word) words.push_back(word);
    TokenList kept;
    for (std::string& w : words) {
        std::string clean;
        for (const char c : w)
            if (c != '\r' && c != '\n') clean.push_back(c);
        if (!clean.empty()) kept.push_back(clean);
    }
    return kept;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzData input(data, size);
    // Mostly the space every caller uses; sometimes any byte.
    const char delimiter = input.flag() ? static_cast<char>(input.small(255)) : ' ';
    const std::string_view text = input.rest();
    FUZZ_CHECK(tokenize(text, delimiter) == tokenize_by_definition(text, delimiter));
    return 0;
}
