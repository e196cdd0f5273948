// The run's one TCP connection to the lookup server.
#pragma once

#include "net/line_buffer.h"
#include "platform/platform.h"

#include <cstdint>
#include <string>

class NetworkSocket {
public:
    static constexpr std::size_t receive_area_size = 8192;
    // How long one wait for incoming data lasts; waits repeat without a limit.
    static constexpr long wait_step_us = 500000;

    // Opens the connection. Writes its own message and throws NetworkError when
    // the socket cannot be created or the name not resolved to an IPv4 address;
    // throws ConnectionRefused when connect fails.
    NetworkSocket(const std::string& server_name, std::uint16_t port);
    // Takes over a socket that is already connected (one end of a socket pair,
    // for tests that play the server in the same process).
    explicit NetworkSocket(platform::SocketHandle connected_socket);
    virtual ~NetworkSocket();
    NetworkSocket(const NetworkSocket&) = delete;
    NetworkSocket& operator=(const NetworkSocket&) = delete;

    // The next line from the server without its line feed. The read that meets
    // the end of the stream returns what is left (maybe empty); later reads
    // return nothing more and throw EOFException.
    std::string read_line();
    bool is_connected() const { return connected; }

    platform::SocketHandle sock;

private:
    LineBuffer pending;
    char* recv_buffer;
    bool connected;
};
