// Building an index larger than memory (-o within -M): an external merge
// sort. A collector that reaches its budget writes what it holds as a
// sorted run (each kind ascending, each digest once) to one temporary file
// beside the index; at the end the runs are merged, in passes while there
// are more than a merge reads at once, and the merged digests of each kind
// are laid out into the table stretch by stretch (image_layout.h), so that
// the index comes out byte for byte as one built in memory.
//
// The file has no name: it is made with O_TMPFILE in the index's folder
// (or made and unlinked at once where the file system has no O_TMPFILE),
// so it goes with the descriptor, however the process ends (an exception,
// SIGINT or SIGTERM during -o, even SIGKILL), and leaves nothing behind.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/known_set/digest_collector.h"
#include "server/known_set/digest_order.h"
#include "server/known_set/image_layout.h"
#include "server/util/file_descriptor.h"
#include "server/util/hash_kind.h"

namespace hashsift_server {

// The bytes free for this process on the file system that fd lies on; the
// most there is when that cannot be told.
std::uint64_t free_disk_bytes(int fd) noexcept;

class SortedRuns {
public:
    // Where one kind's digests of a run lie in the file.
    struct Section {
        std::uint64_t offset = 0;
        std::uint64_t count = 0;
    };
    using Run = std::array<Section, 3>;  // by kind_number

    // Runs of the index at index_path go beside it (the file is made at
    // the first run).
    explicit SortedRuns(std::string index_path);
    SortedRuns(const SortedRuns&) = delete;
    SortedRuns& operator=(const SortedRuns&) = delete;

    // Sorts what digests holds, each kind on up to `threads` threads, writes
    // it as one run and empties digests. Collectors of several threads may
    // spill at once. Throws IndexError (disk full, ...).
    void spill(DigestCollector& digests, unsigned threads);

    std::size_t count() const;
    std::uint64_t bytes() const;  // of the runs written so far

    // Merges runs, fan_in at a time, into longer ones until at most fan_in
    // are left, each run read through a buffer of buffer_bytes (and the
    // merged one written through one). Returns the passes made.
    unsigned reduce(std::size_t fan_in, std::size_t buffer_bytes);
    // The distinct digests of each kind over every run.
    std::array<std::uint64_t, 3> distinct(std::size_t buffer_bytes) const;

    const std::vector<Run>& runs() const noexcept { return runs_; }
    int fd() const noexcept { return file_.get(); }
    // "cannot write index INDEX: " and why: what every failure here says.
    IndexError failure(const std::string& why) const;
    // Writes into the file, where reserved.
    void write_at(const void* data, std::size_t size, std::uint64_t offset) const;

private:
    void open_file();                            // under lock_
    std::uint64_t reserve(std::uint64_t bytes);  // under lock_: where a run of these bytes goes

    std::string index_path_;
    mutable std::mutex lock_;
    FileDescriptor file_;    // set under lock_, once
    std::vector<Run> runs_;  // under lock_ while collectors spill
    std::uint64_t end_ = 0;  // under lock_: the file's end
    std::uint64_t bytes_ = 0;
};

// One kind's digests over some runs, merged: ascending, each once. A binary
// heap over the runs' next digests, each run read a buffer at a time.
template <std::size_t N>
class RunMerge {
public:
    using Digest = std::array<std::uint8_t, N>;

    // The runs [first, first + count) of `runs`.
    RunMerge(const SortedRuns& runs, HashKind kind, std::size_t first, std::size_t count, std::size_t buffer_bytes);

    // The next digest, or null after the last; valid until the next call.
    const Digest* next();
    // Appends to out every digest left whose leading 64 bits are below end.
    void take_below(unsigned __int128 end, std::vector<Digest>& out);

private:
    struct Input {
        std::uint64_t at = 0;    // the file's offset of its next unread digest
        std::uint64_t left = 0;  // digests not read yet
        std::vector<Digest> buffer;
        std::size_t next = 0;    // in buffer
    };
    bool fill(Input& input);
    bool before(std::uint32_t a, std::uint32_t b) const noexcept {
        const Input& x = inputs_[a];
        const Input& y = inputs_[b];
        return digest_less<N>(x.buffer[x.next].data(), y.buffer[y.next].data());
    }
    void sift_down() noexcept;
    const Digest* pop();  // the least head, duplicates included

    const SortedRuns& runs_;
    std::vector<Input> inputs_;
    std::vector<std::uint32_t> heap_;  // inputs with a digest left, least first
    Digest current_{};  // the last popped
    Digest last_{};     // the last handed out
    bool any_ = false;  // one was
    bool ahead_ = false;  // last_ was taken by take_below but not handed out
};

extern template class RunMerge<16>;
extern template class RunMerge<20>;
extern template class RunMerge<32>;

}  // namespace hashsift_server
