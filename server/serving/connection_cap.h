// The -c cap, counted over every serving loop. The acceptor counts a
// connection as it hands it to a loop, the loop as it closes it. An acceptor
// that finds no room marks that it waits and looks once more, and a loop
// whose close makes room wakes it if it saw the mark: one of the two always
// sees the other (announce, then check again: no lost wake-up), so no close
// is missed and nobody polls.
#pragma once

#include <atomic>
#include <cstddef>

#include "server/serving/event_loop.h"

namespace hashsift_server {

class ConnectionCap {
public:
    // acceptor: the loop that accepts, woken when room comes while it
    // waits; none in tests that drive a serving loop alone.
    explicit ConnectionCap(std::size_t limit, EventLoop* acceptor = nullptr) noexcept
        : limit_(limit), acceptor_(acceptor) {}
    ConnectionCap(const ConnectionCap&) = delete;
    ConnectionCap& operator=(const ConnectionCap&) = delete;

    std::size_t limit() const noexcept { return limit_; }
    // Connections open on every loop: what STATUS counts.
    std::size_t open() const noexcept { return open_.load(); }

    // The acceptor's: true when one more connection fits; false when it
    // must wait, and then a close wakes the acceptor.
    bool room_for_more() noexcept {
        if (open_.load() < limit_) return true;
        waiting_.store(true);
        if (open_.load() < limit_) {
            waiting_.store(false);
            return true;
        }
        return false;
    }
    // The acceptor's, when woken: whether it waits for room, which it is
    // then about to look for.
    bool take_wait() noexcept { return waiting_.exchange(false); }
    void opened() noexcept { open_.fetch_add(1); }

    // Any loop's, for each connection it closes.
    void closed() noexcept {
        open_.fetch_sub(1);
        if (waiting_.load() && acceptor_) acceptor_->wake();
    }

private:
    const std::size_t limit_;
    EventLoop* const acceptor_;
    std::atomic<std::size_t> open_{0};
    std::atomic<bool> waiting_{false};
};

}  // namespace hashsift_server
