// The network side: one listening socket, the control loop that accepts,
// reloads and stops, and the serving loops that answer the connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/lookup/catalog.h"
#include "server/serving/address_filter.h"
#include "server/serving/event_loop.h"
#include "server/serving/serving_loop.h"
#include "server/util/file_descriptor.h"
#include "server/util/log_stream.h"
#include "server/util/service_notify.h"
#include "server/util/signal_pipe.h"

namespace hashsift_server {

// The address and port cannot be listened on; what() tells why.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Serving loops when -L does not say: one per core, at most max_loops.
inline constexpr unsigned max_loops = 64;
unsigned default_loops();

struct ServerSettings {
    std::string address = "127.0.0.1";
    std::uint16_t port = 9120;
    // How long a connection may hold the server up (no request yet, a request
    // line unfinished, replies unread); zero: never closed for that.
    std::chrono::seconds timeout{300};
    std::size_t max_connections = 1024;  // lowered to what the descriptor limit allows
    AddressFilter allowed;
    unsigned lookup_threads = 1;  // that may share a large query's lookups, its loop's included
    unsigned loops = 1;           // serving loops, each on a thread of its own
};

// Reads the known set afresh, on a thread of its own while the server goes
// on answering from `current`; throws what the loading throws.
using CatalogReload = std::function<std::shared_ptr<const HashCatalog>(const HashCatalog& current)>;

class Server final : private EventLoop::Owner {
public:
    // Binds and listens; throws ListenError. Logs "listening on ...".
    // SIGINT and SIGTERM on signals stop it, SIGHUP reloads. The loops log
    // through sink, the control loop through log. The service manager is
    // told READY once it listens, RELOADING and READY around each reload
    // (done or failed), and STOPPING at a stop.
    Server(std::shared_ptr<const HashCatalog> catalog, CatalogReload reload,
           const ServerSettings& settings, SignalPipe& signals, const ServiceNotifier& notifier,
           LogSink& sink, std::ostream& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until SIGINT or SIGTERM arrives, then closes every connection.
    void run();

    // A reload was still reading when the server stopped.
    bool reload_running() const noexcept { return reload_thread_.joinable(); }

private:
    using Clock = EventLoop::Clock;
    struct ReloadOutcome {
        std::shared_ptr<const HashCatalog> catalog;  // null when it failed
        std::string error;
    };

    void on_ready(EventLoop::Token token, EventLoop::Readiness readiness) override;
    void on_deadline(EventLoop::Token token, Clock::time_point now) override;
    void on_wake() override;

    bool handle_signals();  // false once a stop signal came
    void accept_clients();
    bool room_for_more();
    void listen_for_more(bool yes);
    void log_cap_reached();
    void log_refused(const sockaddr_storage& peer, socklen_t length);
    void log_refused_unshown();
    std::string status_words(const HashCatalog& catalog) const;
    void start_reload();
    void finish_reload();
    void switch_done();
    void switch_done_or_next();

    SignalPipe& signals_;
    const ServiceNotifier& notifier_;
    std::shared_ptr<const HashCatalog> catalog_;  // the newest set; every loop answers from it
    CatalogReload reload_;
    std::ostream& log_;
    AddressFilter allowed_;
    FileDescriptor listener_;
    Clock::time_point started_;
    ServingShared shared_;
    EventLoop control_;
    std::vector<std::unique_ptr<ServingLoop>> loops_;
    std::size_t next_loop_ = 0;
    bool stopping_ = false;

    // Accepting: watched while there is room under the cap and no pause.
    bool listening_ = true;
    Clock::time_point accept_paused_until_;
    bool cap_logged_ = false;
    Clock::time_point cap_logged_at_;
    std::uint64_t cap_reached_unlogged_ = 0;
    Clock::time_point refused_window_end_;
    std::uint64_t refused_in_window_ = 0;
    std::uint64_t refused_unlogged_ = 0;
    bool refused_summary_due_ = false;

    // Reloading: read on a thread, then handed to every loop; the next one
    // waits until every loop has let go of the set before.
    std::jthread reload_thread_;
    std::mutex reload_lock_;
    ReloadOutcome reload_outcome_;  // under reload_lock_
    bool reload_finished_ = false;  // under reload_lock_
    std::vector<std::shared_ptr<const HashCatalog>> let_go_;  // under reload_lock_
    std::shared_ptr<const HashCatalog> retiring_;  // the set before, until every loop lets go
    bool switching_ = false;
    Clock::time_point reload_started_;
    bool reload_again_ = false;              // a SIGHUP came while a reload ran
    std::uint64_t more_reload_requests_ = 0;  // and how many more after that one
};

}  // namespace hashsift_server
