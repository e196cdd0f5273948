// The known set that is served: for each kind its digest table, in one
// block of bytes laid out as an index image (image_layout.h, index_format.h):
// a header, then the tables (buckets, then a spill), then a text summary of
// the sources. A set built in memory and one read from an index file
// (index_file.h) are the same thing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/known_set/digest_collector.h"
#include "server/known_set/digest_table.h"
#include "server/known_set/image_layout.h"
#include "server/known_set/mapping.h"
#include "server/util/hash_kind.h"

namespace hashsift_server {

namespace testing {
struct KnownSetAccess;
}

// The tables of a known set and the memory they lie in.
class KnownSet {
public:
    KnownSet();

    const DigestTable& table(HashKind kind) const noexcept { return tables_[kind_number(kind)]; }
    std::uint64_t count(HashKind kind) const noexcept { return table(kind).count; }
    // What the set was built from, as the index records it.
    const std::string& summary() const noexcept { return summary_; }
    // The bytes of memory its image takes (none for a view of someone
    // else's bytes).
    std::uint64_t held_bytes() const noexcept { return memory_.size(); }

    // Serves only these kinds (-d on an index): the others look empty.
    void keep_only(KindSet kinds) noexcept;
    // Adds every digest held, of the kinds digests wants, to digests (an
    // index among other sources); returns how many were added.
    std::uint64_t add_to(DigestCollector& digests) const;

    // Sorts the collected digests and lays them out in memory as an index
    // image; the collector is emptied shard by shard as it goes. Large sets
    // are sorted on up to `threads` threads. claim, when given, is asked
    // before the image's memory is taken.
    static KnownSet build(DigestCollector& digests, std::string_view summary, unsigned threads = 1,
                          const MemoryClaimCheck& claim = {});
    // Checks an image: header, checksums (when check_sums), layout. Throws
    // IndexError. The set refers to data, which must outlive it.
    static KnownSet view(const std::uint8_t* data, std::size_t size, bool check_sums,
                         unsigned threads = 1);
    // Checks the image that memory holds, as view does, and keeps that
    // memory as the set's own.
    static KnownSet adopt(Mapping memory, bool check_sums, unsigned threads = 1);

private:
    // The image's bytes, for benchmarks and tests (tests/support).
    friend struct testing::KnownSetAccess;

    Mapping memory_;  // empty for a view of someone else's bytes, and for the empty set
    std::array<DigestTable, 3> tables_;
    std::string summary_;
};

}  // namespace hashsift_server
