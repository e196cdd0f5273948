#include "server/serving/acceptor.h"

#include <cerrno>
#include <utility>

#include "server/serving/sockets.h"
#include "server/util/error_text.h"

namespace hashsift_server {

namespace {

// After running out of file descriptors, accepting waits this long instead
// of spinning on a listener that stays readable.
constexpr auto accept_pause = std::chrono::seconds(1);
// Log lines that one cause could repeat without end come at most this often.
constexpr auto cap_line_interval = std::chrono::minutes(1);

}  // namespace

Acceptor::Acceptor(FileDescriptor listener, EventLoop& control, ConnectionCap& cap, AddressFilter allowed,
                   const std::vector<std::unique_ptr<ServingLoop>>& loops, std::ostream& log)
    : listener_(std::move(listener)), control_(control), cap_(cap), allowed_(std::move(allowed)), loops_(loops),
      log_(log) {}

void Acceptor::start() {
    control_.watch(listener_.get(), listener_token, {true, false});
    listening_ = true;
}

void Acceptor::on_ready() {
    if (!stopping_) accept_clients();
}

void Acceptor::on_deadline(EventLoop::Token token, Clock::time_point now) {
    if (token == pause_token) {
        if (now >= paused_until_ && !stopping_) accept_clients();
    } else if (token == refused_token) {
        if (const auto due = refused_lines_.at_timer(log_, now)) control_.schedule(refused_timer_, *due);
    }
}

void Acceptor::on_wake() {
    // A loop closed a connection while accepting waited for room.
    if (cap_.take_wait() && !stopping_) accept_clients();
}

void Acceptor::listen_for_more(bool yes) {
    if (yes == listening_) return;
    control_.change(listener_.get(), listener_token, {yes, false});
    listening_ = yes;
}

void Acceptor::accept_clients() {
    if (Clock::now() < paused_until_) return;
    cap_.take_wait();
    for (;;) {
        if (!cap_.room_for_more()) {
            // Those beyond the cap wait in the listen queue; none is accepted and dropped.
            listen_for_more(false);
            log_cap_reached();
            return;
        }
        listen_for_more(true);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        FileDescriptor fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            log_ << "error: cannot accept a connection: " << error_text(errno) << "; pausing new connections\n";
            paused_until_ = Clock::now() + accept_pause;
            listen_for_more(false);
            control_.schedule(pause_timer_, paused_until_);
            return;
        }
        if (!allowed_.admits(reinterpret_cast<const sockaddr*>(&peer))) {
            log_refused(peer, length);
            continue;  // closed here, before a byte is read
        }
        hand_over(std::move(fd), peer, length);
    }
}

void Acceptor::hand_over(FileDescriptor fd, const sockaddr_storage& peer, socklen_t length) {
    cap_.opened();
    try {
        // In turn, so that many clients spread over every loop.
        loops_[next_loop_++ % loops_.size()]->adopt(std::move(fd), peer, length);
    } catch (...) {
        // Only this connection is lost: it is closed, its room given back.
        log_ << "error: cannot set up a connection: " << handled_exception_text() << "\n";
        cap_.closed();
    }
}

void Acceptor::log_cap_reached() {
    const auto now = Clock::now();
    ++cap_reached_unlogged_;
    if (!cap_logged_) {
        log_ << "connection cap of " << cap_.limit() << " reached; new connections wait until one closes\n";
    } else if (now - cap_logged_at_ >= cap_line_interval) {
        log_ << "connection cap of " << cap_.limit() << " reached; new connections wait until one closes ("
             << cap_reached_unlogged_ << " times since the last line)\n";
    } else {
        return;
    }
    cap_logged_ = true;
    cap_logged_at_ = now;
    cap_reached_unlogged_ = 0;
}

void Acceptor::log_refused(const sockaddr_storage& peer, socklen_t length) {
    const auto due = refused_lines_.write(log_, Clock::now(), [&](std::ostream& log) {
        log << "refused " << endpoint_text(reinterpret_cast<const sockaddr*>(&peer), length)
            << ": not in an allowed network\n";
    });
    if (due) control_.schedule(refused_timer_, *due);
}

}  // namespace hashsift_server
