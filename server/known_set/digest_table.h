// The lookup structure of one hash kind, as it lies in memory and in the
// index file: the digests in ascending order, and a table of where each
// bucket of leading bits starts. Digests are uniformly distributed, so a
// lookup reads one table slot (index[b] and index[b + 1] share a cache line
// but once in sixteen) and then a bucket of a few digests on one or two
// cache lines. Crafted digests that share their leading bits only make a
// bucket large, which is then searched by bisection.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "server/known_set/digest_order.h"

namespace hashsift_server {

inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

struct DigestTable {
    const std::uint8_t* items = nullptr;   // count digests, ascending
    std::uint64_t count = 0;
    const std::uint32_t* index = nullptr;  // (1 << bits) + 1 positions
    unsigned bits = 0;

    // As many buckets as keep the table within a twelfth of the digests'
    // bytes (memory stays under 1.1 times the digests): three to six MD5
    // digests a bucket, 2.4 to 4.8 SHA-1, 1.5 to 3 SHA-256.
    static unsigned bits_for(std::uint64_t count, std::size_t digest_size) noexcept {
        constexpr std::uint64_t share = 12;
        unsigned bits = 0;
        while (bits < 32 && (buckets_for(bits + 1) + 1) * sizeof(std::uint32_t) * share <= count * digest_size) ++bits;
        return bits;
    }
    static std::uint64_t buckets_for(unsigned bits) noexcept { return std::uint64_t{1} << bits; }
    static std::uint64_t bucket_of(const std::uint8_t* digest, unsigned bits) noexcept {
        return bits == 0 ? 0 : load_be64(digest) >> (64 - bits);
    }
};

// A lookup between its steps.
struct DigestProbe {
    std::uint64_t bucket;
    std::uint32_t first;
    std::uint32_t last;
};

// The steps of a lookup in a table of N-byte digests, so that a caller can
// interleave many lookups and have their memory loads overlap.
template <std::size_t N>
struct TableLookup {
    // Step 1: finds the bucket and starts loading its slot.
    static std::uint64_t start(const DigestTable& table, const std::uint8_t* digest) noexcept {
        const std::uint64_t bucket = DigestTable::bucket_of(digest, table.bits);
        prefetch(table.index + bucket);
        return bucket;
    }
    // Step 2: reads the bucket's range and starts loading its digests.
    static DigestProbe locate(const DigestTable& table, std::uint64_t bucket) noexcept {
        const DigestProbe probe{bucket, table.index[bucket], table.index[bucket + 1]};
        // Both ends: a usual bucket lies on one or two cache lines. More
        // prefetches per lookup would only queue behind the ones in flight.
        if (probe.last > probe.first) {
            prefetch(table.items + std::size_t{probe.first} * N);
            prefetch(table.items + std::size_t{probe.last} * N - 1);
        }
        return probe;
    }
    // Step 3: searches the bucket: a few digests are compared outright,
    // cheaper than the unpredictable branches of a bisection.
    static bool found(const DigestTable& table, const DigestProbe& probe,
                      const std::uint8_t* digest) noexcept {
        const std::uint8_t* first = table.items + std::size_t{probe.first} * N;
        std::size_t count = probe.last - probe.first;
        if (count <= 12) {
            bool hit = false;
            for (std::size_t i = 0; i < count; ++i) hit |= std::memcmp(first + i * N, digest, N) == 0;
            return hit;
        }
        while (count > 0) {
            const std::size_t half = count / 2;
            const std::uint8_t* middle = first + half * N;
            if (digest_less<N>(middle, digest)) {
                first = middle + N;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return first != table.items + std::size_t{probe.last} * N && std::memcmp(first, digest, N) == 0;
    }

    static bool contains(const DigestTable& table, const std::uint8_t* digest) noexcept {
        return found(table, locate(table, start(table, digest)), digest);
    }
};

}  // namespace hashsift_server
