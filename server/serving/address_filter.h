// Who may connect: the networks of -A, matched against a peer's address.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace hashsift_server {

// An IPv4 or IPv6 network: its address bytes and how many leading bits count.
struct Network {
    bool ipv4 = true;
    std::array<std::uint8_t, 16> bytes = {};  // IPv4 in the first 4
    unsigned prefix = 0;

    friend bool operator==(const Network&, const Network&) = default;
};

// "10.1.0.0/16", "::1/128" or a bare address (all its bits). A network
// written in the IPv4-mapped IPv6 form (::ffff:10.0.0.0/104) is taken as the
// IPv4 network it names. Returns "" or what is wrong with the text.
std::string parse_network(std::string_view text, Network& out);

class AddressFilter {
public:
    AddressFilter() = default;
    explicit AddressFilter(std::vector<Network> allowed) : allowed_(std::move(allowed)) {}

    // Whether a peer at this address may connect: everyone when no network
    // was given. An IPv4 peer on an IPv6 socket (::ffff:a.b.c.d) is matched
    // against the IPv4 networks.
    bool admits(const sockaddr* address) const noexcept;

private:
    std::vector<Network> allowed_;
};

}  // namespace hashsift_server
