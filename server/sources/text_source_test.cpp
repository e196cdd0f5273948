/*
 * Runs hash lists through HashFileLoader and checks its counts, its log text and the sizes of the
 * catalog's sets. The in-memory tests share load_text, which makes the calls in their full order:
 * begin, feed for each piece, end, report_unshown, then finish on the catalog before its sizes are
 * read. The TempDir tests write real files and go through load_file instead, which covers reading
 * in blocks, several files in one loader and files that fail.
 */
#include "server/loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace hashsift_server {
namespace {

// The tests rely on the lengths, 32, 40 and 64 digits, and on md5 and md5b being different hashes
// of one kind.
const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
const std::string md5b = "0cc175b9c0f1b6a831c399e269772661";
const std::string sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The results copied out of a load, since its catalog, log and loader end with load_text. The
// three sizes count distinct hashes, while counts.hashes also counts repeats.
struct Loaded {
    LoadCounts counts;
    std::string log;
    std::size_t md5 = 0, sha1 = 0, sha256 = 0;
};

// Parses text as one file, handed over in pieces of at most `piece` bytes.
Loaded load_text(const std::string& text, std::size_t piece = std::string::npos,
                 std::size_t shown = HashFileLoader::default_shown) {
    HashCatalog catalog;
    std::ostringstream log;
    HashFileLoader loader(catalog, log, shown);
    loader.begin("list.md5");
    // The piece must not be 0, or the loop would never advance. With the default npos, substr is
    // cut to the whole text and at then jumps past its end, so feed is called once; empty text
    // gives no call.
    for (std::size_t at = 0; at < text.size(); at += piece) loader.feed(std::string_view(text).substr(at, piece));
    // Only here can the loader know that a last line without a line feed is complete.
    loader.end();
    loader.report_unshown();
    catalog.finish();
    return {loader.counts(), log.str(), catalog.md5_count(), catalog.sha1_count(),
            catalog.sha256_count()};
}

TEST(HashFileLoader, LineForms) {
    struct Case {
        const char* what;
        std::string text;
        std::uint64_t hashes, rejected;
    };
    // A line may count as a hash, as rejected or as neither: the blank and comment case has six
    // lines, one hash and no rejection. The wrong lengths are 31, 33 and 44 digits. The NUL
    // replaces one digit, so that line still has 32 characters and fails on content, not length;
    // it is built as a std::string because a C string would end there.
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
        EXPECT_EQ(got.counts.hashes, c.hashes) << c.what;
        EXPECT_EQ(got.counts.rejected, c.rejected) << c.what;
        EXPECT_EQ(got.counts.files, 1u) << c.what;
    }
}

TEST(HashFileLoader, KindsGoToTheirSets) {
    // The first hash comes again at the end, so five hash lines leave 2 + 1 + 1 = 4 entries in the
    // sets.
    const Loaded got = load_text(md5 + "\n" + md5b + "\n" + sha1 + "\n" + sha256 + "\n" + md5 + "\n");
    EXPECT_EQ(got.md5, 2u);  // the repeated one counts once
    EXPECT_EQ(got.sha1, 1u);
    EXPECT_EQ(got.sha256, 1u);
    EXPECT_EQ(got.counts.lines, 5u);
    EXPECT_EQ(got.counts.hashes, 5u);
}

// Blocks may end anywhere: in a hash, between CR and LF, right after a LF.
TEST(HashFileLoader, SplittingTheInputChangesNothing) {
    // Nine lines, the last without a line feed: four hashes, two rejected, and three that are a
    // comment or blank.
    const std::string text = "# list\n" + md5 + "  a b\r\n\nbad line\n\\" + sha1 + "  c\n" +
                             sha256 + "\n   \nx\n" + md5b;
    const Loaded whole = load_text(text);
    // The unsplit load is the yardstick for the loop below, so the test stops here if it is
    // already wrong.
    ASSERT_EQ(whole.counts.hashes, 4u);
    ASSERT_EQ(whole.counts.rejected, 2u);
    // The first cut falls after piece bytes, so over the whole loop each position in the text is a
    // block end at least once.
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
        const Loaded split = load_text(text, piece);
        EXPECT_EQ(split.counts.hashes, whole.counts.hashes) << piece;
        EXPECT_EQ(split.counts.rejected, whole.counts.rejected) << piece;
        EXPECT_EQ(split.counts.lines, whole.counts.lines) << piece;
        EXPECT_EQ(split.log, whole.log) << piece;
        EXPECT_EQ(split.md5 + split.sha1 + split.sha256, 4u) << piece;
    }
}

TEST(HashFileLoader, ReportsRejectedLinesWithFileAndLineNumber) {
    // The blank third line still counts, which puts the second bad line at 5. The tab and the \x01
    // byte must come out as question marks, so control characters do not reach the log.
    const Loaded got = load_text(md5 + "\nfirst bad\n\n" + sha1 + "\nsecond\tbad\x01\n");
    EXPECT_EQ(got.log,
              "list.md5:2: not a hash line, skipped: \"first bad\"\n"
              "list.md5:5: not a hash line, skipped: \"second?bad?\"\n");
}

TEST(HashFileLoader, ShowsTheFirstFewThenACount) {
    std::string text;
    for (int i = 0; i < 7; ++i) text += "junk " + std::to_string(i) + "\n";
    const Loaded got = load_text(text, std::string::npos, 3);
    EXPECT_EQ(got.counts.rejected, 7u);
    EXPECT_NE(got.log.find("list.md5:1:"), std::string::npos);
    EXPECT_NE(got.log.find("list.md5:3:"), std::string::npos);
    EXPECT_EQ(got.log.find("list.md5:4:"), std::string::npos);
    EXPECT_NE(got.log.find("... and 4 more rejected lines not shown"), std::string::npos);
}

TEST(HashFileLoader, LongExcerptsAreCut) {
    const Loaded got = load_text(std::string(100, 'x') + "\n");
    EXPECT_EQ(got.log, "list.md5:1: not a hash line, skipped: \"" + std::string(40, 'x') + "...\"\n");
}

// Lines longer than the part the loader keeps, split across many pieces.
TEST(HashFileLoader, VeryLongLinesKeepLineNumbersRight) {
    const std::string text = md5 + "  " + std::string(20000, 'n') + "\n" +
                             std::string(30000, 'j') + "\n" + "bad\n" + sha1 + "\n";
    for (std::size_t piece : {std::string::npos, std::size_t{4096}, std::size_t{777}}) {
        const Loaded got = load_text(text, piece);
        EXPECT_EQ(got.counts.hashes, 2u) << piece;
        EXPECT_EQ(got.counts.rejected, 2u) << piece;
        EXPECT_NE(got.log.find("list.md5:3: not a hash line, skipped: \"bad\""), std::string::npos)
            << got.log;
    }
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart. Tests within one
        // process reuse the name, so each depends on TearDown having emptied it.
        dir_ = std::filesystem::temp_directory_path() /
               ("hashsift-loader-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        // Binary mode keeps the line ends as given. The temporary stream closes at the end of this
        // statement, so the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(TempDir, LoadsFilesLargerThanOneBlock) {
    // About 2.5 read blocks of hash lines.
    std::string text;
    std::size_t lines = 0;
    // 5 << 19 is 2621440 bytes, or 2.5 MiB.
    for (; text.size() < (5u << 19); ++lines) {
        char hash[33];
        // The multiplier is odd, so no product repeats even if it wraps, and the catalog must hold
        // as many entries as there are lines. 32 padded digits and the closing NUL fill the 33
        // bytes.
        std::snprintf(hash, sizeof hash, "%032zx", lines * 2654435761u);
        text += std::string(hash) + "  some/file/name/" + std::to_string(lines) + "\n";
    }
    const std::string path = write("big.md5sums", text);
    HashCatalog catalog;
    std::ostringstream log;
    HashFileLoader loader(catalog, log);
    loader.load_file(path);
    catalog.finish();
    EXPECT_EQ(loader.counts().lines, lines);
    EXPECT_EQ(loader.counts().hashes, lines);
    EXPECT_EQ(catalog.md5_count(), lines);
    // A hash line broken at a block's end and not joined again would show up here as a rejected
    // line.
    EXPECT_EQ(log.str(), "");
}

TEST_F(TempDir, LineNumbersStartAgainInEachFile) {
    const std::string a = write("a.md5", md5 + "\nbad\n");
    const std::string b = write("b.md5", "bad\n");
    HashCatalog catalog;
    std::ostringstream log;
    HashFileLoader loader(catalog, log);
    loader.load_file(a);
    loader.load_file(b);
    EXPECT_EQ(loader.counts().files, 2u);
    EXPECT_EQ(loader.counts().rejected, 2u);
    EXPECT_NE(log.str().find(a + ":2:"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find(b + ":1:"), std::string::npos) << log.str();
}

TEST_F(TempDir, UnreadableFilesThrowNamingTheFile) {
    const std::string missing = (dir_ / "missing.md5").string();
    const std::string directory = dir_.string();
    // These fail at different steps: the missing file cannot be opened, while POSIX lets a
    // directory be opened for reading and then refuses the read.
    for (const std::string& path : {missing, directory}) {
        HashCatalog catalog;
        std::ostringstream log;
        HashFileLoader loader(catalog, log);
        try {
            loader.load_file(path);
            // Reached only if nothing was thrown. It does not end the test, so the other path is
            // still tried.
            ADD_FAILURE() << "no error for " << path;
        } catch (const LoadError& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace hashsift_server
