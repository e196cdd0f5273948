#include "core/hash_line.h"
#include "hash_reference.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace hashsift {
namespace {

std::optional<std::string> hash_by_fast_path(const std::string& line) {
    const std::optional<HashSpan> span = find_hash(line);
    if (!span) return std::nullopt;
    return line.substr(span->offset, span->size);
}

TEST(FindHash, AgreesWithTheTokenizerOnRandomLines) {
    // Lines built from the bytes that matter: hex digits, spaces, backslashes,
    // other letters and high bytes, with lengths around every hash length.
    const std::string alphabet = "0123456789abcdefABCDEF \\g\xe9\t";
    std::mt19937 random(12345);
    for (int round = 0; round < 200000; ++round) {
        const int length = std::uniform_int_distribution<int>(0, 140)(random);
        std::string line;
        const bool mostly_hex = round % 2 == 0;
        for (int i = 0; i < length; ++i) {
            const int pick = std::uniform_int_distribution<int>(0, 1000)(random);
            if (mostly_hex && pick < 970)
                line.push_back(alphabet[pick % 16]);
            else
                line.push_back(alphabet[pick % alphabet.size()]);
        }
        // Put a space exactly where a hash would end, often enough to hit accepts.
        const std::size_t ends[] = {32, 33, 40, 41, 64, 65};
        const std::size_t end = ends[round % 6];
        if (round % 3 != 0 && line.size() > end) line[end] = ' ';
        ASSERT_EQ(hash_by_fast_path(line), hash_by_definition(line)) << "line: " << line;
    }
}

TEST(FindHash, AcceptsEachHashLengthWithOrWithoutBackslash) {
    for (std::size_t length : {32u, 40u, 64u}) {
        const std::string hash(length, 'a');
        EXPECT_EQ(hash_by_fast_path(hash), hash);
        EXPECT_EQ(hash_by_fast_path(hash + "  name with spaces"), hash);
        EXPECT_EQ(hash_by_fast_path("\\" + hash + "  back\\\\slash"), hash);
        EXPECT_EQ(hash_by_fast_path(hash + std::string(5000, 'x')), std::nullopt);
        EXPECT_EQ(hash_by_fast_path(" " + hash), std::nullopt);
        EXPECT_EQ(hash_by_fast_path("\\\\" + hash), std::nullopt);
        EXPECT_EQ(hash_by_fast_path(hash.substr(1)), std::nullopt);
    }
    EXPECT_EQ(hash_by_fast_path(""), std::nullopt);
    EXPECT_EQ(hash_by_fast_path("\\"), std::nullopt);
}

// A line that reaches cleaning holds no NUL: the reader stops at one.
TEST(CleanLine, DropsCarriageReturns) {
    struct Case {
        std::string raw;
        std::string clean;
    } cases[] = {
        {"abc", "abc"},
        {"abc\r", "abc"},
        {"\ra\rb\r\rc\r", "abc"},
        {"ab c\rd", "ab cd"},
        {"\r\r", ""},
        {"", ""},
    };
    for (Case& c : cases) {
        std::string line = c.raw;
        line.resize(clean_line(line.data(), line.size()));
        EXPECT_EQ(line, c.clean);
    }
}

}  // namespace
}  // namespace hashsift
