/*
 * Fills one HashBatch to capacity, reads lines and hashes back by index, then clears it and
 * repeats, so that leftovers from an earlier round would show.
 */
#include "core/hash_batch.h"

#include <gtest/gtest.h>

#include <string>

namespace hashsift {
namespace {

TEST(HashBatch, KeepsLinesAndHashesInOrderAcrossReuse) {
    HashBatch batch;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < HashBatch::capacity; ++i) {
            EXPECT_FALSE(batch.full());
            // For i = 7 the line is a backslash, 32 times 'b' and "  name 7"; the span starts at 1
            // to skip the backslash.
            const std::string line = "\\" + std::string(32, 'a' + i % 6) + "  name " + std::to_string(i);
            batch.append(line, HashSpan{1, 32});
        }
        EXPECT_TRUE(batch.full());
        // 511 leaves 1 when divided by 6, so successive samples move on one letter: a, b, c.
        for (std::size_t i = 0; i < batch.size(); i += 511) {
            const std::string line = "\\" + std::string(32, 'a' + i % 6) + "  name " + std::to_string(i);
            EXPECT_EQ(batch.line(i), line);
            EXPECT_EQ(batch.output_line(i), line + "\n");
            EXPECT_EQ(batch.hash(i), std::string(32, 'a' + i % 6));
        }
        batch.clear();
        EXPECT_TRUE(batch.empty());
    }
}

}  // namespace
}  // namespace hashsift
