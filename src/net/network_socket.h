// The run's one TCP connection to the lookup server.
#pragma once

#include "net/connection.h"
#include "net/line_buffer.h"
#include "platform/platform.h"

#include <cstdint>
#include <string>

namespace hashsift {

class NetworkSocket : public Connection {
public:
    static constexpr std::size_t receive_area_size = 8192;
    // How long one wait for incoming data lasts; waits repeat without a limit.
    static constexpr long wait_step_us = 500000;

    // Opens the connection. Throws SocketCreationFailed, NameLookupFailed or
    // NoIpv4Address (each a NetworkError), or ConnectionRefused when connect fails.
    NetworkSocket(const std::string& server_name, std::uint16_t port);
    // Takes over a socket that is already connected.
    explicit NetworkSocket(platform::SocketHandle connected_socket);
    ~NetworkSocket() override;
    NetworkSocket(const NetworkSocket&) = delete;
    NetworkSocket& operator=(const NetworkSocket&) = delete;

    bool send_line(std::string_view line) override;
    std::string read_line() override;
    bool is_connected() const override { return connected; }

    platform::SocketHandle sock;

private:
    LineBuffer pending;
    char* recv_buffer;
    bool connected;
};

}  // namespace hashsift
