#include "net/line_buffer.h"
#include "net/network_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hashsift {
namespace {

// Feeds the text in pieces of the given size, collecting each complete line.
std::vector<std::string> lines_of(const std::string& text, std::size_t piece) {
    // Text after the last line feed stays in the buffer and is not returned.
    LineBuffer buffer;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        buffer.feed(std::string_view(text).substr(at, piece));
        while (buffer.has_line()) lines.push_back(buffer.take_line());
    }
    return lines;
}

TEST(LineBuffer, LinesCutAtLineFeedsKeepTheirCarriageReturns) {
    // The explicit length keeps the NUL inside the text, and the split literal stops "\0" and the
    // "0" after it from being read as one octal escape.
    const std::string reply = std::string("OK\r\nOK 1\0" "0\r\nthird\n", 18);
    const std::vector<std::string> expected = {"OK\r", std::string("OK 1\0" "0\r", 7), "third"};
    for (std::size_t piece = 1; piece <= reply.size(); ++piece)
        EXPECT_EQ(lines_of(reply, piece), expected) << "piece " << piece;
}

TEST(LineBuffer, ClosedConnectionHandsOutTheRestOnceThenEnds) {
    LineBuffer buffer;
    buffer.feed("partial\r li\rne\n");
    EXPECT_EQ(buffer.take_line(), "partial\r li\rne");
    buffer.feed("half\r");
    // The read that meets the close gets the text as it is.
    EXPECT_EQ(buffer.take_rest(), "half\r");
    // take_rest has emptied the buffer, so nothing is left to hand out.
    EXPECT_THROW(buffer.take_after_close(), EOFException);

    buffer.feed("a\rb");
    // Unlike take_rest, take_after_close drops the carriage returns.
    EXPECT_EQ(buffer.take_after_close(), "ab");
    EXPECT_THROW(buffer.take_after_close(), EOFException);
}

TEST(LineBuffer, EndlessLineIsANetworkError) {
    LineBuffer buffer;
    const std::string chunk(8192, 'x');
    std::size_t fed = 0;
    // The loop's bound ends the test even if feed never throws. The chunk that throws is not
    // counted in fed.
    EXPECT_THROW(
        {
            while (fed <= 2 * LineBuffer::max_pending) {
                buffer.feed(chunk);
                fed += chunk.size();
            }
        },
        NetworkError);
    EXPECT_GT(fed, LineBuffer::max_pending - chunk.size());
    EXPECT_LE(fed, LineBuffer::max_pending + chunk.size());
}

// Text taken stays in the buffer until it is compacted away; lines come out
// in order, whole, whether they are taken as they come or left to pile up.
TEST(LineBuffer, LinesTakenOneAFeedComeOutInOrder) {
    std::string text;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 300; ++i) {
        expected.push_back(std::string(i * 7 % 50, static_cast<char>('a' + i % 26)) + "\r");
        text += expected.back() + "\n";
    }
    for (std::size_t piece : {1u, 5u, 64u, 1000u}) {
        LineBuffer buffer;
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < text.size(); at += piece) {
            buffer.feed(std::string_view(text).substr(at, piece));
            if (buffer.has_line()) lines.push_back(buffer.take_line());
        }
        while (buffer.has_line()) lines.push_back(buffer.take_line());
        EXPECT_EQ(lines, expected) << "piece " << piece;
        EXPECT_THROW(buffer.take_after_close(), EOFException);
    }
}

// Only the text not yet taken counts towards the cap.
TEST(LineBuffer, TakenTextDoesNotCountTowardsTheCap) {
    LineBuffer buffer;
    const std::size_t first = LineBuffer::max_pending / 2;
    buffer.feed("ab\n" + std::string(first, 'x'));
    EXPECT_EQ(buffer.take_line(), "ab");
    EXPECT_NO_THROW(buffer.feed(std::string(LineBuffer::max_pending - first, 'x')));
    EXPECT_THROW(buffer.feed("x"), NetworkError);
}

TEST(LineBuffer, LongTextWithLineFeedsIsFine) {
    LineBuffer buffer;
    const std::string line = std::string(600 * 1024, 'y') + "\n";
    // Both lines, 614,401 bytes each, are waiting before the first is taken.
    buffer.feed(line);
    buffer.feed(line);
    EXPECT_EQ(buffer.take_line().size(), line.size() - 1);
    EXPECT_EQ(buffer.take_line().size(), line.size() - 1);
}

}  // namespace
}  // namespace hashsift
