#include "server/serving/descriptor_budget.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

namespace hashsift_server {
namespace {

TEST(DescriptorBudget, WhatEachLimitLeaves) {
    struct Case {
        std::uint64_t limit;
        std::size_t connections;
        unsigned loops;
        DescriptorBudget budget;
    };
    const Case cases[] = {
        {100000, 1024, 15, {1024, 15}},  // room for all
        {1024 + 46, 1024, 15, {1024, 15}},
        {1024, 1024, 15, {978, 15}},     // 16 plus two a loop kept
        {1024, 1024, 4, {992, 4}},       // at least 32 kept
        {64, 1000, 15, {32, 8}},         // the loops would take more than a quarter
        {64, 1000, 8, {32, 8}},
        {64, 10, 2, {10, 2}},
        {40, 1024, 15, {8, 8}},
        {30, 1024, 15, {1, 6}},          // loops lowered until one client fits beside them
        {24, 1024, 15, {1, 3}},
        {19, 1024, 64, {1, 1}},          // the least the server serves with
        {19, 5, 1, {1, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(descriptor_budget(c.limit, c.connections, c.loops), c.budget)
            << "limit " << c.limit << ", -c " << c.connections << ", -L " << c.loops;
    }
}

// Whatever the limit from the least on, the loops and one descriptor a
// connection fit beside what the server keeps for itself and a reload.
TEST(DescriptorBudget, AlwaysFitsTheLimit) {
    for (std::uint64_t limit = least_descriptors; limit < 300; ++limit) {
        for (unsigned loops : {1u, 2u, 7u, 8u, 9u, 15u, 64u}) {
            for (std::size_t wanted : {std::size_t{1}, std::size_t{20}, std::size_t{1024}}) {
                const DescriptorBudget budget = descriptor_budget(limit, wanted, loops);
                ASSERT_GE(budget.loops, 1u);
                ASSERT_LE(budget.loops, loops);
                ASSERT_GE(budget.connections, 1u);
                ASSERT_LE(budget.connections, wanted);
                ASSERT_LE(server_descriptors + loop_descriptors * budget.loops + budget.connections, limit)
                    << "limit " << limit << ", -L " << loops << ", -c " << wanted;
            }
        }
    }
}

TEST(DescriptorBudget, RaisesTheSoftLimitTowardsTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 128) GTEST_SKIP() << "hard limit below 128";
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(raise_open_file_limit(32), 64u);  // never lowered
    EXPECT_EQ(raise_open_file_limit(100), 100u);
    if (saved.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(raise_open_file_limit(saved.rlim_max + 1), saved.rlim_max);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace hashsift_server
