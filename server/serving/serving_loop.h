// One event loop on a thread of its own, serving the connections handed to
// it: reading, parsing and answering each on this thread, its lookups
// included. The server runs one per core and hands every new connection to
// one of them. The loop keeps the connections by token and calls each once
// for each of its events (connection.h); it takes new connections, a new
// set and the stop from a mailbox that other threads fill.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "server/lookup/catalog.h"
#include "server/lookup/lookup_helpers.h"
#include "server/serving/connection.h"
#include "server/serving/connection_cap.h"
#include "server/serving/event_loop.h"
#include "server/serving/line_limit.h"
#include "server/serving/loop_reports.h"
#include "server/serving/status.h"
#include "server/util/file_descriptor.h"
#include "server/util/log_stream.h"
#include "server/util/mutex.h"

namespace hashsift_server {

// What the loops of one server share; all of it outlives them.
struct ServingShared {
    LogSink& sink;
    // How long a connection may hold the server up (no request yet, a request
    // line unfinished, replies unread); zero: never closed for that.
    std::chrono::seconds timeout;
    ConnectionCap& cap;            // -c, counted over every loop
    const StatusFigures& figures;  // what STATUS tells
    LookupHelpers& helpers;        // -j
    LineLimit& kind_lines;         // clients asking for a kind the set holds none of
    LoopReports* reports;          // to the control loop; null: nobody listens (tests)
};

class ServingLoop final : private EventLoop::Owner {
public:
    using Clock = EventLoop::Clock;

    // Throws std::system_error when the system refuses an event loop.
    ServingLoop(const ServingShared& shared, std::shared_ptr<const HashCatalog> catalog);
    // Stops the thread, if any, closing every connection.
    ~ServingLoop();
    ServingLoop(const ServingLoop&) = delete;
    ServingLoop& operator=(const ServingLoop&) = delete;

    // Serves on a thread of its own until stop(). Whatever fails the loop
    // itself (not one connection) ends that thread and is reported.
    void start();
    // From any thread: takes over an accepted connection (already counted in
    // the cap) and serves it. Throws std::bad_alloc; fd is closed then.
    void adopt(FileDescriptor fd, const sockaddr_storage& peer, socklen_t length) EXCLUDES(mailbox_lock_);
    // From any thread: answers every query from catalog as soon as the
    // current round ends, then reports the set it let go of.
    void use_catalog(std::shared_ptr<const HashCatalog> catalog) EXCLUDES(mailbox_lock_);
    // From any thread: closes every connection ("server stopping") and ends
    // the thread; stop() returns once it has, and every connection is closed.
    void request_stop() EXCLUDES(mailbox_lock_);
    void stop();

    // One round on the calling thread instead of start() (tests): returns how
    // many times it looked at a connection, as EventLoop::run_once counts.
    // What fails the loop is thrown.
    std::size_t run_once(Clock::time_point until = Clock::time_point::max()) { return loop_.run_once(until); }
    std::size_t connections() const noexcept { return live_; }

private:
    struct Adopted {
        FileDescriptor fd;
        sockaddr_storage peer;
        socklen_t length;
    };

    void on_ready(EventLoop::Token token, EventLoop::Readiness readiness) override;
    void on_deadline(EventLoop::Token token, Clock::time_point now) override;
    void on_wake() override;

    void run() noexcept;
    void admit(Adopted& connection) noexcept;
    Connection* find(EventLoop::Token token) noexcept;
    // After one call of a connection: releases its slot once it is closed;
    // a throw from that call fails that connection alone.
    template <typename Call>
    void serve(Connection& connection, Call&& call) noexcept;
    void release(Connection& connection) noexcept;
    void close_all(std::string_view reason) noexcept;

    const ServingShared shared_;
    std::shared_ptr<const HashCatalog> catalog_;  // every session here reads this one
    LogStream log_;
    EventLoop loop_;
    std::unique_ptr<char[]> receive_block_;
    // For the count of kind_lines, under a token no connection has (its
    // slot would be the 4 294 967 296th).
    static constexpr EventLoop::Token kind_lines_token = 0xFFFF'FFFF;
    EventLoop::Timer kind_lines_timer_{kind_lines_token};
    const ConnectionContext context_;

    // Connections by slot. A token is a slot and its generation (a
    // generation-tagged handle), so a token of a closed connection never
    // reaches the slot's next one.
    std::vector<std::unique_ptr<Connection>> slots_;
    std::vector<std::uint32_t> generations_;  // of each slot's latest connection
    std::vector<std::uint32_t> free_slots_;   // room for every slot, so a release never allocates
    std::size_t live_ = 0;

    Mutex mailbox_lock_;
    std::vector<Adopted> adopted_ GUARDED_BY(mailbox_lock_);
    std::shared_ptr<const HashCatalog> next_catalog_ GUARDED_BY(mailbox_lock_);
    bool stopping_ GUARDED_BY(mailbox_lock_) = false;
    bool stopped_ = false;  // loop thread only
    std::thread thread_;
};

}  // namespace hashsift_server
