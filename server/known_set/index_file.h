// Index files: a known set's image (image_layout.h) written to a file, and
// read back into the server's own memory as it lies, so a start from one
// parses and sorts nothing, and nothing done to the file afterwards reaches
// the set being served.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "server/known_set/digest_collector.h"
#include "server/known_set/image_layout.h"
#include "server/known_set/known_set.h"

namespace hashsift_server {

// Reads an index file into memory of the server's own (on huge pages where
// the system grants them) and checks all of it, reading and summing on up
// to `threads` threads. Its header is checked first, and claim, when
// given, asked for the memory before any is taken. A file whose size,
// modification or change time differ after it was read is refused.
// after_read, if given, runs between the reading and that second look
// (tests change the file there). Throws IndexError.
KnownSet read_index(const std::string& path, unsigned threads = 1, const std::function<void()>& after_read = {},
                    const MemoryClaimCheck& claim = {});

// How far a write_index has come, for another thread that may have to stop
// the process meanwhile (a signal) and must leave no temporary file behind
// nor an index that looks written.
class IndexWriting {
public:
    // From now on no temporary file is made and none becomes the index; the
    // one there is removed. False when the index is in place already.
    bool abandon();

private:
    friend std::array<std::uint64_t, 3> write_index(DigestCollector&, std::string_view, const std::string&,
                                                    unsigned, IndexWriting*, std::uint64_t);
    std::mutex lock_;
    std::string temporary_;  // while one exists
    bool abandoned_ = false;
    bool in_place_ = false;
};

// Writes the image of the collected digests to path: under a temporary
// name in the same folder, renamed to path only once complete and synced
// (an atomic replace: a reader sees the old file or the new one, whole).
// The collector is emptied. Returns the distinct hashes of each kind.
// Sorting and summing use up to `threads` threads. Refuses, before it
// writes, a folder without room for the index.
//
// memory, when not 0, is what the build may hold (-M): the collector's
// budget took three quarters of it, and when its budget's runs hold the
// digests it spilled (sorted_runs.h), what it still holds joins them and
// the index is laid out from their merge; either way the batches and
// buffers of the layout stay within it. The same bytes come out whatever
// the memory. Throws IndexError, also once writing is abandoned.
std::array<std::uint64_t, 3> write_index(DigestCollector& digests, std::string_view summary,
                                         const std::string& path, unsigned threads = 1,
                                         IndexWriting* writing = nullptr, std::uint64_t memory = 0);

}  // namespace hashsift_server
