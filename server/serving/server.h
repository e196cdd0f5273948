// The network side put together: the control loop on the caller's thread,
// with the acceptor (acceptor.h), the reloader (reloader.h) and the
// signals, and the serving loops (serving_loop.h) that answer the
// connections, each on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "server/lookup/catalog.h"
#include "server/lookup/lookup_helpers.h"
#include "server/serving/acceptor.h"
#include "server/serving/address_filter.h"
#include "server/serving/claimed_port.h"
#include "server/serving/connection_cap.h"
#include "server/serving/descriptor_budget.h"
#include "server/serving/event_loop.h"
#include "server/serving/line_limit.h"
#include "server/serving/loop_reports.h"
#include "server/serving/reloader.h"
#include "server/serving/serving_loop.h"
#include "server/serving/status.h"
#include "server/util/log_stream.h"
#include "server/util/service_notify.h"
#include "server/util/signal_pipe.h"

namespace hashsift_server {

// Serving loops when -L does not say: one per core, at most max_loops.
inline constexpr unsigned max_loops = 64;
unsigned default_loops();

struct ServerSettings {
    // How long a connection may hold the server up (no request yet, a request
    // line unfinished, replies unread); zero: never closed for that.
    std::chrono::seconds timeout{300};
    std::size_t max_connections = 1024;  // lowered to what the descriptor limit allows
    AddressFilter allowed;
    unsigned lookup_threads = 1;  // that may share a large query's lookups, its loop's included
    unsigned loops = 1;           // serving loops, each on a thread of its own
};

class Server final : private EventLoop::Owner {
public:
    // Listens on port; throws ListenError. Logs "listening on ...".
    // SIGINT and SIGTERM on signals stop it, SIGHUP reloads. The loops log
    // through sink, the control loop through log. The service manager is
    // told READY once it listens, RELOADING and READY around each reload
    // (done or failed), and STOPPING at a stop.
    Server(ClaimedPort port, std::shared_ptr<const HashCatalog> catalog, CatalogReload reload,
           const ServerSettings& settings, SignalPipe& signals, const ServiceNotifier& notifier,
           LogSink& sink, std::ostream& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    enum class Ending {
        stopped,  // by SIGINT or SIGTERM
        failed,   // a loop failed: "error: serving loop failed: REASON" is logged
    };
    // Serves until one of the two, then closes every connection.
    Ending run();

    // A reload was still reading when the server stopped.
    bool reload_running() const noexcept { return reloader_.reading(); }

private:
    using Clock = EventLoop::Clock;
    // The control loop's own token, apart from the acceptor's.
    static constexpr EventLoop::Token signals_token = 16;

    void on_ready(EventLoop::Token token, EventLoop::Readiness readiness) override;
    void on_deadline(EventLoop::Token token, Clock::time_point now) override;
    void on_wake() override;
    void handle_signals();
    void fail(const std::string& reason);

    SignalPipe& signals_;
    const ServiceNotifier& notifier_;
    std::ostream& log_;
    EventLoop control_;
    // Listens first of all, so that a port it cannot listen on is told
    // before anything else; it only keeps cap_ and loops_, made after it.
    Acceptor acceptor_;
    const DescriptorBudget budget_;
    ConnectionCap cap_;
    StatusFigures figures_;
    LookupHelpers helpers_;
    // "client ... asked for SHA-256 hashes; ...": ten a second over all loops.
    LineLimit kind_lines_{"such lines"};
    LoopReports reports_;
    std::vector<std::unique_ptr<ServingLoop>> loops_;
    Reloader reloader_;
    bool stopping_ = false;
    Ending ending_ = Ending::stopped;
};

}  // namespace hashsift_server
