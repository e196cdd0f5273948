// What the open-file limit leaves for connections and serving loops.
//
// The server keeps for itself: the standard streams, the listener, the
// signal pipe, the control loop's epoll and eventfd, the service manager's
// socket, and what a reload opens while it reads (one source at a time: its
// file, and for a database SQLite's own descriptor, its journal or write-
// ahead log and shared memory, a temporary file or two). Each serving loop
// takes two more (its epoll and eventfd), each connection one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hashsift_server {

inline constexpr std::size_t server_descriptors = 16;  // itself and a reload
inline constexpr std::size_t loop_descriptors = 2;
// Kept free of connections where the limit allows: room for what the
// count above does not foresee.
inline constexpr std::size_t spare_descriptors = 32;
// The fewest the server serves with: itself, a reload, one loop, one client.
inline constexpr std::size_t least_descriptors = server_descriptors + loop_descriptors + 1;

struct DescriptorBudget {
    std::size_t connections;  // the cap: at most the one wanted, at least 1
    unsigned loops;           // at most the loops wanted, at least 1
    bool operator==(const DescriptorBudget&) const = default;
};

// For a limit of at least least_descriptors. Connections get what the limit
// leaves beyond the spare descriptors (or beyond the server's and the
// loops' own, when those are more), and at least one. When the loops would
// take more than a quarter of the limit they are lowered to as many as fit
// in the spare descriptors first, and always to as many as leave room for
// one connection.
DescriptorBudget descriptor_budget(std::uint64_t limit, std::size_t connections, unsigned loops) noexcept;

// The descriptors wanted beside `connections` for `loops` loops.
std::size_t descriptors_kept(unsigned loops) noexcept;

// Raises the soft open-file limit towards the hard one, as far as `wanted`
// where it is lower, and returns the limit then in force (UINT64_MAX when
// there is none).
std::uint64_t raise_open_file_limit(std::uint64_t wanted) noexcept;

}  // namespace hashsift_server
