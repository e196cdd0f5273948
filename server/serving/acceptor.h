// The listener, on the control loop: accepts while the -c cap leaves room
// (those beyond it wait in the listen queue, none is accepted and dropped),
// closes a peer outside every -A network at once, pauses a second when the
// system has no descriptor or memory to give, and hands each connection to
// the next serving loop in turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "server/serving/address_filter.h"
#include "server/serving/connection_cap.h"
#include "server/serving/event_loop.h"
#include "server/serving/line_limit.h"
#include "server/serving/serving_loop.h"
#include "server/util/file_descriptor.h"

namespace hashsift_server {

class Acceptor {
public:
    using Clock = EventLoop::Clock;
    // Its tokens on the control loop.
    static constexpr EventLoop::Token listener_token = 1;
    static constexpr EventLoop::Token pause_token = 2;
    static constexpr EventLoop::Token refused_token = 3;
    static bool owns(EventLoop::Token token) noexcept { return token >= listener_token && token <= refused_token; }

    // listener: bound and listening, non-blocking. loops: filled before
    // start(), each connection goes to one of them.
    Acceptor(FileDescriptor listener, EventLoop& control, ConnectionCap& cap, AddressFilter allowed,
             const std::vector<std::unique_ptr<ServingLoop>>& loops, std::ostream& log);
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    int listener() const noexcept { return listener_.get(); }
    // Watches the listener from now on.
    void start();
    // Accepts no more.
    void stop() noexcept { stopping_ = true; }

    // The control loop's events for it: the listener is readable, one of
    // its timers came due, the loop was woken (room may have come).
    void on_ready();
    void on_deadline(EventLoop::Token token, Clock::time_point now);
    void on_wake();

private:
    void accept_clients();
    void listen_for_more(bool yes);
    void hand_over(FileDescriptor fd, const sockaddr_storage& peer, socklen_t length);
    void log_cap_reached();
    void log_refused(const sockaddr_storage& peer, socklen_t length);

    FileDescriptor listener_;
    EventLoop& control_;
    ConnectionCap& cap_;
    const AddressFilter allowed_;
    const std::vector<std::unique_ptr<ServingLoop>>& loops_;
    std::ostream& log_;
    std::size_t next_loop_ = 0;
    bool stopping_ = false;

    // Watched while there is room under the cap and no pause.
    bool listening_ = false;
    Clock::time_point paused_until_;
    EventLoop::Timer pause_timer_{pause_token};
    // The cap line at most once a minute.
    bool cap_logged_ = false;
    Clock::time_point cap_logged_at_;
    std::uint64_t cap_reached_unlogged_ = 0;
    // Refused peers: ten lines a second at most, then a count.
    LineLimit refused_lines_{"refused connections"};
    EventLoop::Timer refused_timer_{refused_token};
};

}  // namespace hashsift_server
