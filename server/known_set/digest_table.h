// The lookup structure of one hash kind, as it lies in memory and in the
// index file: a table of buckets of one cache line (two for SHA-256).
//
// A digest's home bucket is its leading 64 bits scaled to the number of
// buckets (multiply-shift range reduction: the high half of a 64-by-64-bit
// product), so a lookup computes where to read and reads one cache line.
// The rest of that product tells the digest's place within its bucket's
// share of the range, which takes fewer bytes than the leading 64 bits
// (quotienting: what the bucket's number says is not stored again): an MD5
// digest is held in 13 or 14 bytes in its home bucket, and four of them and
// a 4-byte bucket header fit in 64 bytes.
//
// Digests are uniformly distributed, so buckets hold 3.7 digests on
// average (Poisson), and about a third of them get more than they hold.
// Their digests whose last byte is at or above the bucket's threshold move
// out to nearby buckets with room, held there whole as guests (overflow
// buckets, found among the neighbours as open addressing finds them); the
// header says where (a span of up to eight buckets, nearly always one) and the
// threshold, so a lookup reads a second place only for a hash that may have
// moved: about one known hash in four and one unknown in eight, 1.19 cache
// lines a lookup on average (tests/unit/server/digest_table_test.cpp). A
// bucket whose moved digests find no room nearby (only a crafted set of
// digests that share their leading bits does that, and a rare dense spot)
// sends them to the table's spill, an overflow area: an ascending array
// searched by binary search, slower, never wrong, and never more memory
// than the digests themselves.
//
// Bucket: header (4 bytes), own digests (entry_size bytes each, ascending),
// guests (digest_size bytes each, ascending), zeros. The header, a uint32:
//   bits 0-2   own digests          bits 3-5   guests
//   bits 6-8   span - 1             bits 9-16  threshold
//   bits 17-31 target, a signed 15-bit number: 0 nothing moved out;
//              spill_target: to the spill; otherwise the span starts at
//              this bucket + target
// An own entry: the home offset (the product's low 64 bits shifted right
// by `shift`, little-endian, offset_bytes of it), then digest bytes 8 on.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "server/known_set/digest_order.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hashsift_server {

// Software prefetching: starts loading the cache line at address, so that
// a later step of the lookup finds it there. Always inlined: the compiler
// takes a function that only prefetches for one without effect, and drops
// a call of it that it has not inlined yet.
[[gnu::always_inline]] inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

inline constexpr std::size_t cache_line = 64;

// Bytes of one bucket for digests of this size: a cache line holds four MD5
// or three SHA-1 digests, but only two SHA-256 digests and no room for
// anything else, so those get two lines.
inline constexpr std::size_t bucket_size_for(std::size_t digest_size) noexcept {
    return digest_size == 32 ? 2 * cache_line : cache_line;
}

// What a table of `buckets` buckets of digests of this size holds where.
struct BucketShape {
    std::size_t digest_size = 16;
    std::size_t bucket_size = 64;
    unsigned shift = 0;            // floor(log2(buckets))
    std::size_t offset_bytes = 8;  // of an own entry's home offset
    std::size_t entry_size = 16;   // offset_bytes + digest_size - 8
    std::size_t own_capacity = 3;
    // Where the 8-byte words that cover an entry start: 0, 8, ... and the
    // last at entry_size - 8, so that every word lies within the entry.
    std::size_t word_at[4] = {0, 8, 8, 8};
    // Whether every own entry can be compared as 16-byte pieces that stay
    // within the bucket (MD5 and SHA-256 from about 65,000 buckets on), and
    // which bytes of each piece are the entry's.
    bool vectors_fit = false;
    unsigned vector_mask[2] = {0, 0};

    static constexpr std::size_t header_size = 4;
    static constexpr std::size_t max_guests = 7;
    static constexpr unsigned max_span = 8;

    static BucketShape of(std::size_t digest_size, std::uint64_t buckets) noexcept;
    // The shape of entries with this many offset bytes, whatever the table
    // (shift left 0): what `of` chooses for tables of one size class, and,
    // being constexpr, a shape a lookup can have fixed at compile time.
    static constexpr BucketShape with_offset_bytes(std::size_t digest_size, std::size_t offset_bytes) noexcept {
        BucketShape shape;
        shape.digest_size = digest_size;
        shape.bucket_size = bucket_size_for(digest_size);
        shape.offset_bytes = offset_bytes;
        shape.entry_size = offset_bytes + digest_size - 8;
        shape.own_capacity = std::min<std::size_t>(7, (shape.bucket_size - header_size) / shape.entry_size);
        for (std::size_t w = 1; w < 4; ++w) shape.word_at[w] = std::min(8 * w, shape.entry_size - 8);
        // SHA-1 entries take two pieces and leave too little room for them.
        const std::size_t pieces = digest_size == 16 ? 1 : digest_size == 32 ? 2 : 0;
        if (pieces > 0 && shape.entry_size <= 16 * pieces && shape.entry_size > 16 * (pieces - 1)) {
            shape.vectors_fit = header_size + (shape.own_capacity - 1) * shape.entry_size + 16 * pieces <= shape.bucket_size;
            for (std::size_t v = 0; v < pieces; ++v) {
                const std::size_t bytes = std::min<std::size_t>(16, shape.entry_size - 16 * v);
                shape.vector_mask[v] = bytes == 16 ? 0xFFFFu : (1u << bytes) - 1;
            }
        }
        return shape;
    }
    // Guests a bucket with `own` own digests has room for.
    std::size_t guest_room(std::size_t own) const noexcept {
        const std::size_t used = header_size + own * entry_size;
        if (used > bucket_size) return 0;
        const std::size_t room = (bucket_size - used) / digest_size;
        return room < max_guests ? room : max_guests;
    }
};

struct BucketHeader {
    static constexpr int spill_target = -16384;

    unsigned own = 0;
    unsigned guests = 0;
    unsigned span = 1;
    unsigned threshold = 0;
    int target = 0;

    static BucketHeader read(const std::uint8_t* bucket) noexcept {
        std::uint32_t word;
        std::memcpy(&word, bucket, sizeof word);
        BucketHeader h;
        h.own = word & 7;
        h.guests = word >> 3 & 7;
        h.span = (word >> 6 & 7) + 1;
        h.threshold = word >> 9 & 0xFF;
        h.target = static_cast<std::int32_t>(word) >> 17;  // arithmetic: the sign stays
        return h;
    }
    void write(std::uint8_t* bucket) const noexcept {
        const std::uint32_t word = own | guests << 3 | (span - 1) << 6 | threshold << 9 |
                                   static_cast<std::uint32_t>(target) << 17;
        std::memcpy(bucket, &word, sizeof word);
    }
};

// Where a digest's home is and its offset there.
struct HomePlace {
    std::uint64_t bucket;
    std::uint64_t offset;
};
inline HomePlace home_of(const std::uint8_t* digest, std::uint64_t buckets, unsigned shift) noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(load_be64(digest)) * buckets;
    return {static_cast<std::uint64_t>(product >> 64), static_cast<std::uint64_t>(product) >> shift};
}

// The digest that decides whether a digest may have moved out of its home.
template <std::size_t N>
inline unsigned move_key(const std::uint8_t* digest) noexcept {
    return digest[N - 1];
}

struct DigestTable {
    const std::uint8_t* buckets = nullptr;  // bucket_count * shape.bucket_size bytes
    std::uint64_t bucket_count = 0;
    const std::uint8_t* spill = nullptr;  // spill_count digests, ascending
    std::uint64_t spill_count = 0;
    std::uint64_t count = 0;  // distinct digests held
    BucketShape shape;

    // An empty table of digests of this size: every lookup reads one empty
    // bucket.
    static DigestTable empty(std::size_t digest_size) noexcept;
};

// What a lookup reads, for tests and benchmarks: cache lines touched.
struct LineCount {
    static constexpr std::size_t most = 64;
    const void* lines[most];
    std::size_t count = 0;
    void touch(const void* address, std::size_t bytes) noexcept {
        const auto first = reinterpret_cast<std::uintptr_t>(address) / cache_line;
        const auto last = (reinterpret_cast<std::uintptr_t>(address) + bytes - 1) / cache_line;
        for (std::uintptr_t line = first; line <= last; ++line) {
            const void* key = reinterpret_cast<const void*>(line);
            bool seen = false;
            for (std::size_t i = 0; i < count; ++i) seen |= lines[i] == key;
            if (!seen && count < most) lines[count++] = key;
        }
    }
};
struct NoCount {
    void touch(const void*, std::size_t) noexcept {}
};

// A lookup between its steps: its home bucket and its offset there.
struct DigestProbe {
    const std::uint8_t* home;
    std::uint64_t offset;
};

// What a lookup's second step found: that the hash is known, or that it
// may have moved out (to guests or the spill, as its home's header says),
// never both; neither: it is unknown.
struct ProbeNext {
    bool known;
    bool moved_out;
};

// The steps of a lookup in a table of N-byte digests, so that a caller can
// interleave many lookups and have their memory loads overlap (software
// pipelining, each step prefetching what the next one reads).
//
// OffsetBytes 0 reads the entries' shape from the table; 1 to 8 fixes it at
// compile time, for tables whose shape.offset_bytes is that (the caller
// makes sure): then every size, count and mask of a bucket is a constant
// and the compare of its entries an unrolled loop.
template <std::size_t N, std::size_t OffsetBytes = 0>
struct TableLookup {
    static constexpr std::size_t bucket_size = bucket_size_for(N);
    // 8-byte words that cover an own entry (BucketShape::word_at).
    static constexpr std::size_t entry_words = (N + 7) / 8;
    // The most guests a bucket has room for (one with no digests of its own).
    static constexpr unsigned most_guests =
        static_cast<unsigned>(std::min(BucketShape::max_guests, (bucket_size - BucketShape::header_size) / N));
    static constexpr BucketShape fixed_shape =
        OffsetBytes == 0 ? BucketShape{} : BucketShape::with_offset_bytes(N, OffsetBytes);

    using Next = ProbeNext;

    // The shape a lookup in this table goes by.
    static const BucketShape& shape_of(const DigestTable& table) noexcept {
        if constexpr (OffsetBytes == 0) {
            return table.shape;
        } else {
            return fixed_shape;
        }
    }

    // Step 1: finds the home bucket and starts loading it.
    [[gnu::always_inline]] static DigestProbe start(const DigestTable& table, const std::uint8_t* digest) noexcept {
        const HomePlace home = home_of(digest, table.bucket_count, table.shape.shift);
        DigestProbe probe;
        probe.home = table.buckets + home.bucket * bucket_size;
        probe.offset = home.offset;
        prefetch(probe.home);
        if constexpr (bucket_size > cache_line) prefetch(probe.home + cache_line);
        return probe;
    }

    // Whether the digest is one of the `own` own digests of this bucket,
    // its home (offset: its home offset). Reads only the bucket's bytes.
    [[gnu::always_inline]] static bool own_hit(const BucketShape& shape, const std::uint8_t* home,
                                               std::uint64_t offset, const std::uint8_t* digest,
                                               unsigned own) noexcept {
        // The hash's own entry as the words compared, made from the digest
        // directly: the offset, then its bytes from 8 on.
        std::uint64_t key[entry_words];
        key[0] = offset;
        if (shape.offset_bytes < 8) key[0] |= load_le64(digest + 8) << (8 * shape.offset_bytes);
        for (std::size_t w = 1; w < entry_words; ++w) key[w] = load_le64(digest + 8 + shape.word_at[w] - shape.offset_bytes);
        // Every place a bucket has for own digests is compared, those past
        // its count masked: a loop of the same length for every bucket.
        const std::uint8_t* entry = home + BucketShape::header_size;
        bool hit = false;
#if defined(__SSE2__)
        if constexpr (OffsetBytes != 0 && N == 16 && fixed_shape.vectors_fit) {
            // MD5 in a shape fixed at compile time: each entry's compare, a
            // 16-bit mask, in a lane of one word; a lane is zero where the
            // entry is the hash's, and the test for a zero lane (the
            // "has a zero byte" trick, on 16-bit lanes) tells a hit without
            // a compare per entry. Lanes past the bucket's own are set.
            constexpr std::size_t slots = fixed_shape.own_capacity;
            static_assert(slots <= 4);
            constexpr std::uint64_t lane_ones = 0x0001000100010001u, lane_highs = 0x8000800080008000u;
            constexpr std::uint64_t entry_bits = lane_ones * fixed_shape.vector_mask[0];
            const __m128i want = _mm_set_epi64x(static_cast<long long>(key_bytes_8_to_16(key, digest, shape)),
                                                static_cast<long long>(key[0]));
            std::uint64_t equal = 0;
#pragma GCC unroll 8
            for (std::size_t i = 0; i < slots; ++i) {
                const __m128i have = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry + i * fixed_shape.entry_size));
                equal |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(have, want)))) << (16 * i);
            }
            const std::uint64_t differ = (~equal & entry_bits) | lanes_past(own);
            return ((differ - lane_ones) & ~differ & lane_highs) != 0;
        } else if (shape.vectors_fit) {
            // 16 bytes at a time: the entry's bytes, the rest masked off.
            constexpr std::size_t vectors = N == 16 ? 1 : 2;
            __m128i want[vectors];
            want[0] = _mm_set_epi64x(static_cast<long long>(key_bytes_8_to_16(key, digest, shape)),
                                     static_cast<long long>(key[0]));
            if constexpr (vectors == 2) {
                want[1] = _mm_set_epi64x(static_cast<long long>(key[entry_words - 1] >> (8 * (32 - shape.entry_size))),
                                         static_cast<long long>(load_le64(digest + 8 + 16 - shape.offset_bytes)));
            }
#pragma GCC unroll 8
            for (std::size_t i = 0; i < shape.own_capacity; ++i, entry += shape.entry_size) {
                bool same = i < own;
                for (std::size_t v = 0; v < vectors; ++v) {
                    const __m128i have = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry + 16 * v));
                    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(have, want[v])));
                    same &= (equal & shape.vector_mask[v]) == shape.vector_mask[v];
                }
                hit |= same;
            }
        } else
#endif
        {
#pragma GCC unroll 8
            for (std::size_t i = 0; i < shape.own_capacity; ++i, entry += shape.entry_size) {
                bool same = i < own;
                for (std::size_t w = 0; w < entry_words; ++w) same &= load_le64(entry + shape.word_at[w]) == key[w];
                hit |= same;
            }
        }
        return hit;
    }

    // Step 2: compares the home bucket's own digests; when the hash may have
    // moved out, starts loading where it went.
    template <typename Count = NoCount>
    [[gnu::always_inline]] static Next check(const DigestTable& table, const DigestProbe& probe,
                                             const std::uint8_t* digest, Count& count) noexcept {
        count.touch(probe.home, bucket_size);
        const BucketHeader header = BucketHeader::read(probe.home);
        const bool hit = own_hit(shape_of(table), probe.home, probe.offset, digest, header.own);
        // The rest without a branch on the bucket, which no predictor
        // could guess: whether the hash may have moved out decides only
        // what is loaded (the home bucket again, there already, when not).
        // Where it went is read again from the home's header in step 3,
        // which the few that get there pay for.
        const bool moved_out = !hit & (header.target != 0) & (move_key<N>(digest) >= header.threshold);
        const bool spilled = header.target == BucketHeader::spill_target;
        // A mask, not a choice, which the compiler may make a branch.
        const std::ptrdiff_t step = header.target & -static_cast<std::ptrdiff_t>(moved_out & !spilled);
        const std::uint8_t* first_guest_bucket = probe.home + step * static_cast<std::ptrdiff_t>(bucket_size);
        prefetch(first_guest_bucket);
        if constexpr (bucket_size > cache_line) prefetch(first_guest_bucket + cache_line);
        if (moved_out & (header.span > 1)) [[unlikely]] {
            for (unsigned b = 1; b < header.span; ++b) {
                prefetch(first_guest_bucket + b * bucket_size);
                if constexpr (bucket_size > cache_line) prefetch(first_guest_bucket + b * bucket_size + cache_line);
            }
        }
        return {hit, moved_out};
    }

    // Step 3, for a hash that may have moved out: compares the guests where
    // it may have gone, or searches the spill.
    template <typename Count = NoCount>
    [[gnu::always_inline]] static bool finish(const DigestTable& table, const DigestProbe& probe,
                                              const std::uint8_t* digest, Count& count) noexcept {
        const BucketHeader home = BucketHeader::read(probe.home);
        if (home.target == BucketHeader::spill_target) [[unlikely]] return in_spill(table, digest, count);
        const std::uint8_t* first_guest_bucket = probe.home + home.target * static_cast<std::ptrdiff_t>(bucket_size);
        bool hit = false;
        for (unsigned b = 0; b < home.span; ++b) {
            const std::uint8_t* bucket = first_guest_bucket + b * bucket_size;
            count.touch(bucket, bucket_size);
            const BucketHeader header = BucketHeader::read(bucket);
            const std::uint8_t* guests = bucket + BucketShape::header_size + header.own * shape_of(table).entry_size;
            // Every place a bucket can have for guests is compared, those
            // past its count masked (and read at the bucket's start, which
            // lies within it): a loop of one length, which the processor
            // predicts, where the count of guests is anybody's guess.
#pragma GCC unroll 8
            for (unsigned g = 0; g < most_guests; ++g) {
                const bool held = g < header.guests;
                const std::uint8_t* guest = held ? guests + g * N : bucket;
                hit |= held & (std::memcmp(guest, digest, N) == 0);
            }
        }
        return hit;
    }

    template <typename Count = NoCount>
    static bool contains(const DigestTable& table, const std::uint8_t* digest, Count& count) noexcept {
        const DigestProbe probe = start(table, digest);
        const Next next = check(table, probe, digest, count);
        if (next.known) return true;
        if (!next.moved_out) return false;
        return finish(table, probe, digest, count);
    }
    static bool contains(const DigestTable& table, const std::uint8_t* digest) noexcept {
        NoCount none;
        return contains(table, digest, none);
    }

private:
    // Every bit of the 16-bit lanes from lane `own` on (own <= 7): a table,
    // as a branch on own would be mispredicted.
    static std::uint64_t lanes_past(unsigned own) noexcept {
        static constexpr std::uint64_t past[8] = {~std::uint64_t{0}, ~std::uint64_t{0} << 16, ~std::uint64_t{0} << 32,
                                                  ~std::uint64_t{0} << 48, 0, 0, 0, 0};
        return past[own & 7];
    }

    // Entry bytes 8 to 15 of the hash's own entry: its digest bytes from
    // 16 - offset_bytes on (past the digest's end: masked off anyway).
    static std::uint64_t key_bytes_8_to_16(const std::uint64_t* key, const std::uint8_t* digest,
                                           const BucketShape& shape) noexcept {
        if constexpr (N == 16) {
            (void)key;
            return load_le64(digest + 8) >> (64 - 8 * shape.offset_bytes);
        } else {
            (void)key;
            return load_le64(digest + 16 - shape.offset_bytes);
        }
    }

    static std::uint64_t load_le64(const std::uint8_t* p) noexcept {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        return v;
    }

    template <typename Count>
    static bool in_spill(const DigestTable& table, const std::uint8_t* digest, Count& count) noexcept {
        const std::uint8_t* first = table.spill;
        std::uint64_t left = table.spill_count;
        while (left > 0) {
            const std::uint64_t half = left / 2;
            const std::uint8_t* middle = first + half * N;
            count.touch(middle, N);
            if (digest_less<N>(middle, digest)) {
                first = middle + N;
                left -= half + 1;
            } else {
                left = half;
            }
        }
        if (first == table.spill + table.spill_count * N) return false;
        count.touch(first, N);
        return std::memcmp(first, digest, N) == 0;
    }
};

// Plans, builds and checks tables (digest_table.cpp).
namespace digest_tables {

// A table that is not as the builder writes it; what() says how.
class TableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Buckets for count digests of this size (0 for none).
std::uint64_t buckets_for(std::uint64_t count, std::size_t digest_size) noexcept;

// Buckets are built, and their guests placed, in stretches of this many,
// each on its own: stretches are built on all cores at once.
inline constexpr std::uint64_t stretch_buckets = 16384;

// The first key (leading 64 bits) whose home is bucket b or later; 2^64
// for b == buckets.
unsigned __int128 first_key_of_bucket(std::uint64_t b, std::uint64_t buckets) noexcept;

// Digests of one size in ascending order, as consecutive runs.
struct DigestRun {
    const std::uint8_t* data;
    std::uint64_t count;
};

// Builds the buckets [first, first + stretch_buckets) (fewer at the end) of
// a table of `buckets` buckets from the digests homed there, which are
// exactly those of `runs`, ascending. out holds those buckets' bytes,
// zeroed; the digests no bucket takes are appended to spill, ascending.
void build_stretch(std::size_t digest_size, std::uint64_t buckets, std::uint64_t first,
                   const std::vector<DigestRun>& runs, std::uint8_t* out,
                   std::vector<std::uint8_t>& spill);

// Checks that buckets [first, last) are as the builder writes them: counts
// within room, targets within the table, own digests ascending and at
// their home, every guest reachable from its home, no digest twice, zero
// padding. Returns the digests those buckets hold; throws TableError.
std::uint64_t check_buckets(const DigestTable& table, std::uint64_t first, std::uint64_t last);
// The same for the spill: ascending, each reachable from its home.
void check_spill(const DigestTable& table);

// The whole digest of own entry i of bucket b, written to out.
void own_digest(const DigestTable& table, std::uint64_t b, unsigned i, std::uint8_t* out) noexcept;

// Calls f(digest) for every digest held: own, guests, spill.
template <typename F>
void for_each_digest(const DigestTable& table, F&& f) {
    const std::size_t size = table.shape.digest_size;
    std::uint8_t digest[32];
    for (std::uint64_t b = 0; b < table.bucket_count; ++b) {
        const std::uint8_t* bucket = table.buckets + b * table.shape.bucket_size;
        const BucketHeader header = BucketHeader::read(bucket);
        for (unsigned i = 0; i < header.own; ++i) {
            own_digest(table, b, i, digest);
            f(static_cast<const std::uint8_t*>(digest));
        }
        const std::uint8_t* guest = bucket + BucketShape::header_size + header.own * table.shape.entry_size;
        for (unsigned g = 0; g < header.guests; ++g) f(guest + g * size);
    }
    for (std::uint64_t s = 0; s < table.spill_count; ++s) f(table.spill + s * size);
}

}  // namespace digest_tables

}  // namespace hashsift_server
