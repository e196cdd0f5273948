// The known set as one block of bytes, the same in memory and in an index
// file (index_format.h): a header, then for each kind its digest table
// (buckets, then a spill), then a text summary of the sources. An index
// file is read into the server's own memory as it lies, so a start from one
// parses and sorts nothing, and nothing done to the file afterwards reaches
// the set being served.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/known_set/digest_collector.h"
#include "server/known_set/digest_table.h"
#include "server/known_set/index_format.h"
#include "server/known_set/mapping.h"
#include "server/util/hash_kind.h"

namespace hashsift_server {

// An index that cannot be written, or read and trusted; what() says why.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The tables of a known set and the memory they lie in.
class KnownSet {
public:
    KnownSet();

    const DigestTable& table(HashKind kind) const noexcept { return tables_[kind_number(kind)]; }
    std::uint64_t count(HashKind kind) const noexcept { return table(kind).count; }
    // What the set was built from, as the index records it.
    const std::string& summary() const noexcept { return summary_; }
    // The bytes the set lies in, an index image (empty for a set that is
    // a view of someone else's bytes, and for the empty set).
    const std::uint8_t* image() const noexcept { return memory_.data(); }
    std::size_t image_size() const noexcept { return memory_.size(); }

    // Serves only these kinds (-d on an index): the others look empty.
    void keep_only(KindSet kinds) noexcept;
    // Adds every digest held, of the kinds digests wants, to digests (an
    // index among other sources); returns how many were added.
    std::uint64_t add_to(DigestCollector& digests) const;

    // Sorts the collected digests and lays them out in memory as an index
    // image; the collector is emptied shard by shard as it goes. Large sets
    // are sorted on up to `threads` threads.
    static KnownSet build(DigestCollector& digests, std::string_view summary, unsigned threads = 1);
    // Reads an index file into memory of the server's own (on huge pages
    // where the system grants them) and checks all of it, reading and
    // summing on up to `threads` threads. A file whose size, modification
    // or change time differ after it was read is refused. after_read, if
    // given, runs between the reading and that second look (tests change
    // the file there). Throws IndexError.
    static KnownSet open(const std::string& path, unsigned threads = 1,
                         const std::function<void()>& after_read = {});
    // Checks an image: header, checksums (when check_sums), layout. Throws
    // IndexError. The set refers to data, which must outlive it.
    static KnownSet view(const std::uint8_t* data, std::size_t size, bool check_sums,
                         unsigned threads = 1);

private:
    Mapping memory_;
    std::array<DigestTable, 3> tables_;
    std::string summary_;
};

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
                                                    unsigned, IndexWriting*);
    std::mutex lock_;
    std::string temporary_;  // while one exists
    bool abandoned_ = false;
    bool in_place_ = false;
};

// Writes the image of the collected digests to path: under a temporary
// name in the same folder, renamed to path only once complete and synced.
// The collector is emptied. Returns the distinct hashes of each kind.
// Sorting and summing use up to `threads` threads. Throws IndexError, also
// once writing is abandoned.
std::array<std::uint64_t, 3> write_index(DigestCollector& digests, std::string_view summary,
                                         const std::string& path, unsigned threads = 1,
                                         IndexWriting* writing = nullptr);

}  // namespace hashsift_server
