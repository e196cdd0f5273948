// How much memory this process may still claim, what a set and its
// connections need, and the refusal when that does not fit: the check made
// before a large claim, so that a set too large is refused with a message
// instead of the kernel's OOM killer ending the server part way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hashsift_server {

// One limit on the memory this process may claim, and what it leaves.
struct MemoryLimit {
    enum class Kind {
        available,      // MemAvailable of /proc/meminfo
        cgroup,         // a memory cgroup the process is in, or one above it
        address_space,  // RLIMIT_AS, less the address space mapped
        data,           // RLIMIT_DATA, less the data mapped
    };
    Kind kind = Kind::available;
    std::uint64_t room = 0;   // bytes it leaves to claim
    std::string description;  // where it comes from, with its figures, for a message
};

// Every limit found, read from the files under root ("/", or a tree of fake
// /proc and /sys files in the tests): MemAvailable; each memory cgroup from
// the process's own up to the top of its mount, cgroup v1 or v2, found
// through /proc/self/cgroup and /proc/self/mountinfo (its limit less its
// usage, file cache the kernel may reclaim not counted as used); and
// RLIMIT_AS and RLIMIT_DATA from /proc/self/limits, less what
// /proc/self/status says is mapped. A file that cannot be read gives no
// limit; no limit is guessed.
std::vector<MemoryLimit> memory_limits(const std::string& root = "/");

// The tightest of them; none when no limit could be read.
std::optional<MemoryLimit> tightest_memory_limit(const std::string& root = "/");

// The most one connection may hold besides its socket: a request line of
// up to 266,247 bytes, 64 KiB of replies and a small one, and the rest of
// its buffers (server/README.md, Choosing the options; measured 351 KiB).
inline constexpr std::uint64_t connection_most_bytes = 400 * 1024;
// What a claim keeps to spare for the rest of the process: threads and
// their stacks, the reading and parsing buffers, the allocator's slack.
inline constexpr std::uint64_t claim_margin_bytes = std::uint64_t{64} << 20;
// What to do instead when a set does not fit in memory: the disk mode,
// which holds only the index's checksum table and read buffers.
inline constexpr std::string_view serve_from_disk = "serve it from disk (--from-disk, with an index built by -o)";

// A claim of memory: the bytes of what it is for (a set, by default), and
// the connections that may be open at once beside it (none for -o).
struct MemoryClaim {
    std::uint64_t set_bytes = 0;
    std::uint64_t connections = 0;
    std::string_view what = "the set";  // what set_bytes hold, for the message
    bool at_least = false;              // set_bytes is what is known so far: more is needed

    // The set, plus the most every connection may hold, plus the margin;
    // the largest value, not a wrapped one, when that overflows.
    std::uint64_t needed() const noexcept;
};

// The reason a claim that does not fit within the limit is refused: both
// figures, where the limit comes from and what to do: `instead` first
// (such as serve_from_disk) where it is given, then raising that limit,
// then lowering -c where connections are claimed.
std::string memory_refusal(const MemoryClaim& claim, const MemoryLimit& limit, std::string_view instead = {});

// A size for a message: "400.0 KiB", "2.0 GiB", "512 bytes".
std::string byte_size(std::uint64_t bytes);

}  // namespace hashsift_server
