/*
 * Checks how log text becomes timestamped writes. The fixture gives the sink a clock that moves
 * only when a test moves it, and a writer that records each write as a separate string, so the
 * tests see both the text and where one write ends and the next begins. A LogStream gathers what
 * is streamed into it and hands lines to the sink. The tests cover ordinary lines, progress lines
 * that begin with a carriage return, unfinished and overlong lines, and several threads sharing
 * one sink.
 */
#include "server/util/log_stream.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace hashsift_server {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point at_millis(std::int64_t millis) {
    // Counts from the epoch of the system clock, so 0 is the start of 1970 in UTC.
    return Clock::time_point(std::chrono::milliseconds(millis));
}

TEST(UtcTimestamp, IsoFormToTheMillisecond) {
    struct Case {
        std::int64_t millis;
        std::string text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1'769'862'896'789, "2026-01-31T12:34:56.789Z"},
        {951'782'400'001, "2000-02-29T00:00:00.001Z"},  // a leap day
        {4'102'444'799'999, "2099-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_timestamp(at_millis(c.millis)), c.text);
    // Below a millisecond is cut, not rounded up into the next one.
    EXPECT_EQ(utc_timestamp(at_millis(1500) + std::chrono::microseconds(999)),
              "1970-01-01T00:00:01.500Z");
}

class LogStreamTest : public ::testing::Test {
protected:
    // Both callbacks reach members declared after the sink, so they may run only once the whole
    // fixture is built.
    LogSink sink_{[this](std::string_view text) { written_.emplace_back(text); },
                  [this] { return at_millis(now_millis_); }};
    std::vector<std::string> written_;  // each write the sink made
    std::int64_t now_millis_ = 1'769'862'896'789;
};

TEST_F(LogStreamTest, InPlaceLinesGoOutWhenFlushedAndEndWithTheNextLineFeed) {
    LogStream log(sink_);
    // The carriage return has to stay in front of the timestamp, so that the new text overwrites
    // the old line from its first column. The flush sends the text out although no line feed has
    // come.
    log << "\rloading a: 1.0M rows" << std::flush;
    now_millis_ += 2000;
    // The line is already out after the flush, so its line feed goes out alone, without a second
    // timestamp.
    log << "\rloading a: 2.0M rows" << std::flush << "\n";
    log << "loaded 2 hashes\n";
    const std::vector<std::string> expected = {
        "\r2026-01-31T12:34:56.789Z loading a: 1.0M rows",
        "\r2026-01-31T12:34:58.789Z loading a: 2.0M rows",
        "\n",
        "2026-01-31T12:34:58.789Z loaded 2 hashes\n",
    };
    EXPECT_EQ(written_, expected);
    // A normal line while one is in place starts on a line of its own.
    written_.clear();
    // The line feed expected between the two is not in the text: it is added so that the normal
    // line does not overwrite the progress line.
    log << "\rloading b" << std::flush << "reload done\n";
    EXPECT_EQ(written_, (std::vector<std::string>{"\r2026-01-31T12:34:58.789Z loading b", "\n",
                                                  "2026-01-31T12:34:58.789Z reload done\n"}));
}

TEST_F(LogStreamTest, EachLineGoesOutWholeWithItsTime) {
    LogStream log(sink_);
    log << "listening on " << "127.0.0.1" << ':' << 9120 << "\n";
    EXPECT_EQ(written_, std::vector<std::string>{"2026-01-31T12:34:56.789Z listening on 127.0.0.1:9120\n"});
    // A line built in several writes, across a flush, is still one line, and
    // takes the time at which it is complete.
    log << "peer x closed (" << std::flush;
    now_millis_ += 1001;
    log << "bye): 1 queries" << std::endl;
    // Two writes, not three: the flush in the middle of a normal line sent nothing. The size is
    // asserted first because the next check reads by index.
    ASSERT_EQ(written_.size(), 2u);
    EXPECT_EQ(written_[1], "2026-01-31T12:34:57.790Z peer x closed (bye): 1 queries\n");
    // One insertion with three line feeds makes three writes, and the empty line gets its
    // timestamp too.
    log << "one\ntwo\n\n";
    ASSERT_EQ(written_.size(), 5u);
    EXPECT_EQ(written_[2], "2026-01-31T12:34:57.790Z one\n");
    EXPECT_EQ(written_[3], "2026-01-31T12:34:57.790Z two\n");
    EXPECT_EQ(written_[4], "2026-01-31T12:34:57.790Z \n");
}

TEST_F(LogStreamTest, UnfinishedLastLineIsWrittenAtTheEnd) {
    {
        // The inner scope ends the stream's life before the last check. Its destructor writes the
        // rest and adds the missing line feed.
        LogStream log(sink_);
        log << "no line feed";
        EXPECT_TRUE(written_.empty());
    }
    EXPECT_EQ(written_, std::vector<std::string>{"2026-01-31T12:34:56.789Z no line feed\n"});
}

TEST_F(LogStreamTest, OverlongLineIsCutIntoBoundedParts) {
    LogStream log(sink_);
    log << std::string(LogLineBuffer::max_line * 2 + 5, 'x') << "\n";
    ASSERT_EQ(written_.size(), 3u);
    // A full part is the 24 characters of the timestamp, a space, max_line characters and a line
    // feed. The 5 characters left over form the third part.
    EXPECT_EQ(written_[0].size(), 25 + LogLineBuffer::max_line + 1);
    EXPECT_EQ(written_[2], "2026-01-31T12:34:56.789Z xxxxx\n");
}

TEST_F(LogStreamTest, LinesOfSeveralThreadsNeverMix) {
    constexpr int threads = 4;
    constexpr int lines = 2000;
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([this, t] {
            // Each thread has a stream of its own and shares only the sink. written_ has no lock,
            // so the test relies on the sink making one write at a time.
            LogStream log(sink_);
            for (int i = 0; i < lines; ++i) log << "thread " << t << " line " << i << " end\n";
        });
    }
    // Destroying the jthreads joins them, so all 4 * 2000 = 8000 lines are in before they are
    // read.
    writers.clear();
    ASSERT_EQ(written_.size(), std::size_t{threads * lines});
    const std::regex form(R"(^\S+Z thread (\d) line (\d+) end\n$)");
    std::vector<int> next(threads, 0);
    for (const auto& line : written_) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        const int t = std::stoi(match[1]);
        // The lines of different threads may come in any order, but the numbers of one thread must
        // run up from 0 without a gap.
        EXPECT_EQ(std::stoi(match[2]), next[t]++);  // each thread's lines in order
    }
}

}  // namespace
}  // namespace hashsift_server
