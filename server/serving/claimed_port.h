// The server's address and port: bound before the start-up load, so that a
// port in use ends the start at once however long the load would take, and
// listened on only once the set is loaded, so that until then a client is
// refused (a bound socket that does not listen answers a connection with a
// reset) instead of left waiting for a reply that cannot come.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "server/util/file_descriptor.h"

namespace hashsift_server {

// The address and port cannot be listened on; what() tells why.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ClaimedPort {
public:
    // Binds address (numeric) and port, 0 for any free one; throws ListenError.
    ClaimedPort(const std::string& address, std::uint16_t port);

    // Listens from now on and hands over the listening socket, non-blocking;
    // throws ListenError.
    FileDescriptor listen() &&;

    // The bound socket, whose name tells the port that 0 was given.
    int fd() const noexcept { return socket_.get(); }

private:
    FileDescriptor socket_;
    std::string name_;  // as asked, for the messages: "127.0.0.1:9120", "[::1]:0"
};

}  // namespace hashsift_server
