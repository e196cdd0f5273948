#include "server/serving/timer_heap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "server/serving/event_loop.h"

namespace hashsift_server {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Random sets, moves and removals against a plain map of the deadlines
// each timer should have: the heap always yields the earliest, and holds one
// entry a timer whatever happened to it.
TEST(TimerHeap, AgreesWithAPlainMapOfDeadlines) {
    std::mt19937 rng(5);
    std::deque<Timer> timers;
    for (int i = 0; i < 200; ++i) timers.emplace_back(i);
    std::map<Timer::Token, Clock::time_point> expected;
    TimerHeap heap;
    const Clock::time_point start = Clock::now();
    for (int step = 0; step < 20000; ++step) {
        Timer& timer = timers[rng() % timers.size()];
        if (rng() % 3 == 0) {
            heap.remove(timer);
            expected.erase(timer.token());
        } else {
            const auto when = start + std::chrono::milliseconds(rng() % 1000);
            heap.set(timer, when);
            expected[timer.token()] = when;
        }
        ASSERT_EQ(heap.size(), expected.size());
        if (expected.empty()) {
            ASSERT_TRUE(heap.empty());
            continue;
        }
        Clock::time_point earliest = Clock::time_point::max();
        for (const auto& [token, when] : expected) earliest = std::min(earliest, when);
        ASSERT_EQ(heap.next(), earliest);
        ASSERT_EQ(expected.at(heap.top().token()), earliest);
    }
    // Taken out in order, each once.
    Clock::time_point previous = Clock::time_point::min();
    while (!heap.empty()) {
        Timer& top = heap.top();
        ASSERT_GE(heap.next(), previous);
        previous = heap.next();
        ASSERT_EQ(expected.erase(top.token()), 1u);
        heap.remove(top);
        ASSERT_FALSE(top.scheduled());
    }
    EXPECT_TRUE(expected.empty());
}

// A timer that goes away while set takes its entry with it, wherever it
// stood, and the others keep their order.
TEST(TimerHeap, ATimerDestroyedWhileSetLeavesTheHeap) {
    TimerHeap heap;
    const Clock::time_point start = Clock::now();
    std::vector<std::unique_ptr<Timer>> timers;
    for (int i = 0; i < 10; ++i) {
        timers.push_back(std::make_unique<Timer>(i));
        heap.set(*timers.back(), start + std::chrono::milliseconds(10 * i));
    }
    timers[0].reset();
    timers[5].reset();
    ASSERT_EQ(heap.size(), 8u);
    std::vector<Timer::Token> order;
    while (!heap.empty()) {
        order.push_back(heap.top().token());
        heap.remove(heap.top());
    }
    EXPECT_EQ(order, (std::vector<Timer::Token>{1, 2, 3, 4, 6, 7, 8, 9}));
}

// The loops' one timer structure: a timer comes once, moved comes at its
// new time, cancelled never comes; the wait ends at the earliest one.
class RecordingOwner : public EventLoop::Owner {
public:
    void on_ready(EventLoop::Token, EventLoop::Readiness) override {}
    void on_deadline(EventLoop::Token token, Clock::time_point) override { due.push_back(token); }
    void on_wake() override {}
    std::vector<EventLoop::Token> due;
};

TEST(EventLoopTimers, MovedAndCancelledTimersComeAsTheyWereLeft) {
    RecordingOwner owner;
    EventLoop loop(owner);
    EventLoop::Timer soon(1), moved(2), cancelled(3);
    const auto start = Clock::now();
    loop.schedule(soon, start + 20ms);
    loop.schedule(moved, start + 10ms);
    loop.schedule(cancelled, start + 15ms);
    loop.schedule(moved, start + 60ms);
    loop.cancel(cancelled);
    EXPECT_EQ(loop.scheduled(), 2u);

    const auto give_up = start + 2s;
    while (owner.due.empty() && Clock::now() < give_up) loop.run_once(give_up);
    EXPECT_GE(Clock::now(), start + 20ms);
    EXPECT_EQ(owner.due, (std::vector<EventLoop::Token>{1}));
    EXPECT_FALSE(soon.scheduled());
    while (owner.due.size() < 2 && Clock::now() < give_up) loop.run_once(give_up);
    EXPECT_GE(Clock::now(), start + 60ms);
    EXPECT_EQ(owner.due, (std::vector<EventLoop::Token>{1, 2}));
    // Nothing else comes: the cancelled one is gone.
    loop.run_once(Clock::now() + 50ms);
    EXPECT_EQ(owner.due, (std::vector<EventLoop::Token>{1, 2}));
    EXPECT_EQ(loop.scheduled(), 0u);
}

}  // namespace
}  // namespace hashsift_server
