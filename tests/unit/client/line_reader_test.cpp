#include "driver/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hashsift {
namespace {

// Hands out the input in chunks of the given size; then a read error if asked.
struct ChunkedSource {
    std::string input;
    std::size_t chunk;
    bool fail_at_end = false;
    std::size_t position = 0;

    long operator()(char* buffer, std::size_t size) {
        if (position == input.size()) return fail_at_end ? -1 : 0;
        const std::size_t n = std::min({chunk, size, input.size() - position});
        std::copy_n(input.data() + position, n, buffer);
        position += n;
        return static_cast<long>(n);
    }
};

struct ReadResult {
    std::vector<std::string> lines;
    LineReader::Status last;
};

ReadResult read_all(ChunkedSource source) {
    LineReader reader(std::ref(source));
    ReadResult result;
    LineReader::Line line;
    while ((result.last = reader.next(line)) == LineReader::Status::line) {
        result.lines.emplace_back(line.data, line.size);
        // A line called plain must really hold neither byte that cleaning removes.
        const bool plain = result.lines.back().find_first_of(std::string("\r\0", 2)) == std::string::npos;
        EXPECT_EQ(line.plain, plain) << "line " << result.lines.size();
    }
    return result;
}

TEST(LineReader, SameLinesWhateverTheChunkSize) {
    const std::string input = "first\nsecond line\r\n\n" + std::string(700000, 'x') + "\nlast";
    const std::vector<std::string> expected = {"first", "second line\r", "", std::string(700000, 'x'),
                                               "last"};
    for (std::size_t chunk : {1ul, 2ul, 7ul, 4096ul, 1ul << 20}) {
        const ReadResult result = read_all({input, chunk});
        EXPECT_EQ(result.lines, expected) << "chunk " << chunk;
        EXPECT_EQ(result.last, LineReader::Status::end);
    }
}

TEST(LineReader, EmptyInputAndTrailingLineFeed) {
    EXPECT_TRUE(read_all({"", 10}).lines.empty());
    EXPECT_EQ(read_all({"a\n", 10}).lines, (std::vector<std::string>{"a"}));
    EXPECT_EQ(read_all({"\n", 10}).lines, (std::vector<std::string>{""}));
}

TEST(LineReader, ReadErrorComesAfterThePartialLine) {
    ChunkedSource source{"one\ntwo\npart", 3, true};
    const ReadResult result = read_all(source);
    EXPECT_EQ(result.lines, (std::vector<std::string>{"one", "two", "part"}));
    EXPECT_EQ(result.last, LineReader::Status::error);

    ChunkedSource clean_cut{"one\n", 3, true};
    const ReadResult at_line_end = read_all(clean_cut);
    EXPECT_EQ(at_line_end.lines, (std::vector<std::string>{"one"}));
    EXPECT_EQ(at_line_end.last, LineReader::Status::error);
}

TEST(LineReader, PlainFlagFollowsCarriageReturnsAndNulsAcrossBlocks) {
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        input += "line " + std::to_string(i);
        if (i % 7 == 0) input += "\r";
        if (i % 11 == 0) input.push_back('\0');
        if (i % 13 == 0) input += "mid\rdle";
        input += "\n";
    }
    input += "last\r";
    for (std::size_t chunk : {1ul, 5ul, 64ul, 100000ul}) {
        const ReadResult result = read_all({input, chunk});
        EXPECT_EQ(result.lines.size(), 3001u) << "chunk " << chunk;
    }
}

TEST(LineReader, NulBytesPassThrough) {
    const ReadResult result = read_all({std::string("a\0b\nc", 5), 2});
    EXPECT_EQ(result.lines, (std::vector<std::string>{std::string("a\0b", 3), "c"}));
}

// Input that comes in pieces; only the pieces that have "come" are ready.
struct ArrivingSource {
    std::vector<std::string> pieces;
    std::size_t arrived = 0;  // pieces that may be read now
    std::size_t next = 0;

    long read(char* buffer, std::size_t size) {
        if (next == pieces.size()) return 0;
        EXPECT_LT(next, arrived) << "a read that would wait";
        const std::string& piece = pieces[next++];
        EXPECT_LE(piece.size(), size);
        std::copy(piece.begin(), piece.end(), buffer);
        return static_cast<long>(piece.size());
    }
    bool ready() const { return next < arrived || next == pieces.size(); }
};

TEST(LineReader, AtHandReadsOnlyWhatHasCome) {
    ArrivingSource source{{"one\ntw", "o\nthree\n", "four"}};
    LineReader reader([&](char* b, std::size_t n) { return source.read(b, n); },
                      [&] { return source.ready(); });
    LineReader::Line line;
    const auto text = [&] { return std::string(line.data, line.size); };
    EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::later);  // nothing yet
    source.arrived = 1;
    ASSERT_EQ(reader.next_at_hand(line), LineReader::Status::line);
    EXPECT_EQ(text(), "one");
    // Half a line is not a line yet.
    EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::later);
    source.arrived = 2;
    ASSERT_EQ(reader.next_at_hand(line), LineReader::Status::line);
    EXPECT_EQ(text(), "two");
    ASSERT_EQ(reader.next_at_hand(line), LineReader::Status::line);
    EXPECT_EQ(text(), "three");
    EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::later);
    // Waiting reads on; the end of the input is at hand once it is there.
    source.arrived = 3;
    ASSERT_EQ(reader.next(line), LineReader::Status::line);
    EXPECT_EQ(text(), "four");
    EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::end);
}

TEST(LineReader, AtHandWithoutReadinessTakesOnlyWhatIsBuffered) {
    ChunkedSource source{"a\nb\nc", 100};
    LineReader reader(std::ref(source));
    LineReader::Line line;
    EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::later);
    ASSERT_EQ(reader.next(line), LineReader::Status::line);
    ASSERT_EQ(reader.next_at_hand(line), LineReader::Status::line);
    EXPECT_EQ(std::string(line.data, line.size), "b");
    EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::later);  // "c" may go on
    ASSERT_EQ(reader.next(line), LineReader::Status::line);
    EXPECT_EQ(std::string(line.data, line.size), "c");
    EXPECT_EQ(reader.next(line), LineReader::Status::end);
}

}  // namespace
}  // namespace hashsift
