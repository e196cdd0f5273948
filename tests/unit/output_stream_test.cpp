/*
 * Checks that what is written to an OutputStream reaches its file complete and in order, and that
 * failures to open or store are reported.
 */
#include "driver/output_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::string& path) {
    // Binary mode keeps line ends as they are on disk, so the comparison is byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(OutputStream, DeliversSmallAndLargeWritesInOrder) {
    const std::string path = (std::filesystem::path(testing::TempDir()) / "hashsift_out.txt").string();
    std::string expected;
    {
        // The inner scope destroys the stream before the file is read back and removed.
        auto out = OutputStream::open_file(path);
        ASSERT_TRUE(out);
        for (int i = 0; i < 50000; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            out->write(line);
            expected += line;
        }
        // Larger than three whole buffers and not a multiple of one, between small writes that
        // must keep their places around it.
        const std::string big(3 * OutputStream::buffer_size + 7, 'b');
        out->write(big);
        expected += big;
        out->write("tail\n");
        expected += "tail\n";
        EXPECT_TRUE(out->finish());
        // A second finish must succeed too and add nothing to the file.
        EXPECT_TRUE(out->finish());
    }
    EXPECT_EQ(read_file(path), expected);
    std::filesystem::remove(path);
}

#ifdef __linux__
TEST(OutputStream, FullDeviceIsAFailureWithItsName) {
    auto out = OutputStream::open_file("/dev/full");
    ASSERT_TRUE(out);
    out->write("a line that cannot be stored\n");
    EXPECT_FALSE(out->finish());
    EXPECT_TRUE(out->failed());
    EXPECT_EQ(out->failure_message(), "Error: couldn't write to /dev/full.\n");
}
#endif

TEST(OutputStream, UnopenableFile) {
    // The directory "none" is not there, so the open fails and gives a null pointer.
    EXPECT_EQ(OutputStream::open_file((std::filesystem::path(testing::TempDir()) / "none" / "x").string()),
              nullptr);
}

}  // namespace
