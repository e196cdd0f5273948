#include "server/input/block_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hashsift_server {
namespace {

using namespace std::chrono_literals;

// Each block filled with its number's text.
void put_numbered(BlockQueue& queue, BlockQueue::Block* block, std::uint64_t number) {
    const std::string text = std::to_string(number);
    std::memcpy(block->bytes.get(), text.data(), text.size());
    block->size = text.size();
    block->number = number;
    queue.put_filled(block);
}

// What a filler on a thread of its own hands in reaches the user in order,
// through no more blocks than the bound, and its failure comes after the
// blocks it filled, rethrown on the user's thread with its own type and text.
TEST(BlockQueue, AFillersBlocksThenItsFailureReachTheUser) {
    BlockQueue queue(3, 16);
    std::vector<const char*> seen;
    std::jthread filler([&] {
        try {
            for (std::uint64_t number = 0; number < 50; ++number) {
                BlockQueue::Block* block = queue.take_free();
                if (block == nullptr) throw std::logic_error("no block to fill");
                seen.push_back(block->bytes.get());
                put_numbered(queue, block, number);
            }
            throw std::runtime_error("the source failed at block 50");
        } catch (...) {
            queue.fail(std::current_exception());
        }
    });
    std::uint64_t expected = 0;
    try {
        while (BlockQueue::Block* block = queue.take_filled()) {
            EXPECT_EQ(std::string(block->bytes.get(), block->size), std::to_string(expected));
            EXPECT_EQ(block->number, expected);
            ++expected;
            queue.give_back(block);
        }
        ADD_FAILURE() << "the failure did not come out";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the source failed at block 50");
    }
    EXPECT_EQ(expected, 50u);
    filler.join();
    // The filler went round the same three blocks.
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_LE(seen.size(), 3u);
}

// The bound holds: once every block is taken there is none to fill until
// one comes back, and the one given back longest ago comes first.
TEST(BlockQueue, NoMoreBlocksThanTheBoundAndTheOldestFreedFirst) {
    BlockQueue queue(2, 8);
    BlockQueue::Block* a = queue.try_take_free();
    BlockQueue::Block* b = queue.try_take_free();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(queue.try_take_free(), nullptr);
    EXPECT_EQ(queue.try_take_filled(), nullptr);
    queue.put_filled(b);
    queue.put_filled(a);
    EXPECT_EQ(queue.try_take_filled(), b);
    EXPECT_EQ(queue.try_take_filled(), a);
    queue.give_back(a);
    queue.give_back(b);
    EXPECT_EQ(queue.try_take_free(), a);
    EXPECT_EQ(queue.try_take_free(), b);
    EXPECT_EQ(queue.try_take_free(), nullptr);
}

// A user's failure stops a filler that waits for a free block: its wait
// ends and the failure is rethrown on the filler's thread; so does the wait
// for every block to come back.
TEST(BlockQueue, AUsersFailureStopsAWaitingFiller) {
    BlockQueue queue(1, 8);
    BlockQueue::Block* only = queue.take_free();
    queue.put_filled(only);
    auto filler = std::async(std::launch::async, [&] {
        try {
            queue.take_free();  // none is free: waits
            return std::string("no failure");
        } catch (const std::logic_error& error) {
            return std::string(error.what());
        }
    });
    EXPECT_EQ(filler.wait_for(50ms), std::future_status::timeout);
    std::jthread user([&] {
        try {
            queue.take_filled();
            throw std::logic_error("a parser failed");
        } catch (...) {
            queue.fail(std::current_exception());
        }
    });
    ASSERT_EQ(filler.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(filler.get(), "a parser failed");
    EXPECT_THROW(queue.wait_all_back(), std::logic_error);
}

// Users that stop early free a filler that waits, and are handed nothing
// more; the end of the filling ends the users' waits.
TEST(BlockQueue, AbandoningAndFinishingEndEveryWait) {
    {
        BlockQueue queue(1, 8);
        queue.put_filled(queue.take_free());
        auto filler = std::async(std::launch::async, [&] { return queue.take_free(); });
        EXPECT_EQ(filler.wait_for(50ms), std::future_status::timeout);
        queue.abandon();
        ASSERT_EQ(filler.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(filler.get(), nullptr);
        EXPECT_EQ(queue.take_filled(), nullptr);  // one waits, yet none is handed out
    }
    {
        BlockQueue queue(2, 8);
        auto user = std::async(std::launch::async, [&] { return queue.take_filled(); });
        EXPECT_EQ(user.wait_for(50ms), std::future_status::timeout);
        queue.finish();
        ASSERT_EQ(user.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(user.get(), nullptr);
    }
}

// The filler can wait until every block is back: a user still holding one
// holds it up.
TEST(BlockQueue, WaitingForEveryBlockToComeBack) {
    BlockQueue queue(2, 8);
    BlockQueue::Block* first = queue.take_free();
    queue.put_filled(first);
    BlockQueue::Block* held = queue.take_filled();
    auto waiter = std::async(std::launch::async, [&] { queue.wait_all_back(); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    queue.give_back(held);
    EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
    waiter.get();
}

}  // namespace
}  // namespace hashsift_server
