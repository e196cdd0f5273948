// Timers, the earliest first, in an indexed binary heap: each timer knows
// its place in the heap, so it moves or leaves in O(log n) (a priority
// queue cannot take one out), and the heap holds at most one entry a timer:
// memory follows the timers that are set, not how often they changed. The
// event loop keeps one for every timer of its owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hashsift_server {

class TimerHeap;

// A deadline that its owner keeps (in a connection, in the acceptor) and
// that a TimerHeap orders while it is set. It must not move while set; one
// destroyed while set leaves its heap.
class Timer {
public:
    using Clock = std::chrono::steady_clock;
    using Token = std::uint64_t;

    // token: what the heap's user is told when the timer comes due.
    explicit Timer(Token token) noexcept : token_(token) {}
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    Token token() const noexcept { return token_; }
    bool scheduled() const noexcept { return heap_ != nullptr; }
    // When it comes due; meaningful while scheduled.
    Clock::time_point when() const noexcept { return when_; }

private:
    friend class TimerHeap;
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    Token token_;
    Clock::time_point when_{};
    TimerHeap* heap_ = nullptr;
    std::size_t index_ = none;
};

class TimerHeap {
public:
    using Clock = Timer::Clock;

    TimerHeap() = default;
    TimerHeap(const TimerHeap&) = delete;
    TimerHeap& operator=(const TimerHeap&) = delete;
    ~TimerHeap() {
        for (Timer* timer : timers_) timer->heap_ = nullptr;
    }

    bool empty() const noexcept { return timers_.empty(); }
    std::size_t size() const noexcept { return timers_.size(); }
    Timer& top() const noexcept { return *timers_.front(); }
    Clock::time_point next() const noexcept { return timers_.front()->when_; }

    // Gives timer this deadline, whether it had one or not. Throws only
    // std::bad_alloc, and only for a timer that was not set.
    void set(Timer& timer, Clock::time_point when) {
        if (!timer.scheduled()) {
            timers_.push_back(&timer);
            timer.heap_ = this;
            timer.when_ = when;
            timer.index_ = timers_.size() - 1;
            up(timer.index_);
            return;
        }
        if (when == timer.when_) return;
        const bool earlier = when < timer.when_;
        timer.when_ = when;
        if (earlier) {
            up(timer.index_);
        } else {
            down(timer.index_);
        }
    }

    // Takes timer's deadline away, if it has one.
    void remove(Timer& timer) noexcept {
        if (timer.heap_ != this) return;
        const std::size_t at = timer.index_;
        timer.heap_ = nullptr;
        timer.index_ = Timer::none;
        Timer* last = timers_.back();
        timers_.pop_back();
        if (at == timers_.size()) return;
        place(at, last);
        up(at);
        down(last->index_);
    }

private:
    Clock::time_point when_at(std::size_t i) const noexcept { return timers_[i]->when_; }
    void place(std::size_t i, Timer* timer) noexcept {
        timers_[i] = timer;
        timer->index_ = i;
    }
    void up(std::size_t i) noexcept {
        Timer* timer = timers_[i];
        const Clock::time_point when = timer->when_;
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(when < when_at(parent))) break;
            place(i, timers_[parent]);
            i = parent;
        }
        place(i, timer);
    }
    void down(std::size_t i) noexcept {
        Timer* timer = timers_[i];
        const Clock::time_point when = timer->when_;
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= timers_.size()) break;
            if (child + 1 < timers_.size() && when_at(child + 1) < when_at(child)) ++child;
            if (!(when_at(child) < when)) break;
            place(i, timers_[child]);
            i = child;
        }
        place(i, timer);
    }

    std::vector<Timer*> timers_;
};

inline Timer::~Timer() {
    if (heap_) heap_->remove(*this);
}

}  // namespace hashsift_server
