/*
 * Checks the status line that the server answers with, and the load figures of the machine that go
 * into it. The line is built from a small test catalog and given figures, so its text can be
 * compared exactly. The machine's load can only be checked for range and, on Linux, against the
 * kernel's own file.
 */
#include "server/serving/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_catalog.h"

namespace hashsift_server {
namespace {

// Splits at any run of white space, so doubled spaces go unnoticed here; the comparison of the
// whole line above all catches those.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

TEST(StatusWords, EightWordsSeparatedBySingleSpaces) {
    testing::TestCatalog catalog;
    catalog.add_hex("d41d8cd98f00b204e9800998ecf8427e");
    catalog.add_hex("0cc175b9c0f1b6a831c399e269772661");
    catalog.finish();
    ServerFigures figures;
    figures.clients = 7;
    figures.uptime_seconds = 3600;
    // Load figures are written with two decimals: 0.5 becomes 0.50 and 12.345 becomes 12.35.
    figures.load = {0.5, 12.345, 1234.5};
    EXPECT_EQ(status_words(catalog, figures), "OK 2 MD5 7 3600 0.50 12.35 1234.50");
}

TEST(StatusWords, KindFollowsTheCatalog) {
    testing::TestCatalog catalog;
    // A hash of 40 digits and one of 64 are of different kinds, which gives MIXED instead of one
    // kind's name.
    catalog.add_hex("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    catalog.add_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    catalog.finish();
    const auto words = words_of(status_words(catalog, ServerFigures{}));
    ASSERT_EQ(words.size(), 8u);
    EXPECT_EQ(words[1], "2");
    EXPECT_EQ(words[2], "MIXED");
    EXPECT_EQ(words[5], "0.00");
}

TEST(MachineLoad, ReadsThreeNonNegativeFigures) {
    const auto load = machine_load();
    for (double value : load) EXPECT_GE(value, 0.0);
#ifdef __linux__
    // Compare with the kernel's own figures, allowing for a change meanwhile.
    std::ifstream proc("/proc/loadavg");
    // If the file cannot be read this stays -1, and the comparison fails, as no load of 0 or more
    // comes near it.
    double one = -1;
    proc >> one;
    EXPECT_NEAR(load[0], one, 0.5 + one * 0.2);
#endif
}

}  // namespace
}  // namespace hashsift_server
