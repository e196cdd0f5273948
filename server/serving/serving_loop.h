// One event loop on a thread of its own, serving the connections handed to
// it: reading, parsing and answering each on this thread, its lookups
// included. The server runs one per core and hands every new connection to
// one of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "server/lookup/catalog.h"
#include "server/serving/deadline_heap.h"
#include "server/serving/event_loop.h"
#include "server/serving/lookup_helpers.h"
#include "server/serving/session.h"
#include "server/util/file_descriptor.h"
#include "server/util/log_stream.h"

namespace hashsift_server {

// What the loops of one server share.
struct ServingShared {
    ServingShared(LogSink& log_sink, std::chrono::seconds idle_timeout, std::size_t cap,
                  unsigned lookup_threads)
        : sink(log_sink), timeout(idle_timeout), max_connections(cap), helpers(lookup_threads) {}

    LogSink& sink;
    // How long a connection may hold the server up (no request yet, a request
    // line unfinished, replies unread); zero: never closed for that.
    const std::chrono::seconds timeout;
    std::size_t max_connections;  // set before any loop starts
    LookupHelpers helpers;
    // Connections open on every loop: what -c caps and STATUS counts.
    std::atomic<std::size_t> open{0};
    // Set by the acceptor while it waits for room under the cap; a loop that
    // closes a connection then calls room_freed.
    std::atomic<bool> waiting_for_room{false};
    std::function<void()> room_freed;
    // The STATUS reply's words for a loop's set, without the CR LF.
    std::function<std::string(const HashCatalog&)> status_words;
};

class ServingLoop final : private EventLoop::Owner {
public:
    using Clock = EventLoop::Clock;
    // Called on the loop's thread once it answers from a new set, with the
    // set it let go of.
    using Switched = std::function<void(std::shared_ptr<const HashCatalog> old)>;

    ServingLoop(ServingShared& shared, std::shared_ptr<const HashCatalog> catalog, Switched switched);
    // Stops the thread, if any, closing every connection.
    ~ServingLoop();
    ServingLoop(const ServingLoop&) = delete;
    ServingLoop& operator=(const ServingLoop&) = delete;

    // Serves on a thread of its own until stop().
    void start();
    // From any thread: takes over an accepted connection (already counted in
    // shared.open) and serves it.
    void adopt(FileDescriptor fd, const sockaddr_storage& peer, socklen_t length);
    // From any thread: answers every query from catalog as soon as the
    // current round ends; `switched` follows.
    void use_catalog(std::shared_ptr<const HashCatalog> catalog);
    // From any thread: closes every connection ("server stopping") and ends
    // the thread; stop() returns once it has.
    void request_stop();
    void stop();

    // One round on the calling thread instead of start() (tests): returns how
    // many times it looked at a connection.
    std::size_t run_once(Clock::time_point until = Clock::time_point::max());
    std::size_t connections() const noexcept { return live_; }

private:
    struct Client {
        Client(FileDescriptor socket, std::string peer_name, EventLoop::Token client_token,
               const std::shared_ptr<const HashCatalog>& catalog, std::function<std::string()> status,
               LookupHelpers* helpers, Clock::time_point now)
            : fd(std::move(socket)), peer(std::move(peer_name)), token(client_token),
              session(catalog, std::move(status), helpers), accepted(now) {}

        FileDescriptor fd;
        std::string peer;
        EventLoop::Token token;
        Session session;
        Clock::time_point accepted;
        std::optional<Clock::time_point> line_started;  // first byte of the unfinished line
        Clock::time_point output_moved;  // replies last went out, or began to wait
        std::string end_reason;          // set when the session starts closing
        EventLoop::Interest interest{true, false};
        DeadlineSlot timer;  // in the loop's heap while a timeout runs
        bool closed = false;
    };
    struct Deadline {
        Clock::time_point when;
        const char* reason;
    };

    void on_ready(EventLoop::Token token, EventLoop::Readiness readiness) override;
    void on_deadline(EventLoop::Token token, Clock::time_point now) override;
    void on_wake() override;

    void run();
    // One round: waits no longer than `until` and the next deadline.
    void round(Clock::time_point until);
    void expire(Clock::time_point now);
    void admit(FileDescriptor fd, const sockaddr_storage& peer, socklen_t length);
    Client* find(EventLoop::Token token) noexcept;
    void serve(Client& client, EventLoop::Readiness readiness, Clock::time_point now);
    void receive_from(Client& client);
    void send_to(Client& client, Clock::time_point now);
    void after_io(Client& client);
    void release(Client& client);
    void give_back_room();
    std::optional<Deadline> deadline(const Client& client) const;
    void close_client(Client& client, const std::string& reason);
    void close_all(const std::string& reason);

    ServingShared& shared_;
    std::shared_ptr<const HashCatalog> catalog_;  // every session here reads this one
    Switched switched_;
    LogStream log_;
    EventLoop loop_;
    std::unique_ptr<char[]> receive_block_;

    // Connections by slot; a token is a slot and its generation, so a token
    // of a closed connection never reaches the slot's next one.
    std::vector<std::unique_ptr<Client>> slots_;
    std::vector<std::uint32_t> generations_;  // of each slot's latest client
    std::vector<std::uint32_t> free_slots_;
    std::size_t live_ = 0;
    std::size_t visited_ = 0;  // connections looked at, for tests
    DeadlineHeap<Client, &Client::timer> deadlines_;

    struct Adopted {
        FileDescriptor fd;
        sockaddr_storage peer;
        socklen_t length;
    };
    std::mutex mailbox_lock_;
    std::vector<Adopted> adopted_;                      // under mailbox_lock_
    std::shared_ptr<const HashCatalog> next_catalog_;  // under mailbox_lock_
    bool stopping_ = false;                            // under mailbox_lock_
    bool stopped_ = false;                             // loop thread only
    std::thread thread_;
};

}  // namespace hashsift_server
