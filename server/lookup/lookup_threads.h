// How many threads may share one query's lookups (-j).
#pragma once

#include <algorithm>
#include <thread>

namespace hashsift_server {

inline constexpr unsigned max_lookup_threads = 64;

// Half the cores, at most 4, so the clients and the rest of the machine
// keep theirs.
inline unsigned default_lookup_threads() {
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

}  // namespace hashsift_server
