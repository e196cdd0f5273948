/*
 * Tests how text lists of hashes are read, from single line forms up to streams parsed on several
 * threads. One set of helpers hands strings straight to a TextReader; the others open a file, pipe
 * or compressed file as a SourceStream and pass it to read_text_source. Both kinds end in finish,
 * which turns what was collected into one Loaded value with counts, log and set sizes. The larger
 * tests take a plain reading as the yardstick and demand the same result when the input is split
 * into pieces, parts or chunks.
 */
#include "server/formats/text_source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "server/known_set/known_set.h"
#include "compression_fixtures.h"
#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::md5;
using testing::renamed;
using testing::md5b;
using testing::sha1;
using testing::sha256;

// The outcome of one load. counts holds what the reader counted line by line, while md5, sha1 and
// sha256 are the sizes of the built set, where a repeated hash counts once.
struct Loaded {
    SourceCounts counts;
    std::string log;
    std::size_t md5 = 0, sha1 = 0, sha256 = 0;
};

Loaded finish(DigestCollector& digests, const SourceCounts& counts, const Rejections& rejections,
              const std::ostringstream& log) {
    // Must come before log.str() below: it may still write the "... and N more" line, which the
    // returned log has to contain.
    rejections.report_unshown();
    const KnownSet set = KnownSet::build(digests, "");
    return {counts, log.str(), set.count(HashKind::md5), set.count(HashKind::sha1),
            set.count(HashKind::sha256)};
}

// Parses text as one file, handed over in pieces of at most `piece` bytes.
Loaded load_text(const std::string& text, std::size_t piece = std::string::npos,
                 std::size_t shown = LoadSettings::default_shown) {
    DigestCollector digests;
    std::ostringstream log;
    Rejections rejections(log, shown);
    TextReader reader(digests, rejections);
    reader.begin("list.md5");
    // With the default piece of npos, the first step takes `at` to the largest size_t, so the loop
    // feeds the whole text once and stops. An empty text feeds nothing, and piece must not be 0 or
    // `at` would stand still.
    for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(std::string_view(text).substr(at, piece));
    // A last line without a line feed is complete only once the reader is told that the input is
    // over.
    reader.end();
    return finish(digests, reader.counts(), rejections, log);
}

// Reads a file as the server does.
Loaded load_file(const std::string& path, KindSet kinds = KindSet::all(), bool in_parts = false) {
    DigestCollector digests(kinds);
    std::ostringstream log;
    LoadSettings settings;
    if (in_parts) {
        // A limit of one byte, so that even a small test file is read in parts.
        settings.parallel_size = 1;
        settings.threads = 4;
    }
    Rejections rejections(log, settings.max_shown);
    SourceStream stream(SourceFile::open(path, log), settings.threads);
    const SourceCounts counts = read_text_source(stream, {digests, rejections, log, settings});
    return finish(digests, counts, rejections, log);
}

// One row a rule: each text is loaded by itself, and both the accepted and the rejected lines are
// counted, so a line that is silently skipped shows up as 0 and 0.
TEST(TextReader, LineForms) {
    struct Case {
        const char* what;
        std::string text;
        std::uint64_t hashes, rejected;
    };
    // The bad rows differ from a good line in one respect each. "too short" has 31 digits, "too
    // long" 33 and "between lengths" 44, while "NUL inside" swaps one character and keeps the
    // length at 32. Spaces may stand before a hash but not before a comment's "#", and one leading
    // backslash is accepted where two are not.
    const Case cases[] = {
        {"md5sum output", md5 + "  /usr/bin/ls\n" + md5b + " *binary mode\n", 2, 0},
        {"dpkg md5sums", md5 + "  usr/share/doc/pkg/copyright\n", 1, 0},
        {"hash alone", md5 + "\n", 1, 0},
        {"all three kinds", md5 + "  a\n" + sha1 + "  b\n" + sha256 + "  c\n", 3, 0},
        {"upper case", "D41D8CD98F00B204E9800998ECF8427E  a\n", 1, 0},
        {"escaped name", "\\" + md5 + "  a\\\\b\n", 1, 0},
        {"CR LF ends", md5 + "  a\r\n" + sha1 + "\r\n", 2, 0},
        {"no final line feed", md5 + "  a\n" + sha1, 2, 0},
        {"leading spaces", "   " + md5 + "  a\n", 1, 0},
        {"blank and comment lines", "\n\r\n   \n# " + md5 + "\n#\n" + sha1 + "\n", 1, 0},
        {"not a hash", "hello world\n" + md5 + "\n", 1, 1},
        {"too short", md5.substr(1) + "  a\n", 0, 1},
        {"too long", md5 + "0  a\n", 0, 1},
        {"between lengths", sha1 + "0000  a\n", 0, 1},
        {"tab after hash", md5 + "\ta\n", 0, 1},
        {"non-hex digit", std::string("g") + md5.substr(1) + "  a\n", 0, 1},
        {"backslash alone", "\\  a\n", 0, 1},
        {"two backslashes", "\\\\" + md5 + "  a\n", 0, 1},
        {"comment not at start", " #" + md5 + "\n", 0, 1},
        {"BSD tag form", "MD5 (a) = " + md5 + "\n", 0, 1},
        {"NUL inside", md5.substr(0, 5) + std::string(1, '\0') + md5.substr(6) + "\n", 0, 1},
    };
    for (const auto& c : cases) {
        const Loaded got = load_text(c.text);
        // EXPECT rather than ASSERT, so one failing row does not hide the rest; `what` tells which
        // row it was.
        EXPECT_EQ(got.counts.hashes, c.hashes) << c.what;
        EXPECT_EQ(got.counts.rejected, c.rejected) << c.what;
    }
}

TEST(TextReader, KindsGoToTheirSets) {
    const Loaded got = load_text(md5 + "\n" + md5b + "\n" + sha1 + "\n" + sha256 + "\n" + md5 + "\n");
    EXPECT_EQ(got.md5, 2u);  // the repeated one counts once
    EXPECT_EQ(got.sha1, 1u);
    EXPECT_EQ(got.sha256, 1u);
    // Rows and hashes count lines, so the repeated md5 is in both: 5 here against 2 + 1 + 1 = 4 in
    // the sets.
    EXPECT_EQ(got.counts.rows, 5u);
    EXPECT_EQ(got.counts.hashes, 5u);
}

// Blocks may end anywhere: in a hash, between CR and LF, right after a LF.
TEST(TextReader, SplittingTheInputChangesNothing) {
    // Nine lines: hashes on 2, 5, 6 and 9, rejected ones on 4 and 8, the rest comment or blank.
    // The last has no line feed, so it depends on end() at every piece size.
    const std::string text = "# list\n" + md5 + "  a b\r\n\nbad line\n\\" + sha1 + "  c\n" +
                             sha256 + "\n   \nx\n" + md5b;
    const Loaded whole = load_text(text);
    // The whole reading is the yardstick for the loop, so the test stops here if it is wrong
    // already.
    ASSERT_EQ(whole.counts.hashes, 4u);
    ASSERT_EQ(whole.counts.rejected, 2u);
    // From one byte at a time up to the whole text, which puts a cut at every position at least
    // once.
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
        const Loaded split = load_text(text, piece);
        EXPECT_EQ(split.counts.hashes, whole.counts.hashes) << piece;
        EXPECT_EQ(split.counts.rejected, whole.counts.rejected) << piece;
        EXPECT_EQ(split.counts.rows, whole.counts.rows) << piece;
        // Equal logs mean equal line numbers and excerpts too, even where a rejected line arrived
        // in several pieces.
        EXPECT_EQ(split.log, whole.log) << piece;
        EXPECT_EQ(split.md5 + split.sha1 + split.sha256, 4u) << piece;
    }
}

TEST(TextReader, ReportsRejectedLinesWithFileAndLineNumber) {
    // The blank third line still counts, which makes the last line number 5. Its tab and its
    // control byte each appear as "?" in the excerpt, so a list cannot put raw control characters
    // into the log.
    const Loaded got = load_text(md5 + "\nfirst bad\n\n" + sha1 + "\nsecond\tbad\x01\n");
    EXPECT_EQ(got.log,
              "list.md5:2: not a hash line, skipped: \"first bad\"\n"
              "list.md5:5: not a hash line, skipped: \"second?bad?\"\n");
}

TEST(TextReader, ShowsTheFirstFewThenACount) {
    std::string text;
    for (int i = 0; i < 7; ++i) text += "junk " + std::to_string(i) + "\n";
    // Seven rejected lines with three shown leave 7 - 3 = 4 for the closing count. The counter
    // itself still says 7.
    const Loaded got = load_text(text, std::string::npos, 3);
    EXPECT_EQ(got.counts.rejected, 7u);
    EXPECT_NE(got.log.find("list.md5:1:"), std::string::npos);
    EXPECT_NE(got.log.find("list.md5:3:"), std::string::npos);
    EXPECT_EQ(got.log.find("list.md5:4:"), std::string::npos);
    EXPECT_NE(got.log.find("... and 4 more rejected not shown"), std::string::npos);
}

TEST(TextReader, LongExcerptsAreCut) {
    // The excerpt holds the first 40 characters, and the dots mark that 60 more were dropped.
    const Loaded got = load_text(std::string(100, 'x') + "\n");
    EXPECT_EQ(got.log, "list.md5:1: not a hash line, skipped: \"" + std::string(40, 'x') + "...\"\n");
}

// Lines longer than the part the loader keeps, split across many pieces.
TEST(TextReader, VeryLongLinesKeepLineNumbersRight) {
    const std::string text = md5 + "  " + std::string(20000, 'n') + "\n" +
                             std::string(30000, 'j') + "\n" + "bad\n" + sha1 + "\n";
    // At 777 bytes a piece, the junk line alone is spread over about 39 pieces, yet may be
    // rejected only once.
    for (std::size_t piece : {std::string::npos, std::size_t{4096}, std::size_t{777}}) {
        const Loaded got = load_text(text, piece);
        EXPECT_EQ(got.counts.hashes, 2u) << piece;
        EXPECT_EQ(got.counts.rejected, 2u) << piece;
        EXPECT_NE(got.log.find("list.md5:3: not a hash line, skipped: \"bad\""), std::string::npos)
            << got.log;
    }
}

using testing::TempDir;

TEST_F(TempDir, LoadsFilesLargerThanOneBlock) {
    // About 2.5 read blocks of hash lines.
    std::string text;
    std::size_t lines = 0;
    // 5 << 19 is 2621440 bytes, or 2.5 MiB.
    for (; text.size() < (5u << 19); ++lines) {
        char hash[33];
        // The multiplier is odd, so different line numbers give different products even when they
        // wrap around. The test needs that, as it expects as many distinct hashes as lines.
        // Padding fills 32 digits, and the 33rd byte of the buffer is for the closing NUL.
        std::snprintf(hash, sizeof hash, "%032zx", lines * 2654435761u);
        text += std::string(hash) + "  some/file/name/" + std::to_string(lines) + "\n";
    }
    const Loaded got = load_file(write("big.md5sums", text));
    EXPECT_EQ(got.counts.rows, lines);
    EXPECT_EQ(got.counts.hashes, lines);
    EXPECT_EQ(got.md5, lines);
    EXPECT_EQ(got.log, "");
}

// A file read on all cores in parts gives what a reading in blocks gives:
// the same set, counts, and reports with the file's own line numbers.
TEST_F(TempDir, ReadingInPartsChangesNothing) {
    // A fixed seed gives the same text, and so the same cuts, on every run.
    std::mt19937_64 rng(12);
    std::string text = "\xEF\xBB\xBF";
    for (int i = 0; i < 40000; ++i) {
        if (i % 3001 == 7) text += "bad line " + std::to_string(i) + "\n";
        // Two line lengths mixed, so that line starts do not fall at regular distances.
        text += testing::random_hex(rng, i % 5 == 0 ? 64 : 32) + "  some/name\n";
    }
    text += md5;  // no final line feed
    const std::string path = write("parts.md5", text);
    const Loaded blocks = load_file(path);
    const Loaded parts = load_file(path, KindSet::all(), true);
    EXPECT_EQ(parts.counts.rows, blocks.counts.rows);
    EXPECT_EQ(parts.counts.hashes, blocks.counts.hashes);
    EXPECT_EQ(parts.counts.rejected, 14u);
    EXPECT_EQ(parts.counts.rejected, blocks.counts.rejected);
    EXPECT_EQ(parts.md5, blocks.md5);
    EXPECT_EQ(parts.sha256, blocks.sha256);
    EXPECT_EQ(parts.log, blocks.log);
    EXPECT_NE(parts.log.find(path + ":8: not a hash line"), std::string::npos) << parts.log;
}

// Lines longer than a part, a read block and a chunk, lines that start right
// at a part's first byte or end right before it, parts that hold no line
// start at all, a last line without its line feed.
struct LongLines {
    std::string text;
    // Counted while the text is built, so a test can check a reading against numbers that come
    // from no reader.
    std::uint64_t lines = 0, rejected = 0;
};
LongLines long_lines() {
    std::mt19937_64 rng(5);
    LongLines made{"\xEF\xBB\xBF" + md5 + "  first\n", 1, 0};
    // The sizes are 3 MiB, 0, 1 MiB and 70000 bytes. Each round adds one long hash line, one bad
    // line half as long and 500 short ones, so the text has 1 + 4 * 502 + 1 = 2010 lines, 4 of
    // them rejected.
    for (const std::size_t name : {std::size_t{3} << 20, std::size_t{0}, std::size_t{1} << 20, std::size_t{70000}}) {
        made.text += testing::random_hex(rng, 40) + "  " + std::string(name, 'n') + "\n";
        made.text += "bad " + std::string(name / 2, 'b') + "\n";
        made.lines += 2;
        ++made.rejected;
        for (int i = 0; i < 500; ++i, ++made.lines) made.text += testing::random_hex(rng, 64) + "\n";
    }
    made.text += sha1;  // no final line feed
    ++made.lines;
    return made;
}

// Every line is read by one part only, and its report has its number.
TEST_F(TempDir, PartsCutAnywhereReadEachLineOnce) {
    const LongLines made = long_lines();
    const std::string path = write("long.sums", made.text);
    const std::uint64_t lines = made.lines, rejected = made.rejected;
    const Loaded blocks = load_file(path);
    // The block reading is first held against the counted numbers, since the readings in parts are
    // then compared with it.
    EXPECT_EQ(blocks.counts.rows, lines);
    EXPECT_EQ(blocks.counts.rejected, rejected);
    // The text is about 6.5 million bytes, so an even sixteenth is some 400 KB, far less than the
    // 3 MiB line. The load is spelled out here because load_file always uses 4 threads for parts.
    for (unsigned threads : {2u, 3u, 7u, 16u}) {
        DigestCollector digests;
        std::ostringstream log;
        LoadSettings settings;
        settings.parallel_size = 1;
        settings.threads = threads;
        Rejections rejections(log, settings.max_shown);
        SourceStream stream(SourceFile::open(path, log), settings.threads);
        const SourceCounts counts = read_text_source(stream, {digests, rejections, log, settings});
        const Loaded parts = finish(digests, counts, rejections, log);
        EXPECT_EQ(parts.counts.rows, blocks.counts.rows) << threads;
        EXPECT_EQ(parts.counts.hashes, blocks.counts.hashes) << threads;
        EXPECT_EQ(parts.counts.rejected, rejected) << threads;
        EXPECT_EQ(parts.md5, blocks.md5) << threads;
        EXPECT_EQ(parts.sha1, blocks.sha1) << threads;
        EXPECT_EQ(parts.sha256, blocks.sha256) << threads;
        EXPECT_EQ(parts.log, blocks.log) << threads;
    }
}

// Reads a stream (a named pipe that a thread writes, or a compressed file)
// as the server does, on `threads` threads.
Loaded load_stream(const std::string& path, const std::string& piped, unsigned threads) {
    // Declared before the stream, so it is destroyed, and thereby joined, after it. In the other
    // order, a reading that ended early could leave the join waiting for a writer stuck on a full
    // pipe. The join also keeps path and piped alive for the lambda, which holds them by
    // reference.
    std::jthread writer;
    // An empty `piped` means that path already names a file to read.
    if (!piped.empty()) {
        // The pipe has to exist before the thread starts, or ofstream would create a regular file
        // under that name.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        writer = std::jthread([&] { std::ofstream(path, std::ios::binary) << piped; });
    }
    DigestCollector digests;
    std::ostringstream log;
    LoadSettings settings;
    settings.threads = threads;
    Rejections rejections(log, settings.max_shown);
    // Kept apart from `log`, which the callers compare word for word.
    std::ostringstream waiting;  // "waiting for a writer", or not, as the thread comes
    SourceStream stream(SourceFile::open(path, waiting), threads);
    const SourceCounts counts = read_text_source(stream, {digests, rejections, log, settings});
    return finish(digests, counts, rejections, log);
}

// A stream is cut into chunks of whole lines as it is read, parsed on
// several threads: the same set, counts and reports in the same order with
// the same line numbers as a reading in blocks, whatever the lines' lengths,
// with more rejected lines than are shown.
TEST_F(TempDir, StreamsReadInChunksChangeNothing) {
    LongLines made = long_lines();
    std::mt19937_64 rng(7);
    // long_lines ends without a line feed; without this one, the next line would be glued to its
    // last hash.
    made.text += "\n";
    for (int i = 0; i < 60000; ++i) {
        // Fifteen values of i match, from 9 to 56023. They are added to made.rejected in the check
        // below; made.lines is not updated, so the rows are compared with the block reading
        // instead.
        if (i % 4001 == 9) made.text += "bad line " + std::to_string(i) + "\n";
        made.text += testing::random_hex(rng, i % 3 == 0 ? 32 : 40) + "  some/name/" + std::to_string(i) + "\n";
    }
    const Loaded blocks = load_file(write("plain.sums", made.text));
    EXPECT_EQ(blocks.counts.rejected, made.rejected + 15);
    const std::string expected = renamed(blocks.log, path("plain.sums"));
    struct Source {
        std::string name;
        std::string bytes;
        bool piped;
    };
    const Source sources[] = {{"list.gz", testing::gzip(made.text), false},
                              {"list.zst", testing::zstd(made.text), false},
                              {"plain.fifo", made.text, true},
                              {"gzip.fifo", testing::gzip(made.text), true}};
    for (const unsigned threads : {2u, 3u, 16u}) {
        for (const Source& source : sources) {
            // A name of its own for each run: mkfifo fails on a path that exists already.
            const std::string name = source.name + "." + std::to_string(threads);
            // For a pipe only the path is made up here, and load_stream creates it; other sources
            // are written out as files first.
            const std::string file = source.piped ? path(name) : write(name, source.bytes);
            const Loaded chunks = load_stream(file, source.piped ? source.bytes : std::string(), threads);
            EXPECT_EQ(chunks.counts.rows, blocks.counts.rows) << name;
            EXPECT_EQ(chunks.counts.hashes, blocks.counts.hashes) << name;
            EXPECT_EQ(chunks.counts.rejected, blocks.counts.rejected) << name;
            EXPECT_EQ(chunks.md5, blocks.md5) << name;
            EXPECT_EQ(chunks.sha1, blocks.sha1) << name;
            EXPECT_EQ(chunks.sha256, blocks.sha256) << name;
            // The reports name the source: compared under one name.
            EXPECT_EQ(renamed(chunks.log, file), expected) << name;
        }
    }
}

// Damage found part way through a stream read in chunks stops the reading
// with its message; the threads that parse are stopped and joined.
TEST_F(TempDir, DamageInAChunkedStreamStopsIt) {
    std::mt19937_64 rng(8);
    std::string text;
    while (text.size() < (8u << 20)) text += testing::random_hex(rng, 32) + "  name\n";
    std::string data = testing::gzip(text);
    // Flips one bit three quarters of the way in. The compressed data before it is intact, so
    // parsing can be well under way when the damage is met.
    data[data.size() * 3 / 4] ^= 0x20;
    const std::string path = write("damaged.gz", data);
    for (const unsigned threads : {2u, 8u}) {
        try {
            load_stream(path, "", threads);
            // Reached only if nothing was thrown. It records a failure without ending the test, so
            // the other thread count is still tried.
            ADD_FAILURE() << "no error";
        } catch (const LoadError& error) {
            // rfind with position 0 finds the text only at the very start, so this checks the
            // prefix and leaves the detail after it open.
            EXPECT_EQ(std::string(error.what()).rfind("cannot read hash file " + path + ": corrupt gzip data: ", 0), 0u)
                << error.what();
        }
    }
}

// A UTF-8 byte-order mark before the first hash is no part of it.
TEST_F(TempDir, SkipsAByteOrderMark) {
    const Loaded got = load_file(write("bom.md5", "\xEF\xBB\xBF" + md5 + "  a\n" + md5b + "\n"));
    EXPECT_EQ(got.counts.hashes, 2u);
    EXPECT_EQ(got.counts.rejected, 0u);
}

// -d: hashes of other kinds are neither loaded nor rejected.
TEST_F(TempDir, LoadsOnlyTheKindsAskedFor) {
    // Starts out empty: only the kinds added are loaded.
    KindSet only_sha;
    only_sha.add(HashKind::sha1);
    only_sha.add(HashKind::sha256);
    // Four lines, of which the md5 one is passed over without a report, while "bad" is still
    // rejected because it is a hash of no kind.
    const Loaded got = load_file(write("mixed.sums", md5 + "\n" + sha1 + "\n" + sha256 + "\nbad\n"), only_sha);
    EXPECT_EQ(got.md5, 0u);
    EXPECT_EQ(got.sha1, 1u);
    EXPECT_EQ(got.sha256, 1u);
    EXPECT_EQ(got.counts.rejected, 1u);
}

TEST_F(TempDir, LineNumbersStartAgainInEachFile) {
    const std::string a = write("a.md5", md5 + "\nbad\n");
    const std::string b = write("b.md5", "bad\n");
    const Loaded first = load_file(a);
    const Loaded second = load_file(b);
    EXPECT_EQ(first.counts.rejected + second.counts.rejected, 2u);
    EXPECT_NE(first.log.find(a + ":2:"), std::string::npos) << first.log;
    EXPECT_NE(second.log.find(b + ":1:"), std::string::npos) << second.log;
}

TEST_F(TempDir, UnreadableFilesThrowNamingTheFile) {
    const std::string missing = (dir_ / "missing.md5").string();
    const std::string directory = dir_.string();
    // A directory is tried as well as a missing file because POSIX lets it be opened for reading,
    // so a failed open alone would not cover it.
    for (const std::string& path : {missing, directory}) {
        try {
            load_file(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const LoadError& error) {
            // Only the path is looked for, so the wording of the message may change freely.
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace hashsift_server
