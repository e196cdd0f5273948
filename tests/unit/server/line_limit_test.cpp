#include "server/serving/line_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hashsift_server {
namespace {

using namespace std::chrono_literals;
using Clock = LineLimit::Clock;

struct Written {
    std::ostringstream log;
    std::optional<Clock::time_point> write(LineLimit& limit, Clock::time_point now, int number) {
        return limit.write(log, now, [&](std::ostream& out) { out << "line " << number << "\n"; });
    }
    std::string take() {
        std::string text = log.str();
        log.str("");
        return text;
    }
};

std::string lines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

TEST(LineLimit, TenLinesAWindowThenACountWhenItHasPassed) {
    LineLimit limit("such lines");
    Written out;
    const Clock::time_point start = Clock::now();
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(out.write(limit, start + (i - 1) * 10ms, i), std::nullopt);
    EXPECT_EQ(out.take(), lines(1, 10));
    // The window opened with the first line: the rest of it are counted, the
    // count due when it ends.
    for (int i = 11; i <= 14; ++i) EXPECT_EQ(out.write(limit, start + 500ms, i), start + 1s);
    EXPECT_EQ(out.take(), "");
    // A timer that comes early is told to come again.
    EXPECT_EQ(limit.at_timer(out.log, start + 999ms), start + 1s);
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(limit.at_timer(out.log, start + 1s), std::nullopt);
    EXPECT_EQ(out.take(), "... and 4 more such lines not logged\n");
    // Once told, the count is not told again, by this timer or another.
    EXPECT_EQ(limit.at_timer(out.log, start + 2s), std::nullopt);
    EXPECT_EQ(out.take(), "");
}

TEST(LineLimit, TheNextWindowsFirstLineComesAfterTheCountOfTheWindowBefore) {
    LineLimit limit("refused connections");
    Written out;
    const Clock::time_point start = Clock::now();
    for (int i = 1; i <= 12; ++i) out.write(limit, start, i);
    EXPECT_EQ(out.take(), lines(1, 10));
    // The window has passed, its timer not come yet: the new window's first
    // line brings the count before it, and opens ten places again.
    for (int i = 13; i <= 23; ++i) out.write(limit, start + 1500ms, i);
    EXPECT_EQ(out.take(), "... and 2 more refused connections not logged\n" + lines(13, 22));
    // The old window's timer finds nothing to tell; the new window's count
    // waits for its own end.
    EXPECT_EQ(limit.at_timer(out.log, start + 1s), start + 2500ms);
    EXPECT_EQ(limit.at_timer(out.log, start + 2500ms), std::nullopt);
    EXPECT_EQ(out.take(), "... and 1 more refused connections not logged\n");
    // No line counted: a timer has nothing to come again for.
    EXPECT_EQ(out.write(limit, start + 3s, 24), std::nullopt);
    EXPECT_EQ(limit.at_timer(out.log, start + 3500ms), std::nullopt);
    EXPECT_EQ(out.take(), lines(24, 24));
}

// Threads share one limit, each with a log of its own: ten lines in all, the
// others counted once, and no line is cut or lost.
TEST(LineLimit, SharedByThreads) {
    LineLimit limit("such lines");
    constexpr int threads = 8;
    constexpr int each = 50;
    std::vector<Written> outs(threads);
    std::vector<std::thread> running;
    const Clock::time_point start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) outs[t].write(limit, start, t * each + i);
        });
    }
    for (auto& thread : running) thread.join();
    std::ostringstream timer;
    limit.at_timer(timer, start + 1s);
    std::size_t written = 0;
    for (auto& out : outs) {
        const std::string text = out.take();
        EXPECT_TRUE(std::regex_match(text, std::regex("(line [0-9]+\n)*"))) << text;
        written += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    EXPECT_EQ(written, LineLimit::lines_per_window);
    EXPECT_EQ(timer.str(), "... and " + std::to_string(threads * each - 10) + " more such lines not logged\n");
}

}  // namespace
}  // namespace hashsift_server
