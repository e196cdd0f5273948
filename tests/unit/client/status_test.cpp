/*
 * Checks the line status_report makes from a reply's tokens: the count from token 1, the bit width
 * from the hash name in token 2, and the loads from tokens 5 to 7, cut to three significant
 * digits.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace hashsift {
namespace {

TEST(StatusReport, FormatsCountBitsAndLoads) {
    const struct {
        TokenList reply;
        std::string report;
    } cases[] = {
        {{"OK", "900", "SHA-1", "a", "b", "0.5", "0.25", "0.125"},
         "Server reports 900 160-bit hashes, load avgs 0.5 0.25 0.125\n"},
        {{"OK", "42", "SHA-256", "a", "b", "1.2345", "12.345", "1234.5"},
         "Server reports 42 256-bit hashes, load avgs 1.23 12.3 1.23e+03\n"},
        {{"X", "9223372036854775807", "MD5", "", "", "0.00001", "2", "1e300"},
         "Server reports 9223372036854775807 128-bit hashes, load avgs 1e-05 2 1e+300\n"},
        {{"OK", " \t-17x", "SHA1", "a", "b", "-0.0001", ".5e1", "junk"},
         "Server reports -17 ?\?\?-bit hashes, load avgs -0.0001 5 0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_report(c.reply), c.report);
}

TEST(StatusReport, LoadsPrintLikeThreeDigitGeneralFormat) {
    for (double value : {0.0, 1.0, 0.1, 0.999, 0.9995, 99.95, 999.5, 1e-4, 1e-5, 123456.0, -2.5}) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3g", value);
        char word[32];
        // Seventeen digits carry a double through text unchanged, so both sides round the same
        // value; 999.5, for one, becomes 1e+03.
        std::snprintf(word, sizeof word, "%.17g", value);
        const std::string report = status_report({"OK", "1", "MD5", "a", "b", word, "0", "0"});
        EXPECT_EQ(report, std::string("Server reports 1 128-bit hashes, load avgs ") + text + " 0 0\n");
    }
}

}  // namespace
}  // namespace hashsift
