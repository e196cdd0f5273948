// The network side: one listening socket and a poll() loop over clients.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/lookup/catalog.h"
#include "server/serving/address_filter.h"
#include "server/serving/session.h"
#include "server/util/file_descriptor.h"
#include "server/util/signal_pipe.h"

namespace hashsift_server {

// The address and port cannot be listened on; what() tells why.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerSettings {
    std::string address = "127.0.0.1";
    std::uint16_t port = 9120;
    // How long a connection may hold the server up (no request yet, a request
    // line unfinished, replies unread); zero: never closed for that.
    std::chrono::seconds timeout{300};
    std::size_t max_connections = 1024;  // lowered to what the descriptor limit allows
    AddressFilter allowed;
    unsigned lookup_threads = 1;  // that share a large query's lookups, the loop's included
};

// Reads the known set afresh, on a thread of its own while the server goes
// on answering from `current`; throws what the loading throws.
using CatalogReload = std::function<std::shared_ptr<const HashCatalog>(const HashCatalog& current)>;

class Server {
public:
    // Binds and listens; throws ListenError. Logs "listening on ...".
    // SIGINT and SIGTERM on signals stop it, SIGHUP reloads.
    Server(std::shared_ptr<const HashCatalog> catalog, CatalogReload reload,
           const ServerSettings& settings, SignalPipe& signals, std::ostream& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until SIGINT or SIGTERM arrives, then closes every connection.
    // SIGHUP reloads the known set.
    void run();

    // A reload was still reading when the server stopped.
    bool reload_running() const noexcept { return reload_thread_.joinable(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Client;
    struct Deadline {
        Clock::time_point when;
        const char* reason;
    };
    struct ReloadOutcome {
        std::shared_ptr<const HashCatalog> catalog;  // null when it failed
        std::string error;
    };

    bool handle_signals();  // false once a stop signal came
    void drain_wake_bytes();
    void accept_clients();
    void admit(FileDescriptor fd, const sockaddr* peer, socklen_t length);
    bool accepting() const noexcept;
    void serve(Client& client, short revents, Clock::time_point now);
    void receive_from(Client& client);
    void send_to(Client& client, Clock::time_point now);
    void close_client(Client& client, const std::string& reason);
    std::optional<Deadline> deadline(const Client& client) const;
    int poll_timeout_ms(Clock::time_point now) const;
    std::string status_words() const;
    void start_reload();
    void finish_reload();

    SignalPipe& signals_;
    std::shared_ptr<const HashCatalog> catalog_;  // swapped by a reload
    std::unique_ptr<LookupPool> lookup_helpers_;  // none for -j 1
    CatalogReload reload_;
    std::ostream& log_;
    std::chrono::seconds timeout_;
    std::size_t max_connections_;
    AddressFilter allowed_;
    FileDescriptor listener_;
    FileDescriptor wake_read_;  // signal handlers and the reload thread write to the other end
    FileDescriptor wake_write_;
    Clock::time_point started_;
    Clock::time_point accept_paused_until_;
    bool cap_reached_logged_ = false;
    std::vector<std::unique_ptr<Client>> clients_;

    std::jthread reload_thread_;
    std::atomic<bool> reload_finished_ = false;
    std::mutex reload_lock_;
    ReloadOutcome reload_outcome_;  // under reload_lock_
    Clock::time_point reload_started_;
    bool reload_again_ = false;  // a SIGHUP came while a reload ran
};

}  // namespace hashsift_server
