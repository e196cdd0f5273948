// One thread's wait for many descriptors and timers. Interest in a
// descriptor is registered once and changed only when it changes; timers
// wait in an indexed heap (timer_heap.h) that yields the next one at once
// and moves or cancels one in O(log n). A round visits only what is ready
// or due, however many descriptors are watched, and hands each to the owner
// by a token of the owner's choosing: the owner never sees the system's
// readiness structures. Nothing here needs a listening socket, so a test
// can drive a loop over socket pairs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/serving/timer_heap.h"
#include "server/util/file_descriptor.h"

namespace hashsift_server {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Token = std::uint64_t;
    using Timer = hashsift_server::Timer;

    struct Readiness {
        bool readable;
        bool writable;
        bool closed;  // the peer hung up or the descriptor failed
    };

    // What a round hands out. Calls come on the loop's thread only; what
    // they throw leaves run_once().
    class Owner {
    public:
        virtual void on_ready(Token token, Readiness readiness) = 0;
        // A timer with this token has come due, and is no longer set. It
        // comes once per schedule(); one set again by an earlier call of the
        // same round may still come, so the owner checks its own time.
        virtual void on_deadline(Token token, Clock::time_point now) = 0;
        // wake() was called since the last round.
        virtual void on_wake() = 0;

    protected:
        ~Owner() = default;
    };

    struct Interest {
        bool read;
        bool write;
        bool operator==(const Interest&) const = default;
    };

    // Throws std::system_error when the system refuses a loop.
    explicit EventLoop(Owner& owner);
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts, changes and ends the watch on fd; each is one system call.
    // watch() and change() throw std::system_error.
    void watch(int fd, Token token, Interest interest);
    void change(int fd, Token token, Interest interest);
    void forget(int fd) noexcept;

    // Sets timer to come due at `when`, or moves it there: on_deadline with
    // its token once `when` has passed, unless it is set again or cancelled
    // first. Throws only std::bad_alloc, for a timer that was not set.
    void schedule(Timer& timer, Clock::time_point when) { timers_.set(timer, when); }
    void cancel(Timer& timer) noexcept { timers_.remove(timer); }
    std::size_t scheduled() const noexcept { return timers_.size(); }

    // Waits until something is ready, a timer has come due, wake() is
    // called or `until` has passed, and hands out what it found. Returns the
    // number of tokens handed out: the round's cost in visits. Throws
    // std::system_error when the wait itself fails.
    std::size_t run_once(Clock::time_point until = Clock::time_point::max());

    // Makes the loop's current or next round return soon, with on_wake():
    // a write to the loop's eventfd (the self-pipe trick in one descriptor).
    // Safe from any thread.
    void wake() noexcept;

private:
    Owner& owner_;
    std::vector<Token> due_;  // this round's timers, kept to spare an allocation a round
    FileDescriptor poll_;
    FileDescriptor wake_;  // an eventfd, watched under wake_token
    TimerHeap timers_;
};

}  // namespace hashsift_server
