/*
 * Pins how tokenize cuts a line at a delimiter, including its odd treatment of repeated
 * delimiters, line ends and NUL bytes.
 */
#include "core/tokenizer.h"

#include <gtest/gtest.h>

namespace hashsift {
namespace {

struct TokenCase {
    std::string text;
    TokenList expected;
};

// Shows the text in failure messages instead of the raw bytes of the case.
void PrintTo(const TokenCase& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class TokenizeTest : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeTest, SplitsAtSpacesLikeTheProtocolReader) {
    EXPECT_EQ(tokenize(GetParam().text, ' '), GetParam().expected);
}

// A token's first character is taken as it is, even a delimiter, so "a   b" gives "a", " " and
// "b". CR and LF are dropped, but only after the cut: in "a \r b" the CR is the second token,
// which is then empty and left out. The NUL case passes its length, as a plain literal would end
// at the NUL.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, TokenizeTest,
    testing::Values(TokenCase{"", {}}, TokenCase{"abc", {"abc"}}, TokenCase{"a b", {"a", "b"}},
                    TokenCase{"a b ", {"a", "b"}}, TokenCase{" a b", {" a", "b"}},
                    TokenCase{"a  b", {"a", " b"}}, TokenCase{"a   b", {"a", " ", "b"}},
                    TokenCase{"a    b", {"a", " ", " b"}}, TokenCase{" ", {" "}},
                    TokenCase{"  ", {" "}}, TokenCase{"OK\r\n", {"OK"}},
                    TokenCase{"OK 0101\r\n", {"OK", "0101"}}, TokenCase{"a \r\n", {"a"}},
                    TokenCase{"\r\n", {}}, TokenCase{"a\rb\nc", {"abc"}},
                    TokenCase{"a \r b", {"a", "b"}}, TokenCase{std::string("a\0b c", 5), {std::string("a\0b", 3), "c"}}),
    [](const testing::TestParamInfo<TokenCase>& info) { return "case" + std::to_string(info.index); });

TEST(Tokenize, OtherDelimitersWorkTheSameWay) {
    EXPECT_EQ(tokenize(",a,,b,", ','), (TokenList{",a", ",b"}));
    EXPECT_EQ(tokenize("a b", ','), (TokenList{"a b"}));
}

}  // namespace
}  // namespace hashsift
