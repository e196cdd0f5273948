#include "server/util/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hashsift_server {
namespace {

TEST(ParallelFor, EveryItemOnce) {
    for (unsigned threads : {1u, 2u, 8u}) {
        std::vector<std::atomic<int>> runs(1000);
        parallel_for(runs.size(), threads, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    }
}

// What a body throws on a helper's thread reaches the caller, never the
// end of the process; the items not yet begun are not begun.
TEST(ParallelFor, AThrowingBodyIsRethrownAndStopsTheRest) {
    std::atomic<std::size_t> begun{0};
    try {
        parallel_for(100000, 4, [&](std::size_t i) {
            begun.fetch_add(1);
            if (i == 10) throw std::runtime_error("item 10");
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
        FAIL() << "nothing thrown";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "item 10");
    }
    EXPECT_LT(begun.load(), 100000u);
}

// The watcher's failure is one too: the helpers stop beginning items, and
// it comes back to the caller once they are done.
TEST(ParallelFor, AThrowingWatchIsRethrownOnceTheHelpersStop) {
    std::atomic<std::size_t> done{0};
    try {
        parallel_for(100000, 4, [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            done.fetch_add(1);
        }, [] { throw std::runtime_error("watch"); }, 1);
        FAIL() << "nothing thrown";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "watch");
    }
    const std::size_t after = done.load();
    EXPECT_LT(after, 100000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.load(), after);  // every helper had ended
}

}  // namespace
}  // namespace hashsift_server
