/*
 * Turns the text of a network into address bytes with a prefix length, and tests a peer's address
 * against a list of such networks. Both sides fold the IPv4-mapped IPv6 form down to four IPv4
 * bytes, so a peer and a network written in different forms still meet. Matching then compares
 * leading bits within one family.
 */
#include "server/serving/address_filter.h"

#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace hashsift_server {

namespace {

constexpr std::uint8_t mapped_ipv4_head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped_ipv4(const std::uint8_t* bytes) {
    return std::memcmp(bytes, mapped_ipv4_head, sizeof mapped_ipv4_head) == 0;
}

// For 20 bits, two whole bytes are compared and the mask 0xf0 picks the upper four bits of the
// third. Zero bits match anything. The early return matters at full length: with 128 bits, a[16]
// would lie past the address.
bool leading_bits_equal(const std::uint8_t* a, const std::uint8_t* b, unsigned bits) {
    const unsigned whole = bits / 8;
    if (std::memcmp(a, b, whole) != 0) return false;
    const unsigned rest = bits % 8;
    if (rest == 0) return true;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

bool host_bits_clear(const std::uint8_t* bytes, unsigned size, unsigned prefix) {
    for (unsigned bit = prefix; bit < size * 8; ++bit) {
        if (bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
    }
    return true;
}

}  // namespace

std::string parse_network(std::string_view text, Network& out) {
    std::string shown = "'";
    shown.append(text).append("'");
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    Network network;
    if (::inet_pton(AF_INET, address.c_str(), network.bytes.data()) == 1) {
        network.ipv4 = true;
    } else if (::inet_pton(AF_INET6, address.c_str(), network.bytes.data()) == 1) {
        network.ipv4 = false;
    } else {
        return "not an IPv4 or IPv6 network: " + shown;
    }
    const unsigned bits = network.ipv4 ? 32 : 128;
    network.prefix = bits;
    if (slash != std::string_view::npos) {
        const std::string_view length = text.substr(slash + 1);
        unsigned prefix = 0;
        const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), prefix);
        // from_chars stops at the first non-digit, so the end check refuses "8x"; a number too
        // large for unsigned comes back as an error.
        if (length.empty() || length.front() == '+' || error != std::errc() ||
            end != length.data() + length.size() || prefix > bits) {
            return "the prefix length must be a number from 0 to " + std::to_string(bits) +
                   ": " + shown;
        }
        network.prefix = prefix;
    }
    // A typo such as 10.1.2.0/8 would let in far more than meant.
    if (!host_bits_clear(network.bytes.data(), bits / 8, network.prefix)) {
        return "address bits set past the prefix length: " + shown;
    }
    if (!network.ipv4 && network.prefix >= 96 && is_mapped_ipv4(network.bytes.data())) {
        std::memmove(network.bytes.data(), network.bytes.data() + 12, 4);
        std::memset(network.bytes.data() + 4, 0, 12);
        network.ipv4 = true;
        network.prefix -= 96;
    }
    out = network;
    return "";
}

bool AddressFilter::admits(const sockaddr* address) const noexcept {
    if (allowed_.empty()) return true;
    const std::uint8_t* bytes = nullptr;
    bool ipv4 = true;
    if (address->sa_family == AF_INET) {
        bytes = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    } else if (address->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        ipv4 = is_mapped_ipv4(bytes);
        if (ipv4) bytes += 12;
    } else {
        return false;
    }
    // The family is compared first: an IPv6 prefix can exceed 32 bits and would read past an IPv4
    // peer's four bytes. So ::/0 admits no IPv4 peer.
    for (const Network& network : allowed_) {
        if (network.ipv4 == ipv4 && leading_bits_equal(bytes, network.bytes.data(), network.prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace hashsift_server
