// Splits a line into words at a delimiter, the way every text of the program is read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hashsift {

using TokenList = std::vector<std::string>;

// The delimiter is searched from one byte past each word's start, so a leading
// delimiter stays at the front of the first word and runs of delimiters leave one
// at the front of the next word. Carriage returns and line feeds are removed from
// every word, and words left empty are dropped.
TokenList tokenize(std::string_view text, char delimiter);

}  // namespace hashsift
