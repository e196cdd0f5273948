// A set of fixed-size binary digests: a sorted array plus a bucket index.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "server/hex.h"

namespace hashsift_server {

inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Orders digests as memcmp would, four bytes at a time and without a call.
template <std::size_t N>
bool digest_less(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    for (std::size_t i = 0; i < N; i += 4) {
        const std::uint32_t x = load_be32(a + i);
        const std::uint32_t y = load_be32(b + i);
        if (x != y) return x < y;
    }
    return false;
}

// A block of memory for the frozen set, on huge pages where the system grants
// them: random lookups over hundreds of megabytes spend most of their time on
// TLB misses with 4 KiB pages.
class PageBlock {
public:
    PageBlock() = default;
    explicit PageBlock(std::size_t bytes);
    ~PageBlock();
    PageBlock(PageBlock&& other) noexcept;
    PageBlock& operator=(PageBlock&& other) noexcept;
    PageBlock(const PageBlock&) = delete;
    PageBlock& operator=(const PageBlock&) = delete;
    void* data() const noexcept { return data_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// A lookup between its steps: the digest and the range of its bucket.
struct DigestProbe {
    const std::uint8_t* digest;
    std::uint32_t first;
    std::uint32_t last;
};

// Filled with add(), then frozen by finish(); lookups are valid only after
// finish(). The digests are kept in 256 shards by their first byte, each a
// sorted array with a bucket index on the bits that follow. Filling the
// shards as the hashes arrive does the first pass of the sort for free and
// leaves 256 independent sorts for all cores. Digests are uniformly
// distributed, so a lookup reads one index slot and then a bucket of two to
// four entries; crafted digests that share their leading bits only make a
// bucket large, which is searched by bisection.
template <std::size_t N>
class DigestSet {
public:
    using Digest = std::array<std::uint8_t, N>;

    void add(const Digest& digest) {
        shards_[digest[0]].items.push_back(digest);
        ++size_;
    }

    // Adds the digest written as 2 * N hex digits at text; false, adding
    // nothing, when they are not all hex digits. Decoding straight into the
    // shard saves reloading a freshly written digest, which stalls.
    bool add_hex(const char* text) {
        std::uint8_t first;
        if (!decode_hex<1>(text, &first)) return false;
        std::vector<Digest>& items = shards_[first].items;
        items.emplace_back();
        if (!decode_hex<N>(text, items.back().data())) {
            items.pop_back();
            return false;
        }
        ++size_;
        return true;
    }

    // Sorts, drops duplicates and builds the bucket indexes.
    void finish();

    // A lookup in three steps, so a caller can interleave many of them and
    // have their memory loads overlap instead of waiting for each in turn.
    // Step 1: finds the index slot and starts loading it.
    std::size_t start(const std::uint8_t* digest) const noexcept {
        const Shard& shard = shards_[digest[0]];
        const std::size_t bucket = load_be32(digest + 1) >> shard.shift;
        prefetch(&shard.index_at[bucket]);
        return bucket;
    }
    // Step 2: reads the bucket's range and starts loading its entries (both
    // ends, as a bucket may straddle two cache lines).
    DigestProbe locate(const std::uint8_t* digest, std::size_t bucket) const noexcept {
        const Shard& shard = shards_[digest[0]];
        const DigestProbe probe{digest, shard.index_at[bucket], shard.index_at[bucket + 1]};
        prefetch(shard.items_at + probe.first);
        if (probe.last > probe.first) prefetch(shard.items_at + probe.last - 1);
        return probe;
    }
    // Step 3: searches the bucket: a few entries are compared outright,
    // cheaper than the unpredictable branches of a bisection.
    bool found(const DigestProbe& probe) const noexcept {
        const Shard& shard = shards_[probe.digest[0]];
        const Digest* first = shard.items_at + probe.first;
        const Digest* const last = shard.items_at + probe.last;
        if (last - first <= 8) {
            bool hit = false;
            for (; first != last; ++first) hit |= std::memcmp(first->data(), probe.digest, N) == 0;
            return hit;
        }
        const Digest* it = std::lower_bound(first, last, probe.digest,
                                            [](const Digest& item, const std::uint8_t* key) {
                                                return digest_less<N>(item.data(), key);
                                            });
        return it != last && std::memcmp(it->data(), probe.digest, N) == 0;
    }

    bool contains(const std::uint8_t* digest) const noexcept {
        return found(locate(digest, start(digest)));
    }

    // Digests held; before finish() duplicates are still counted.
    std::size_t size() const noexcept { return size_; }

private:
    struct Shard {
        void finish();

        std::vector<Digest> items;
        // index[b] is the position of the first item in bucket b; one extra
        // slot at the end.
        std::vector<std::uint32_t> index = {0, 0, 0};
        unsigned shift = 31;
        // Where lookups find items and index: in the vectors until the set is
        // frozen, then in the huge-page blocks shared by all shards.
        const Digest* items_at = nullptr;
        const std::uint32_t* index_at = index.data();
    };

    // Moves every shard into two contiguous blocks.
    void freeze();

    std::array<Shard, 256> shards_;
    std::size_t size_ = 0;
    PageBlock frozen_items_;
    PageBlock frozen_index_;
};

extern template class DigestSet<16>;
extern template class DigestSet<20>;
extern template class DigestSet<32>;

}  // namespace hashsift_server
