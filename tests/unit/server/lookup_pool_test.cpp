#include "server/lookup/lookup_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hashsift_server {
namespace {

// Every part of every job runs exactly once, and run() returns only after all
// of them, however many jobs follow each other, whether a job has a part for
// every thread or fewer.
TEST(LookupPool, EachPartOnceAndAllDoneOnReturn) {
    for (unsigned threads : {1u, 2u, 4u, 7u}) {
        LookupPool pool(threads);
        ASSERT_EQ(pool.parts(), threads);
        for (int job = 0; job < 2000; ++job) {
            const std::size_t parts = 1 + static_cast<std::size_t>(job) % threads;
            std::vector<std::atomic<int>> runs(threads);
            std::atomic<std::size_t> seen_parts{0};
            pool.run([&](std::size_t part, std::size_t job_parts) {
                runs[part].fetch_add(1);
                seen_parts = job_parts;
            }, parts);
            for (unsigned part = 0; part < threads; ++part) {
                ASSERT_EQ(runs[part].load(), part < parts ? 1 : 0) << "part " << part << " of " << parts;
            }
            ASSERT_EQ(seen_parts.load(), parts);
        }
    }
}

// A job may have more parts than there are threads: each still runs once.
TEST(LookupPool, MorePartsThanThreads) {
    LookupPool pool(3);
    for (std::size_t parts : {4u, 16u, 255u}) {
        for (int job = 0; job < 200; ++job) {
            std::vector<std::atomic<int>> runs(parts);
            pool.run([&](std::size_t part, std::size_t job_parts) {
                EXPECT_EQ(job_parts, parts);
                runs[part].fetch_add(1);
            }, parts);
            for (std::size_t part = 0; part < parts; ++part) ASSERT_EQ(runs[part].load(), 1) << part;
        }
    }
}

// Helpers that have gone to sleep between queries are woken for the next.
TEST(LookupPool, JobsAfterThePauseThatPutsHelpersToSleep) {
    LookupPool pool(4);
    for (int job = 0; job < 5; ++job) {
        std::this_thread::sleep_for(LookupPool::stay_awake + std::chrono::milliseconds(2));
        std::vector<std::atomic<int>> runs(4);
        pool.run([&](std::size_t part, std::size_t) { runs[part].fetch_add(1); });
        for (unsigned part = 0; part < 4; ++part) ASSERT_EQ(runs[part].load(), 1) << "job " << job;
    }
}

// A pool stopped right after a job stops, whatever its helpers were doing:
// a helper that learns of the stop from a failed claim must not sleep on.
TEST(LookupPool, StopsRightAfterAJob) {
    for (int round = 0; round < 3000; ++round) {
        LookupPool pool(4);
        std::atomic<int> runs{0};
        pool.run([&](std::size_t, std::size_t) { runs.fetch_add(1); });
        ASSERT_EQ(runs.load(), 4);
    }
}

// A part that throws, on a helper's thread or the caller's, never ends the
// process: run() waits for every part, then throws what it threw, and the
// pool serves the next job as before.
TEST(LookupPool, APartThatThrowsIsRethrownToTheCallerAfterAllParts) {
    LookupPool pool(4);
    for (std::size_t throwing = 0; throwing < 16; ++throwing) {
        std::vector<std::atomic<int>> runs(16);
        try {
            pool.run([&](std::size_t part, std::size_t) {
                if (part != throwing) std::this_thread::sleep_for(std::chrono::microseconds(200));
                runs[part].fetch_add(1);
                if (part == throwing) throw std::runtime_error("part " + std::to_string(part));
            }, 16);
            ADD_FAILURE() << "nothing thrown for part " << throwing;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "part " + std::to_string(throwing));
        }
        for (std::size_t part = 0; part < 16; ++part) ASSERT_EQ(runs[part].load(), 1) << part;
        std::atomic<int> after{0};
        pool.run([&](std::size_t, std::size_t) { after.fetch_add(1); });
        ASSERT_EQ(after.load(), 4);
    }
}

TEST(LookupPool, NoThreadsMeansTheCallerDoesAll) {
    LookupPool pool(0);
    EXPECT_EQ(pool.parts(), 1u);
    int calls = 0;
    pool.run([&](std::size_t part, std::size_t parts) {
        EXPECT_EQ(part, 0u);
        EXPECT_EQ(parts, 1u);
        ++calls;
    });
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace hashsift_server
