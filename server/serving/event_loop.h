// One thread's wait for many descriptors and deadlines. Interest in a
// descriptor is registered once and changed only when it changes; deadlines
// wait in a heap that yields the next one at once. A round visits only what
// is ready or due, however many descriptors are watched, and hands each to
// the owner by a token of the owner's choosing: the owner never sees the
// system's readiness structures. Nothing here needs a listening socket, so a
// test can drive a loop over socket pairs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <vector>

#include "server/util/file_descriptor.h"

namespace hashsift_server {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Token = std::uint64_t;

    struct Readiness {
        bool readable;
        bool writable;
        bool closed;  // the peer hung up or the descriptor failed
    };

    // What a round hands out. Calls come on the loop's thread only.
    class Owner {
    public:
        virtual void on_ready(Token token, Readiness readiness) = 0;
        // A deadline scheduled for token has come. It is called once per
        // schedule(); the owner tells a stale one from a real one itself.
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

    // on_deadline(token) once `when` has passed.
    void schedule(Token token, Clock::time_point when);

    // Waits until something is ready, a deadline has come, wake() is
    // called or `until` has passed, and hands out what it found. Returns the
    // number of tokens handed out: the round's cost in visits.
    std::size_t run_once(Clock::time_point until = Clock::time_point::max());

    // Makes the loop's current or next round return soon, with on_wake().
    // Safe from any thread.
    void wake() noexcept;

    std::size_t scheduled() const noexcept { return deadlines_.size(); }

private:
    struct Deadline {
        Clock::time_point when;
        Token token;
        bool operator>(const Deadline& other) const noexcept { return when > other.when; }
    };

    Owner& owner_;
    std::vector<Token> due_;  // this round's deadlines, kept to spare an allocation a round
    FileDescriptor poll_;
    FileDescriptor wake_;  // an eventfd, watched under wake_token
    std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
};

}  // namespace hashsift_server
