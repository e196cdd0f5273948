/*
 * Drives LineReader and BatchFiller from sources held in memory that control how much each read
 * returns and when input is ready. The reader turns reads into lines and reports why it stopped:
 * end, read error or NUL; next_at_hand may also answer later instead of waiting. The filler
 * gathers lines into batches and reports its own ending. Most cases repeat one input with several
 * chunk sizes, since the results must not depend on where a read happens to cut.
 */
#include "driver/batch_filler.h"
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

    // Follows the convention of a read call: a positive count of bytes, 0 at the end, -1 for an
    // error. Once the input is used up, each further call gives the same answer again.
    long operator()(char* buffer, std::size_t size) {
        if (position == input.size()) return fail_at_end ? -1 : 0;
        // The smallest of the three wins, so a read never overruns the reader's buffer, whatever
        // chunk size was asked for.
        const std::size_t n = std::min({chunk, size, input.size() - position});
        std::copy_n(input.data() + position, n, buffer);
        position += n;
        return static_cast<long>(n);
    }
};

struct ReadResult {
    std::vector<std::string> lines;
    LineReader::Status last;
    std::string before_nul;  // with Status::nul: its line up to the NUL
};

// Reads until the first status other than line and keeps that status in last. The checks made on
// the way run for every test that uses this helper.
ReadResult read_all(ChunkedSource source) {
    // The reader works on this function's own source by reference, which outlives it.
    LineReader reader(std::ref(source));
    ReadResult result;
    LineReader::Line line;
    while ((result.last = reader.next(line)) == LineReader::Status::line) {
        result.lines.emplace_back(line.data, line.size);
        EXPECT_EQ(result.lines.back().find('\0'), std::string::npos) << "line " << result.lines.size();
        // A line called plain must really hold no carriage return to remove.
        const bool plain = result.lines.back().find('\r') == std::string::npos;
        // Compared for equality, so a line without a carriage return must also be marked plain,
        // not just the reverse.
        EXPECT_EQ(line.plain, plain) << "line " << result.lines.size();
    }
    if (result.last == LineReader::Status::nul) {
        result.before_nul.assign(line.data, line.size);
        // Nothing after the NUL is ever handed out.
        EXPECT_EQ(reader.next(line), LineReader::Status::nul);
        // The NUL status is final: both ways of reading repeat it.
        EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::nul);
    }
    return result;
}

TEST(LineReader, SameLinesWhateverTheChunkSize) {
    // The long line has to be pieced together from many reads with the small chunks, and "last"
    // counts as a line though no line feed follows it.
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
    // Twelve bytes in chunks of 3 take four reads, and the fifth fails. The unfinished "part" is
    // still handed out before the error is reported.
    ChunkedSource source{"one\ntwo\npart", 3, true};
    const ReadResult result = read_all(source);
    EXPECT_EQ(result.lines, (std::vector<std::string>{"one", "two", "part"}));
    EXPECT_EQ(result.last, LineReader::Status::error);

    // Here the error follows a complete line, so no empty line may appear before it.
    ChunkedSource clean_cut{"one\n", 3, true};
    const ReadResult at_line_end = read_all(clean_cut);
    EXPECT_EQ(at_line_end.lines, (std::vector<std::string>{"one"}));
    EXPECT_EQ(at_line_end.last, LineReader::Status::error);
}

TEST(LineReader, PlainFlagFollowsCarriageReturnsAcrossBlocks) {
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        input += "line " + std::to_string(i);
        if (i % 7 == 0) input += "\r";
        if (i % 13 == 0) input += "mid\rdle";
        input += "\n";
    }
    input += "last\r";
    for (std::size_t chunk : {1ul, 5ul, 64ul, 100000ul}) {
        const ReadResult result = read_all({input, chunk});
        // The 3000 lines of the loop and the unterminated "last\r".
        EXPECT_EQ(result.lines.size(), 3001u) << "chunk " << chunk;
        EXPECT_EQ(result.last, LineReader::Status::end);
    }
}

TEST(LineReader, StopsAtTheLineThatHoldsANul) {
    using namespace std::string_literals;
    struct Case {
        // The inputs are written with the s suffix, which keeps a literal's full length; a plain
        // conversion from char* would end at the first NUL.
        std::string input;
        std::vector<std::string> lines;  // handed out before the NUL's line
        std::string before_nul;
    } cases[] = {
        {"a\0b\nc"s, {}, "a"},
        {"\0"s, {}, ""},
        {"one\ntwo\r\nthr\0ee\nfour\n"s, {"one", "two\r"}, "thr"},
        {"one\n\0\n"s, {"one"}, ""},
        {"one\nlast\0"s, {"one"}, "last"},
        {"one\nx\r\0\r\n"s, {"one"}, "x\r"},
        // Far into the input, past the first block and its growth.
        {std::string(300000, 'x') + "\n" + std::string(200000, 'y') + "\0z\n"s,
         {std::string(300000, 'x')}, std::string(200000, 'y')},
    };
    for (const Case& c : cases) {
        // With chunks of 1 the NUL comes in a read of its own; with the largest it can share a
        // read with the lines around it.
        for (std::size_t chunk : {1ul, 3ul, 4096ul, 1ul << 20}) {
            const ReadResult result = read_all({c.input, chunk});
            EXPECT_EQ(result.lines, c.lines) << "chunk " << chunk;
            EXPECT_EQ(result.last, LineReader::Status::nul) << "chunk " << chunk;
            EXPECT_EQ(result.before_nul, c.before_nul) << "chunk " << chunk;
        }
    }
}

TEST(LineReader, ANulBeforeAReadErrorStopsTheInputFirst) {
    // The reads give "one\n", then "tw\0o", then -1. The NUL is met in the second, so the failure
    // is never reported.
    const ReadResult result = read_all({std::string("one\ntw\0o", 8), 4, true});
    EXPECT_EQ(result.lines, (std::vector<std::string>{"one"}));
    EXPECT_EQ(result.last, LineReader::Status::nul);
}

// Input that comes in pieces; only the pieces that have "come" are ready.
struct ArrivingSource {
    std::vector<std::string> pieces;
    std::size_t arrived = 0;  // pieces that may be read now
    std::size_t next = 0;

    // Gives one whole piece per call and 0 after the last. A read before its piece has arrived
    // fails the test instead of blocking it.
    long read(char* buffer, std::size_t size) {
        if (next == pieces.size()) return 0;
        EXPECT_LT(next, arrived) << "a read that would wait";
        const std::string& piece = pieces[next++];
        EXPECT_LE(piece.size(), size);
        std::copy(piece.begin(), piece.end(), buffer);
        return static_cast<long>(piece.size());
    }
    // True at the end of the input as well, because a read that returns 0 doesn't wait.
    bool ready() const { return next < arrived || next == pieces.size(); }
};

TEST(LineReader, AtHandReadsOnlyWhatHasCome) {
    ArrivingSource source{{"one\ntw", "o\nthree\n", "four"}};
    // The second callable tells the reader whether a read would return at once; next_at_hand
    // relies on it.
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
    // Joined from "tw", kept from the first piece, and "o" from the second.
    EXPECT_EQ(text(), "two");
    ASSERT_EQ(reader.next_at_hand(line), LineReader::Status::line);
    EXPECT_EQ(text(), "three");
    EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::later);
    // Waiting reads on; the end of the input is at hand once it is there.
    source.arrived = 3;
    // "four" has no line feed, so the reader must also see the end of the input before it can hand
    // the line out.
    ASSERT_EQ(reader.next(line), LineReader::Status::line);
    EXPECT_EQ(text(), "four");
    EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::end);
}

TEST(LineReader, ANulIsMetWithoutWaitingForTheRestOfItsLine) {
    // md5sum -z output from a slow producer: one endless "line". The reader
    // stops at the NUL instead of waiting for (and holding) the rest.
    ArrivingSource source{{"one\ntw", std::string("o\0three", 7), "four\n"}};
    LineReader reader([&](char* b, std::size_t n) { return source.read(b, n); },
                      [&] { return source.ready(); });
    LineReader::Line line;
    source.arrived = 1;
    // This read also brings in "tw", the start of the next line, which stays buffered.
    ASSERT_EQ(reader.next(line), LineReader::Status::line);
    EXPECT_EQ(std::string(line.data, line.size), "one");
    EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::later);
    source.arrived = 2;
    ASSERT_EQ(reader.next_at_hand(line), LineReader::Status::nul);
    // At the NUL, line holds the text before it, here put together from two pieces.
    EXPECT_EQ(std::string(line.data, line.size), "two");
    // No further read: the third piece never arrives, and none is asked for.
    EXPECT_EQ(reader.next(line), LineReader::Status::nul);
    // Two pieces were read, so the third was not asked for.
    EXPECT_EQ(source.next, 2u);
}

TEST(LineReader, AtHandWithoutReadinessTakesOnlyWhatIsBuffered) {
    ChunkedSource source{"a\nb\nc", 100};
    LineReader reader(std::ref(source));
    LineReader::Line line;
    // Without a readiness callable, next_at_hand doesn't try a read, even though the source has
    // input.
    EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::later);
    // One read takes all five bytes, which is why "b" is then at hand.
    ASSERT_EQ(reader.next(line), LineReader::Status::line);
    ASSERT_EQ(reader.next_at_hand(line), LineReader::Status::line);
    EXPECT_EQ(std::string(line.data, line.size), "b");
    EXPECT_EQ(reader.next_at_hand(line), LineReader::Status::later);  // "c" may go on
    // next may read on, meets the end and so knows that "c" is complete.
    ASSERT_EQ(reader.next(line), LineReader::Status::line);
    EXPECT_EQ(std::string(line.data, line.size), "c");
    EXPECT_EQ(reader.next(line), LineReader::Status::end);
}

// What filling batches from an input met: the lines of each batch, and why
// the last fill stopped.
struct Filled {
    // The last entry is the batch that was being filled when the input stopped, and it may be 0.
    std::vector<std::size_t> batch_sizes;
    InputEnding ending;
};

// Fills and empties one batch until the filler reports something other than full. Chunks of 1000
// bytes make reads end in the middle of lines.
Filled fill_all(const std::string& input) {
    ChunkedSource source{input, 1000};
    BatchFiller filler(std::ref(source), nullptr);
    HashBatch batch;
    Filled filled;
    while ((filled.ending = filler.fill(batch, true)) == InputEnding::full) {
        filled.batch_sizes.push_back(batch.size());
        batch.clear();
    }
    // Recorded even when empty, so an input stopped in its first line gives {0}, not an empty
    // list.
    filled.batch_sizes.push_back(batch.size());
    return filled;
}

TEST(BatchFiller, ANulEndsTheInputAfterTheLinesBeforeItsLine) {
    using namespace std::string_literals;
    const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
    std::string many;
    // 4099 lines: one full batch of 4096 and 3 more.
    for (int i = 0; i < 4096 + 3; ++i) many += md5 + "  file\n";
    struct Case {
        // Printed on failure in place of the input, which may hold NULs and thousands of lines.
        const char* name;
        std::string input;
        std::vector<std::size_t> batch_sizes;
        InputEnding ending;
    } cases[] = {
        {"md5sum -z", md5 + "  a\0"s + md5 + "  b\0"s, {0}, InputEnding::nul},
        {"in the hash", md5.substr(0, 5) + "\0"s + md5.substr(5) + "\n", {0}, InputEnding::nul},
        {"after the hash", md5 + " name\0rest\n"s + md5 + "\n", {0}, InputEnding::nul},
        {"blank lines", " \n\t\r\n \0\n"s, {0}, InputEnding::nul},
        {"after a UTF-8 mark", "\xEF\xBB\xBF"s + md5 + "\0\n"s, {0}, InputEnding::nul},
        // A UTF-16 mark is judged before the NULs of the text after it.
        {"UTF-16LE with its mark", "\xFF\xFE" "d\0""4\0"s, {0}, InputEnding::utf16},
        {"UTF-16BE with its mark", "\xFE\xFF\0d\0""4"s, {0}, InputEnding::utf16},
        {"a mark's bytes later on", md5 + "\n\xFE\xFF\0d\n"s, {1}, InputEnding::nul},
        {"after two batches' lines", many + "x\0\n"s + md5 + "\n", {4096, 3}, InputEnding::nul},
        {"no NUL", many, {4096, 3}, InputEnding::end},
    };
    for (const Case& c : cases) {
        const Filled filled = fill_all(c.input);
        EXPECT_EQ(filled.batch_sizes, c.batch_sizes) << c.name;
        EXPECT_EQ(filled.ending, c.ending) << c.name;
    }
}

}  // namespace
}  // namespace hashsift
