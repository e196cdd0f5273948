/*
 * Checks which peers a server lets in by address. Network texts go through parse_network, which
 * returns an empty string or an error message and fills in a Network; an AddressFilter built from
 * those then judges socket addresses made by peer. IPv4 addresses written in the IPv6-mapped form
 * count as IPv4 at both steps.
 */
#include "server/serving/address_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace hashsift_server {
namespace {

// A socket address for a numeric IPv4 or IPv6 text.
sockaddr_storage peer(const std::string& text) {
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        // This does not stop the test: the address goes back with family 0, and the failure is
        // already recorded.
        ADD_FAILURE() << "bad test address " << text;
    }
    return address;
}

AddressFilter filter_of(const std::vector<std::string>& networks) {
    std::vector<Network> parsed;
    for (const auto& text : networks) {
        Network network;
        // A text that does not parse fails the test here, but its Network is still added, so later
        // failures in the same case may only follow from this one.
        EXPECT_EQ(parse_network(text, network), "") << text;
        parsed.push_back(network);
    }
    return AddressFilter(parsed);
}

TEST(ParseNetwork, GoodForms) {
    struct Case {
        std::string text;
        bool ipv4;
        unsigned prefix;
        std::string address;  // the network's address, as written back
    };
    // A text without a slash gets the full length, 32 or 128. A mapped network loses the 96 bits
    // of the mapping prefix: /104 becomes 104 - 96 = 8, and the bare mapped address becomes a /32.
    const Case cases[] = {
        {"127.0.0.0/8", true, 8, "127.0.0.0"},
        {"10.1.0.0/16", true, 16, "10.1.0.0"},
        {"192.0.2.7", true, 32, "192.0.2.7"},
        {"0.0.0.0/0", true, 0, "0.0.0.0"},
        {"::1/128", false, 128, "::1"},
        {"::1", false, 128, "::1"},
        {"2001:db8::/32", false, 32, "2001:db8::"},
        {"::/0", false, 0, "::"},
        // The mapped form names an IPv4 network.
        {"::ffff:10.0.0.0/104", true, 8, "10.0.0.0"},
        {"::ffff:192.0.2.1", true, 32, "192.0.2.1"},
    };
    for (const auto& c : cases) {
        Network network;
        // The fields below mean nothing after a failed parse, so this one stops the test.
        ASSERT_EQ(parse_network(c.text, network), "") << c.text;
        EXPECT_EQ(network.ipv4, c.ipv4) << c.text;
        EXPECT_EQ(network.prefix, c.prefix) << c.text;
        // Long enough for either family. For IPv4, inet_ntop reads just the first four bytes, so a
        // mapped network must have its IPv4 address at the front of bytes.
        char written[INET6_ADDRSTRLEN];
        ::inet_ntop(c.ipv4 ? AF_INET : AF_INET6, network.bytes.data(), written, sizeof written);
        EXPECT_EQ(std::string(written), c.address) << c.text;
    }
}

TEST(ParseNetwork, BadForms) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "not an IPv4 or IPv6 network: ''"},
        {"localhost", "not an IPv4 or IPv6 network: 'localhost'"},
        {"10.1.0/16", "not an IPv4 or IPv6 network: '10.1.0/16'"},
        {"[::1]/128", "not an IPv4 or IPv6 network: '[::1]/128'"},
        {"10.0.0.0/", "the prefix length must be a number from 0 to 32: '10.0.0.0/'"},
        {"10.0.0.0/33", "the prefix length must be a number from 0 to 32: '10.0.0.0/33'"},
        {"10.0.0.0/-1", "the prefix length must be a number from 0 to 32: '10.0.0.0/-1'"},
        {"10.0.0.0/+8", "the prefix length must be a number from 0 to 32: '10.0.0.0/+8'"},
        {"10.0.0.0/8x", "the prefix length must be a number from 0 to 32: '10.0.0.0/8x'"},
        {"::/129", "the prefix length must be a number from 0 to 128: '::/129'"},
        {"10.1.2.0/8", "address bits set past the prefix length: '10.1.2.0/8'"},
        {"10.0.0.1/31", "address bits set past the prefix length: '10.0.0.1/31'"},
        {"2001:db8::1/64", "address bits set past the prefix length: '2001:db8::1/64'"},
    };
    for (const auto& c : cases) {
        Network network;
        EXPECT_EQ(parse_network(c.text, network), c.error) << c.text;
    }
}

TEST(AddressFilter, AdmitsOnlyPeersInItsNetworks) {
    struct Case {
        std::vector<std::string> networks;
        std::string peer;
        bool admitted;
    };
    const Case cases[] = {
        {{}, "203.0.113.9", true},  // no -A: everyone
        {{}, "::1", true},
        {{"127.0.0.1"}, "127.0.0.1", true},
        {{"127.0.0.1"}, "127.0.0.2", false},
        {{"127.0.0.0/8"}, "127.255.255.255", true},
        {{"127.0.0.0/8"}, "128.0.0.1", false},
        {{"10.1.0.0/16"}, "10.1.200.3", true},
        {{"10.1.0.0/16"}, "10.2.0.1", false},
        {{"10.1.128.0/17"}, "10.1.127.255", false},  // a prefix inside a byte
        {{"10.1.128.0/17"}, "10.1.128.0", true},
        {{"0.0.0.0/0"}, "198.51.100.1", true},
        {{"0.0.0.0/0"}, "2001:db8::1", false},  // an IPv4 network never admits IPv6
        {{"::1/128"}, "::1", true},
        {{"::1/128"}, "::2", false},
        {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
        {{"2001:db8::/32"}, "2001:db9::1", false},
        // A dual-stack listener sees IPv4 peers in the mapped form.
        {{"10.1.0.0/16"}, "::ffff:10.1.2.3", true},
        {{"10.1.0.0/16"}, "::ffff:10.9.2.3", false},
        {{"::/0"}, "::ffff:10.1.2.3", false},  // matched as IPv4, not as IPv6
        {{"::/0"}, "10.1.2.3", false},
        {{"::ffff:10.0.0.0/104"}, "10.7.7.7", true},
        {{"192.0.2.0/24", "::1"}, "::1", true},
        {{"192.0.2.0/24", "::1"}, "192.0.2.77", true},
        {{"192.0.2.0/24", "::1"}, "192.0.3.77", false},
    };
    for (const auto& c : cases) {
        const AddressFilter filter = filter_of(c.networks);
        const sockaddr_storage address = peer(c.peer);
        // The message names only the first network of the list, so a failure in a case with two
        // needs a look at the table.
        EXPECT_EQ(filter.admits(reinterpret_cast<const sockaddr*>(&address)), c.admitted)
            << c.peer << " against " << (c.networks.empty() ? "(none)" : c.networks.front());
    }
}

}  // namespace
}  // namespace hashsift_server
