// How many threads may share one query's lookups (-j).
#pragma once

#include <algorithm>
#include <thread>

namespace hashsift_server {

inline constexpr unsigned max_lookup_threads = 64;

// Half the cores, at most 3, so the clients and the rest of the machine
// keep theirs: a fourth thread shortens a lone query of a set in memory no
// more, for more CPU (bench/results.md).
inline unsigned default_lookup_threads() {
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 3u);
}

// For a set served from disk, half the cores, at most 8: its lookups wait
// on the kernel's reads of the page cache, which scale with the threads
// that make them (bench/results.md), not on memory.
inline unsigned default_disk_lookup_threads() {
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
}

}  // namespace hashsift_server
