#include "server/serving/connection.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/socket.h>

#include "server/util/error_text.h"

namespace hashsift_server {

Connection::Connection(const ConnectionContext& context, FileDescriptor fd, std::string peer,
                       EventLoop::Token token, Clock::time_point now)
    : context_(context), fd_(std::move(fd)), peer_(std::move(peer)), token_(token),
      session_(context.catalog, context.figures, context.helpers), accepted_(now), timer_(token) {
    context_.events.watch(fd_.get(), token_, interest_);
    // Its first timer: a request must come within the timeout.
    if (const auto due = deadline()) context_.events.schedule(timer_, due->when);
}

bool Connection::on_ready(EventLoop::Readiness readiness, Clock::time_point now) {
    const bool had_output = !session_.output().empty();
    const std::uint64_t requests_before = session_.stats().requests;
    if ((readiness.readable || readiness.closed) && session_.wants_input()) receive();
    if (closed()) return false;
    tell_unheld_kinds(now);
    if (!had_output && !session_.output().empty()) output_moved_ = now;
    if (!session_.output().empty()) send(now);
    tell_unheld_kinds(now);  // a query held back by unread replies is answered as they go
    if (closed()) return false;

    switch (session_.state()) {
    case Session::State::overlong:
        context_.log << "error: " << peer_ << " sent a request line longer than " << Session::max_line
                     << " bytes\n";
        close("request line too long");
        return false;
    case Session::State::closing:
        // A BYE behind 64 KiB of replies is answered only as they go out,
        // after the receive that brought it.
        if (!end_reason_) end_reason_ = "bye";
        if (session_.output().empty()) {
            close(end_reason_);
            return false;
        }
        break;
    case Session::State::open:
        break;
    }

    // A new line starts when none was unfinished, or when the one that was
    // got its end in this round.
    if (!session_.in_unfinished_line()) {
        line_started_.reset();
    } else if (!line_started_ || session_.stats().requests != requests_before) {
        line_started_ = now;
    }
    return settle(now);
}

bool Connection::on_deadline(Clock::time_point now) { return settle(now); }

bool Connection::settle(Clock::time_point now) {
    const auto due = deadline();
    if (due && now >= due->when) {
        close(due->reason);
        return false;
    }
    const EventLoop::Interest wanted{session_.wants_input(), !session_.output().empty()};
    if (wanted != interest_) {
        context_.events.change(fd_.get(), token_, wanted);
        interest_ = wanted;
    }
    if (due) {
        context_.events.schedule(timer_, due->when);
    } else {
        context_.events.cancel(timer_);
    }
    return true;
}

std::optional<Connection::Deadline> Connection::deadline() const {
    const std::chrono::seconds timeout = context_.timeout;
    if (timeout.count() == 0) return std::nullopt;
    std::optional<Deadline> first;
    auto consider = [&](Clock::time_point since, const char* reason) {
        if (!first || since + timeout < first->when) first = Deadline{since + timeout, reason};
    };
    // Quiet between complete requests is no reason: only what holds the
    // server up is timed.
    if (session_.stats().requests == 0) consider(accepted_, "timeout: no request");
    if (line_started_) consider(*line_started_, "timeout: request line unfinished");
    if (!session_.output().empty()) consider(output_moved_, "timeout: replies unread");
    return first;
}

void Connection::receive() {
    // Never more than the session can hold: a client's input stays within
    // one request line, however fast it sends.
    const std::size_t room = std::min(context_.receive_size, session_.input_room());
    const ssize_t got = ::recv(fd_.get(), context_.receive_block, room, 0);
    if (got > 0) {
        session_.receive(std::string_view(context_.receive_block, static_cast<std::size_t>(got)));
        if (session_.state() == Session::State::closing) end_reason_ = "bye";
    } else if (got == 0) {
        session_.end_of_input();
        end_reason_ = "client closed";
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // ETIMEDOUT here is keepalive finding the peer gone.
        close(error_text(errno));
    }
}

void Connection::send(Clock::time_point now) {
    while (!session_.output().empty()) {
        const std::string_view pending = session_.output();
        const ssize_t sent = ::send(fd_.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            output_moved_ = now;
            session_.consume(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            const std::string why = error_text(errno);
            close(end_reason_ ? std::string_view(end_reason_) : std::string_view(why));
            return;
        }
    }
}

void Connection::log_unheld_kinds(Clock::time_point now) {
    unheld_kinds_told_ = true;
    const KindSet kinds = session_.unheld_kinds_asked();
    std::size_t left = 0;
    for (const HashKind kind : all_kinds) left += kinds.has(kind);
    const auto due = context_.kind_lines.write(context_.log, now, [&](std::ostream& log) {
        log << "client " << peer_ << " asked for ";
        for (const HashKind kind : all_kinds) {
            if (!kinds.has(kind)) continue;
            log << kind_label(kind) << (--left > 1 ? ", " : left == 1 ? " and " : "");
        }
        log << " hashes; this set holds none, so they are all answered unknown\n";
    });
    if (due) context_.events.schedule(context_.kind_lines_timer, *due);
}

void Connection::close(std::string_view reason) noexcept {
    if (closed()) return;
    const SessionStats& stats = session_.stats();
    context_.log << "peer " << peer_ << " closed (" << reason << "): " << stats.queries << " queries, "
                 << stats.hashes << " hashes, " << stats.known << " known\n";
    context_.events.forget(fd_.get());
    context_.events.cancel(timer_);
    fd_.reset();
}

void Connection::fail(std::string_view reason) noexcept {
    if (closed()) return;
    context_.log << "error: cannot serve " << peer_ << ": " << reason << "\n";
    close(reason);
}

}  // namespace hashsift_server
