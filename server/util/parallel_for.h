// Work spread over several threads, for loading and checking large sets.
#pragma once

#include <cstddef>
#include <functional>

namespace hashsift_server {

// The machine's cores, at least 1 and at most cap.
unsigned cores_up_to(unsigned cap);

// Runs body(i) once for every i in [0, count), each on whichever of up to
// `threads` threads is free; the caller is one of them. Returns when every
// item is done. When a body throws, no further item is begun and the first
// exception is rethrown here: nothing escapes a helper's thread. A thread
// the system refuses to start leaves its share to the others.
//
// With watch, the caller takes no item: it calls watch() every
// watch_interval until the others are done (a progress line), unless no
// helper could start, in which case it does the work itself. A watch() that
// throws is a failure like a body's.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body,
                  const std::function<void()>& watch = {}, unsigned watch_interval_ms = 50);

}  // namespace hashsift_server
