#include "server/input/parallel_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "compression_fixtures.h"
#include "server_test_support.h"

namespace hashsift_server {
namespace {

// What the parsers of one read saw, from every thread.
struct Tally {
    std::thread::id reader = std::this_thread::get_id();
    std::mutex lock;
    std::set<std::thread::id> threads;  // that parsed a line
    bool thrown_on_worker = false;
};

// A line format of its own, nothing like a hash list, to show the reader
// takes any: "ok..." lines count as taken, "bad..." lines are rejected,
// "...slow" holds its parser up a while, and "boom" throws when a thread other
// than the reading one parses it.
class TallyParser final : public LineParser {
public:
    explicit TallyParser(Tally& tally) : tally_(tally) {}

    void begin(std::vector<HeldRejection>& held, std::size_t most) override {
        held_ = &held;
        most_ = most;
        counts_ = SourceCounts();
        line_.clear();
    }
    void feed(std::string_view block) override {
        for (std::size_t line_feed; (line_feed = block.find('\n')) != std::string_view::npos;) {
            line_.append(block.substr(0, line_feed));
            take_line();
            block.remove_prefix(line_feed + 1);
        }
        line_.append(block);
    }
    SourceCounts end() override {
        if (!line_.empty()) take_line();
        return counts_;
    }
    std::uint64_t rows() const override { return counts_.rows; }

private:
    void take_line() {
        ++counts_.rows;
        {
            const std::lock_guard<std::mutex> hold(tally_.lock);
            tally_.threads.insert(std::this_thread::get_id());
            if (line_ == "boom" && std::this_thread::get_id() != tally_.reader) {
                tally_.thrown_on_worker = true;
                throw std::runtime_error("boom on a worker");
            }
        }
        if (line_.ends_with("slow")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (line_.starts_with("ok")) {
            ++counts_.hashes;
        } else if (line_.starts_with("bad")) {
            ++counts_.rejected;
            if (held_->size() < most_) held_->push_back({counts_.rows, "not ok", line_});
        }
        line_.clear();
    }

    Tally& tally_;
    std::vector<HeldRejection>* held_ = nullptr;
    std::size_t most_ = 0;
    SourceCounts counts_;
    std::string line_;
};

struct Read {
    SourceCounts counts;
    std::string log;
    std::uint64_t rejected = 0;  // all, as Rejections counted them
};

// Reads path in parallel on `threads` threads with the tally format.
Read read_tally(const std::string& path, unsigned threads, Tally& tally) {
    DigestCollector digests;
    std::ostringstream log;
    LoadSettings settings;
    settings.threads = threads;
    settings.max_shown = 5;
    Rejections rejections(log, settings.max_shown);
    std::ostringstream waiting;
    SourceStream stream(SourceFile::open(path, waiting), threads);
    const SourceCounts counts = read_lines_in_parallel(
        stream, {digests, rejections, log, settings},
        [&](DigestCollector&) { return std::make_unique<TallyParser>(tally); });
    return {counts, log.str(), rejections.count()};
}

using testing::TempDir;

// About 6 MiB of tally lines (several chunks and parts): a byte-order mark,
// `first`, then `extra` every `every` lines; no final line feed.
std::string tally_text(const std::string& extra, int every, const std::string& first = "ok first") {
    std::string text = "\xEF\xBB\xBF" + first + "\n";
    for (int i = 0; text.size() < (6u << 20); ++i) {
        text += i % every == every / 2 ? extra + "\n" : "ok " + std::to_string(i) + " some words to make it longer\n";
    }
    return text + "ok last";
}

// The same counts, and the first rejections reported in the source's order
// with its own line numbers, whether the source is read in parts, as a
// compressed stream or through a pipe, on any number of threads. The
// rejections shown lie in several chunks and parts, and the first chunk is
// parsed last.
TEST_F(TempDir, AnyLineFormatIsReadInTheSourcesOrder) {
    const std::string text = tally_text("bad line", 19997, "ok slow");
    std::uint64_t lines = 1, bad = 0;
    std::string expected_log;
    for (std::size_t at = 0, line = 1; (at = text.find('\n', at)) != std::string::npos; ++at, ++line) {
        ++lines;
        if (text.compare(at + 1, 8, "bad line") == 0) {
            if (++bad <= 5) expected_log += "F:" + std::to_string(line + 1) + ": not ok, skipped: \"bad line\"\n";
        }
    }
    ASSERT_GT(bad, 5u);
    for (const unsigned threads : {2u, 4u, 16u}) {
        struct Source {
            std::string name;
            bool piped;
            std::string bytes;
        };
        for (const Source& source : {Source{"plain", false, text}, Source{"zipped.gz", false, testing::gzip(text)},
                                     Source{"piped", true, text}}) {
            const std::string name = source.name + "." + std::to_string(threads);
            std::jthread writer;
            if (source.piped) {
                ASSERT_EQ(::mkfifo(path(name).c_str(), 0600), 0);
                writer = std::jthread([&, name] { std::ofstream(path(name), std::ios::binary) << source.bytes; });
            } else {
                write(name, source.bytes);
            }
            Tally tally;
            const Read got = read_tally(path(name), threads, tally);
            EXPECT_EQ(got.counts.rows, lines) << name;
            EXPECT_EQ(got.counts.hashes, lines - bad) << name;
            EXPECT_EQ(got.counts.rejected, bad) << name;
            EXPECT_EQ(got.rejected, bad) << name;
            EXPECT_EQ(testing::renamed(got.log, path(name)), expected_log) << name;
            EXPECT_GT(tally.threads.size(), 1u) << name;
        }
    }
}

// What a parser throws on a worker thread comes out of the read, on the
// reading thread, with its own type and text; the workers are stopped and
// joined (a thread that let it escape would end the process). So does the
// failure of a source part way through, the workers parsing meanwhile.
TEST_F(TempDir, AFailureOnAnyThreadComesOutOfTheRead) {
    const std::string text = tally_text("boom", 997);
    for (const unsigned threads : {2u, 8u}) {
        for (const std::string& name : {std::string("parts"), std::string("stream.gz")}) {
            const std::string file = write(name, name == "parts" ? text : testing::gzip(text));
            Tally tally;
            try {
                read_tally(file, threads, tally);
                ADD_FAILURE() << name << ": no failure";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "boom on a worker") << name;
            }
            EXPECT_TRUE(tally.thrown_on_worker) << name << " " << threads;
        }
        std::string damaged = testing::gzip(tally_text("ok", 997));
        damaged[damaged.size() * 3 / 4] ^= 0x20;
        const std::string file = write("damaged.gz", damaged);
        Tally tally;
        try {
            read_tally(file, threads, tally);
            ADD_FAILURE() << "no failure";
        } catch (const LoadError& error) {
            EXPECT_EQ(std::string(error.what()).rfind("cannot read hash file " + file + ": corrupt gzip data", 0), 0u)
                << error.what();
        }
    }
}

// A stream whose second piece is a line longer than a chunk (the first
// chunk ends right before it) is parsed on several threads all the same.
TEST_F(TempDir, ALongLineEarlyDoesNotKeepTheStreamOnOneThread) {
    std::string text;
    while (text.size() < (1u << 20) - 100) text += "ok short\n";
    text += "ok " + std::string(3u << 20, 'x') + "\n";
    while (text.size() < (24u << 20)) text += "ok short line after the long one\n";
    Tally tally;
    const Read got = read_tally(write("long.gz", testing::gzip(text)), 4, tally);
    EXPECT_EQ(got.counts.rejected, 0u);
    EXPECT_GT(tally.threads.size(), 1u);
}

}  // namespace
}  // namespace hashsift_server
