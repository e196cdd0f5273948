/*
 * Drives OutputStream against real files and checks that text arrives complete and in order, and
 * that failed writes are reported under the stream's name. The tests write first and learn the
 * result from finish(); after a failure, failed() and failure_message() describe it. A file that
 * cannot be opened gives a null pointer instead of a stream.
 */
#include "core/output_stream.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hashsift {
namespace {

// Read back as text: a Windows text stream writes each line feed as CRLF.
std::string read_text_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    // For an empty file this inserts nothing and sets the fail bit on text, but str() still
    // returns the empty string.
    text << in.rdbuf();
    return text.str();
}

// Where two long texts part; a line-by-line diff of 50000 lines would not fit in memory.
std::size_t first_difference(const std::string& a, const std::string& b) {
    // The comparison stops at the end of the shorter text, so if one text is a prefix of the other
    // the result is the shorter length.
    const auto [in_a, in_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(in_a - a.begin());
}

TEST(OutputStream, DeliversSmallAndLargeWritesInOrder) {
    const std::string path = (std::filesystem::path(testing::TempDir()) / "hashsift_out.txt").string();
    std::string expected;
    {
        auto out = OutputStream::open_file(path, platform::create_text_file);
        ASSERT_TRUE(out);
        for (int i = 0; i < 50000; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            out->write(line);
            expected += line;
        }
        // Larger than the buffer and not a multiple of it, so the write cannot end exactly on a
        // buffer boundary when it starts on one.
        const std::string big(3 * OutputStream::buffer_size + 7, 'b');
        out->write(big);
        expected += big;
        out->write("tail\n");
        expected += "tail\n";
        EXPECT_TRUE(out->finish());
        // Calling finish() again must be harmless and give the same result.
        EXPECT_TRUE(out->finish());
    }
    const std::string written = read_text_file(path);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "first difference at byte " << first_difference(written, expected);
    std::filesystem::remove(path);
}

#ifdef __linux__
TEST(OutputStream, FullDeviceIsAFailureWithItsName) {
    // Opening /dev/full succeeds and only writing to it fails, so the error has to come out by
    // finish().
    auto out = OutputStream::open_file("/dev/full", platform::create_text_file);
    ASSERT_TRUE(out);
    out->write("a line that cannot be stored\n");
    EXPECT_FALSE(out->finish());
    EXPECT_TRUE(out->failed());
    EXPECT_EQ(out->failure_message(), "Error: couldn't write to /dev/full.\n");
}
#endif

TEST(OutputStream, StreamThatRefusesWritesIsAFailureWithItsName) {
    const std::string path = (std::filesystem::path(testing::TempDir()) / "hashsift_ro.txt").string();
    { std::ofstream create(path); }
    {
        // The file is opened for reading only, which makes the C library refuse the write on any
        // platform. It has to exist beforehand, as mode "r" does not create it.
        OutputStream out(std::fopen(path.c_str(), "r"), "the read-only file", true);
        out.write("a line that cannot be stored\n");
        EXPECT_FALSE(out.finish());
        EXPECT_TRUE(out.failed());
        EXPECT_EQ(out.failure_message(), "Error: couldn't write to the read-only file.\n");
    }
    EXPECT_EQ(read_text_file(path), "");
    std::filesystem::remove(path);
}

TEST(OutputStream, UnopenableFile) {
    EXPECT_EQ(OutputStream::open_file((std::filesystem::path(testing::TempDir()) / "none" / "x").string(),
                                      platform::create_text_file),
              nullptr);
}

}  // namespace
}  // namespace hashsift
