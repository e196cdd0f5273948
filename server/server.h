// The network side: one listening socket and a poll() loop over clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/catalog.h"
#include "server/session.h"

namespace hashsift_server {

// The address and port cannot be listened on; what() tells why.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Server {
public:
    // Binds and listens; throws ListenError. Writes "listening on ..." to log.
    Server(const HashCatalog& catalog, const std::string& address, std::uint16_t port,
           std::uint32_t idle_seconds, std::ostream& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until SIGINT or SIGTERM arrives, then closes every connection.
    void run();

private:
    using Clock = std::chrono::steady_clock;
    struct Client;

    void accept_clients();
    void serve(Client& client, short revents);
    void receive_from(Client& client);
    void send_to(Client& client);
    void close_client(Client& client, const std::string& reason);
    int poll_timeout_ms(Clock::time_point now) const;
    std::string status_words() const;

    const HashCatalog& catalog_;
    std::ostream& log_;
    std::chrono::seconds idle_;
    int listener_ = -1;
    int wake_read_ = -1;  // the signal handler writes to the other end
    int wake_write_ = -1;
    Clock::time_point started_;
    Clock::time_point accept_paused_until_;
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace hashsift_server
