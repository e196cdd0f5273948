#include "server/serving/deadline_heap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <vector>

namespace hashsift_server {
namespace {

struct Item {
    int id;
    DeadlineSlot timer;
};

using Heap = DeadlineHeap<Item, &Item::timer>;
using Clock = std::chrono::steady_clock;

// Random sets, moves and removals against a plain map of the deadlines
// each item should have: the heap always yields the earliest, and holds one
// entry an item whatever happened to it.
TEST(DeadlineHeap, AgreesWithAPlainMapOfDeadlines) {
    std::mt19937 rng(5);
    std::vector<Item> items(200);
    for (int i = 0; i < 200; ++i) items[i].id = i;
    std::map<int, Clock::time_point> expected;
    Heap heap;
    const Clock::time_point start = Clock::now();
    for (int step = 0; step < 20000; ++step) {
        Item& item = items[rng() % items.size()];
        if (rng() % 3 == 0) {
            heap.remove(item);
            expected.erase(item.id);
        } else {
            const auto when = start + std::chrono::milliseconds(rng() % 1000);
            heap.set(item, when);
            expected[item.id] = when;
        }
        ASSERT_EQ(heap.size(), expected.size());
        if (expected.empty()) {
            ASSERT_TRUE(heap.empty());
            continue;
        }
        Clock::time_point earliest = Clock::time_point::max();
        for (const auto& [id, when] : expected) earliest = std::min(earliest, when);
        ASSERT_EQ(heap.next(), earliest);
        ASSERT_EQ(expected.at(heap.top().id), earliest);
    }
    // Taken out in order, each once.
    Clock::time_point previous = Clock::time_point::min();
    while (!heap.empty()) {
        Item& top = heap.top();
        ASSERT_GE(heap.next(), previous);
        previous = heap.next();
        ASSERT_EQ(expected.erase(top.id), 1u);
        heap.remove(top);
        ASSERT_FALSE(top.timer.scheduled());
    }
    EXPECT_TRUE(expected.empty());
}

}  // namespace
}  // namespace hashsift_server
