/*
 * Checks what a load reports while it runs: progress lines, the callback that goes with them, and
 * the list of rejected lines. Each test gives the reporter a string stream as its log, feeds it
 * fixed numbers and compares the text that comes out. Progress objects live in an inner block,
 * because their end can still write to the log, so the text is read only after they are gone.
 */
#include "server/input/source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace hashsift_server {
namespace {

// A zero interval makes each update due at once, so the tests get a line per call without sleeping
// or depending on the clock.
LoadSettings every_update(bool terminal) {
    LoadSettings settings;
    settings.progress_interval = std::chrono::milliseconds(0);
    settings.log_is_terminal = terminal;
    return settings;
}

TEST(Progress, WholeLinesToALog) {
    const LoadSettings settings = every_update(false);
    std::ostringstream log;
    {
        Progress bytes(log, settings, "list.md5", 200'000'000, Progress::Unit::bytes);
        // The rows come first, then the position in the unit of the total: 50,000,000 of
        // 200,000,000 bytes gives the 25%.
        bytes.update(1'500'000, 50'000'000);
        // With a total of 0 there is nothing to take a share of, so the line goes straight from
        // the row count to what follows.
        Progress rows(log, settings, "known.db", 0, Progress::Unit::rows);
        rows.update(2'000'000, 2'000'000);
    }
    const std::string text = log.str();
    EXPECT_NE(text.find("loading list.md5: 1.5M rows, 25% of 200 MB, "), std::string::npos) << text;
    EXPECT_NE(text.find("loading known.db: 2.0M rows, "), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    // One line end per update; the end of a Progress adds none here, unlike on a terminal.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(Progress, OneLineRewrittenOnATerminal) {
    const LoadSettings settings = every_update(true);
    std::ostringstream log;
    {
        Progress rows(log, settings, "known.db", 4'000'000, Progress::Unit::rows);
        rows.update(1'000'000, 1'000'000);
        rows.update(2'000'000, 2'000'000);
    }
    const std::string text = log.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 2) << text;
    EXPECT_NE(text.find("about 50% of 4.0M rows"), std::string::npos) << text;
    // The line is ended once the load is over, so the summary starts afresh.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(Progress, QuietBeforeTheFirstInterval) {
    LoadSettings settings;
    std::ostringstream log;
    {
        Progress rows(log, settings, "x", 0, Progress::Unit::rows);
        // Comes well within the default interval, so nothing is written, and with no line begun
        // the end of the Progress adds no line end either.
        rows.update(1, 1);
    }
    EXPECT_EQ(log.str(), "");
}

// The sign of life that keeps a service manager waiting: at the start, and
// with each line written, never between lines.
TEST(Progress, SignsOfLifeAtTheStartAndWithEachLine) {
    for (const bool terminal : {false, true}) {
        LoadSettings settings = every_update(terminal);
        std::ostringstream log;
        std::vector<std::size_t> lines_at_sign;  // lines written when each sign came
        settings.on_progress = [&] {
            const std::string text = log.str();
            // Counts both marks so that one expectation serves both modes: a log line ends in a
            // line feed, a terminal line brings a carriage return.
            lines_at_sign.push_back(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') +
                                                             std::count(text.begin(), text.end(), '\r')));
        };
        {
            Progress rows(log, settings, "known.db", 0, Progress::Unit::rows);
            rows.update(1, 1);
            rows.update(2, 2);
        }
        // The sign follows its line: 0 at construction, then 1 and 2 with the lines already in the
        // log. The end of the load gives no further sign.
        EXPECT_EQ(lines_at_sign, (std::vector<std::size_t>{0, 1, 2})) << terminal;
    }
    LoadSettings quiet;  // the default interval: no line yet, only the start
    int signs = 0;
    quiet.on_progress = [&] { ++signs; };
    std::ostringstream log;
    {
        Progress rows(log, quiet, "x", 0, Progress::Unit::rows);
        rows.update(1, 1);
    }
    EXPECT_EQ(signs, 1);
}

TEST(Rejections, ShowsTheFirstFewAndCountsAll) {
    std::ostringstream log;
    Rejections rejections(log, 2);
    // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
    // The control byte is shown as "?".
    rejections.reject("f:1", "not a hash line", "a\x01" "b");
    rejections.reject("f:2", "not a hash line", std::string(50, 'x'));
    rejections.reject("f:3", "not a hash line", "c");
    // One counted without its text being built (past the shown ones anyway).
    rejections.count_unshown();
    rejections.report_unshown();
    // Three rejected with text and one only counted make 4; the limit of 2 leaves 2 for the
    // closing line.
    EXPECT_EQ(rejections.count(), 4u);
    EXPECT_EQ(log.str(), "f:1: not a hash line, skipped: \"a?b\"\n"
                         "f:2: not a hash line, skipped: \"" + std::string(40, 'x') + "...\"\n"
                         "... and 2 more rejected not shown\n");
}

}  // namespace
}  // namespace hashsift_server
