// One client's connection on a serving loop: its socket, its Session, and
// the times that decide when it holds the server up too long. The loop
// calls it once for each readiness event and once for each timer that comes
// due; it reads and sends, feeds the session, keeps its watch and its timer
// in the loop up to date, and closes itself, with its log line, when the
// conversation ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "server/lookup/catalog.h"
#include "server/lookup/lookup_helpers.h"
#include "server/serving/event_loop.h"
#include "server/serving/line_limit.h"
#include "server/serving/session.h"
#include "server/serving/status.h"
#include "server/util/file_descriptor.h"

namespace hashsift_server {

// What the connections of one loop share: the loop's own things.
struct ConnectionContext {
    EventLoop& events;
    std::ostream& log;
    // How long a connection may hold the server up (no request yet, a
    // request line unfinished, replies unread); zero: never closed for that.
    std::chrono::seconds timeout;
    char* receive_block;  // the loop's, for every read
    std::size_t receive_size;
    const std::shared_ptr<const HashCatalog>& catalog;  // the loop's current set
    const StatusFigures& figures;
    LookupHelpers* helpers;  // -j; null: none
    // The lines on kinds a set holds none of, shared by every loop, and the
    // loop's timer for their count.
    LineLimit& kind_lines;
    EventLoop::Timer& kind_lines_timer;
};

class Connection {
public:
    using Clock = EventLoop::Clock;

    // Watches fd under token from now on; throws std::system_error when the
    // loop refuses it, std::bad_alloc.
    Connection(const ConnectionContext& context, FileDescriptor fd, std::string peer, EventLoop::Token token,
               Clock::time_point now);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    EventLoop::Token token() const noexcept { return token_; }
    bool closed() const noexcept { return !fd_.valid(); }

    // fd is ready as `readiness` says, or its timer has come due. Each
    // returns false once the connection is closed. They may throw (the
    // system refuses a change of watch, memory runs out): the caller then
    // fails the connection.
    bool on_ready(EventLoop::Readiness readiness, Clock::time_point now);
    bool on_deadline(Clock::time_point now);

    // Ends the connection with its log line: "peer ADDRESS:PORT closed
    // (REASON): ...". Nothing is sent.
    void close(std::string_view reason) noexcept;
    // A failure that concerns this connection alone: logged as an error,
    // then closed with that reason.
    void fail(std::string_view reason) noexcept;

private:
    struct Deadline {
        Clock::time_point when;
        const char* reason;
    };

    void receive();
    void send(Clock::time_point now);
    // Once a connection: "client ADDRESS:PORT asked for SHA-256 hashes; ...".
    void tell_unheld_kinds(Clock::time_point now) {
        if (!unheld_kinds_told_ && !session_.unheld_kinds_asked().empty()) log_unheld_kinds(now);
    }
    void log_unheld_kinds(Clock::time_point now);
    // Watches for what the client now waits for, and keeps its timer set
    // while it has a deadline; false when that deadline has passed already
    // and closed it.
    bool settle(Clock::time_point now);
    std::optional<Deadline> deadline() const;

    const ConnectionContext& context_;
    FileDescriptor fd_;
    std::string peer_;
    EventLoop::Token token_;
    Session session_;
    Clock::time_point accepted_;
    std::optional<Clock::time_point> line_started_;  // first byte of the unfinished line
    Clock::time_point output_moved_;  // replies last went out, or began to wait
    const char* end_reason_ = nullptr;  // set when the session starts closing
    bool unheld_kinds_told_ = false;
    EventLoop::Interest interest_{true, false};
    EventLoop::Timer timer_;  // set in the loop while a deadline runs
};

}  // namespace hashsift_server
