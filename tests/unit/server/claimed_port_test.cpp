#include "server/serving/claimed_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace hashsift_server {
namespace {

using namespace std::chrono_literals;

std::uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A connection to 127.0.0.1:port; not valid, errno set, when refused.
FileDescriptor connect_to(std::uint16_t port) {
    FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        client.reset();
        errno = error;
    }
    return client;
}

// The message a claim of 127.0.0.1:port fails with, "" when it succeeds.
std::string claim_failure(std::uint16_t port) {
    try {
        ClaimedPort claim("127.0.0.1", port);
    } catch (const ListenError& error) {
        return error.what();
    }
    return "";
}

// Sockets on this port in TIME_WAIT (state 06 of /proc/net/tcp).
int time_wait_sockets(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    int found = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const std::size_t colon = local.find(':');
        if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
            state == "06") {
            ++found;
        }
    }
    return found;
}

TEST(ClaimedPort, RefusesConnectionsUntilItListens) {
    ClaimedPort claim("127.0.0.1", 0);
    const std::uint16_t port = port_of(claim.fd());
    ASSERT_NE(port, 0);
    errno = 0;
    EXPECT_FALSE(connect_to(port).valid());
    EXPECT_EQ(errno, ECONNREFUSED);

    const FileDescriptor listener = std::move(claim).listen();
    EXPECT_EQ(port_of(listener.get()), port);
    EXPECT_TRUE(connect_to(port).valid());
}

// A second server on the port fails at its bind, while the first one still
// loads (bound, not listening) as well as once it listens.
TEST(ClaimedPort, APortClaimedIsNobodyElses) {
    ClaimedPort first("127.0.0.1", 0);
    const std::uint16_t port = port_of(first.fd());
    const std::string taken = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use";
    EXPECT_EQ(claim_failure(port), taken);
    const FileDescriptor listener = std::move(first).listen();
    EXPECT_EQ(claim_failure(port), taken);
}

TEST(ClaimedPort, AnAddressNotOfThisMachineIsRefusedByName) {
    // TEST-NET-1: no interface has it, so the bind fails before any packet.
    try {
        ClaimedPort claim("192.0.2.1", 9120);
        FAIL() << "claimed 192.0.2.1:9120";
    } catch (const ListenError& error) {
        EXPECT_EQ(std::string(error.what()), "cannot listen on 192.0.2.1:9120: Cannot assign requested address");
    }
}

// A restart right after a stop: the stopped server's connections, which it
// closed first, hold the port in TIME_WAIT for a minute; the new server gets
// past them, and holds the port alone all the same while it loads.
TEST(ClaimedPort, ARestartGetsPastConnectionsInTimeWaitAndHoldsThePortAlone) {
    std::uint16_t port;
    {
        ClaimedPort claim("127.0.0.1", 0);
        port = port_of(claim.fd());
        const FileDescriptor listener = std::move(claim).listen();
        const FileDescriptor client = connect_to(port);
        ASSERT_TRUE(client.valid());
        FileDescriptor served;
        for (int i = 0; i < 500 && !served.valid(); ++i) {
            served.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!served.valid()) std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(served.valid());
        served.reset();  // the server's side closes first: its end goes to TIME_WAIT
        char byte;
        EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);
    }
    for (int i = 0; i < 500 && time_wait_sockets(port) == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_GT(time_wait_sockets(port), 0) << "no connection of port " << port << " is in TIME_WAIT";

    ClaimedPort restart("127.0.0.1", port);
    EXPECT_EQ(claim_failure(port),
              "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    const FileDescriptor listener = std::move(restart).listen();
    EXPECT_TRUE(connect_to(port).valid());
}

}  // namespace
}  // namespace hashsift_server
