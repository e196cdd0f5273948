#include "server/known_set/digest_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "server/known_set/known_set.h"

namespace hashsift_server {
namespace {

template <std::size_t N>
using Digest = std::array<std::uint8_t, N>;

template <std::size_t N>
constexpr HashKind kind_of() {
    return N == 16 ? HashKind::md5 : N == 20 ? HashKind::sha1 : HashKind::sha256;
}

// Digests collected, then laid out as the server holds them (the layout
// checks of an index run on it), then looked up through the table steps.
template <std::size_t N>
class BuiltSet {
public:
    using Digest = hashsift_server::Digest<N>;
    static constexpr HashKind kind = kind_of<N>();

    void add(const Digest& digest) { collector_.add(kind, digest.data()); }
    // Four threads: large sets are sorted and laid out in parallel, as at start-up.
    void finish() { set_ = KnownSet::build(collector_, "", 4); }
    std::uint64_t size() const { return set_.count(kind); }
    const DigestTable& table() const { return set_.table(kind); }
    bool contains(const std::uint8_t* digest) const { return TableLookup<N>::contains(table(), digest); }

private:
    DigestCollector collector_;
    KnownSet set_;
};

template <typename Set>
class TableTest : public ::testing::Test {};

using Sets = ::testing::Types<BuiltSet<16>, BuiltSet<20>, BuiltSet<32>>;
TYPED_TEST_SUITE(TableTest, Sets);

template <typename D>
D random_digest(std::mt19937_64& rng) {
    D d;
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
}

// Every digest the table holds, as the table lists them.
template <std::size_t N>
std::vector<Digest<N>> listed(const DigestTable& table) {
    std::vector<Digest<N>> all;
    digest_tables::for_each_digest(table, [&](const std::uint8_t* d) {
        Digest<N> digest;
        std::copy(d, d + N, digest.begin());
        all.push_back(digest);
    });
    std::sort(all.begin(), all.end());
    return all;
}

TYPED_TEST(TableTest, EmptySetHoldsNothing) {
    TypeParam set;
    std::mt19937_64 rng(2);
    const auto probe = random_digest<typename TypeParam::Digest>(rng);
    EXPECT_FALSE(set.contains(probe.data()));
    set.finish();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(set.table().bucket_count, 0u);
    EXPECT_FALSE(set.contains(probe.data()));
    typename TypeParam::Digest zeros{};
    EXPECT_FALSE(set.contains(zeros.data()));
}

// One hash: one bucket, which holds it at home.
TYPED_TEST(TableTest, OneHashLiesAtHomeInTheOnlyBucket) {
    using D = typename TypeParam::Digest;
    constexpr std::size_t n = D{}.size();
    std::mt19937_64 rng(3);
    TypeParam set;
    const D only = random_digest<D>(rng);
    set.add(only);
    set.finish();
    ASSERT_EQ(set.table().bucket_count, 1u);
    const BucketHeader header = BucketHeader::read(set.table().buckets);
    EXPECT_EQ(header.own, 1u);
    EXPECT_EQ(header.guests, 0u);
    EXPECT_EQ(header.target, 0);
    EXPECT_TRUE(set.contains(only.data()));
    EXPECT_EQ(listed<n>(set.table()), std::vector<D>{only});
    for (int i = 0; i < 1000; ++i) {
        D other = only;
        other[rng() % other.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        EXPECT_FALSE(set.contains(other.data()));
    }
}

// Sizes around the radix sort's small-range cut-off, a stretch of buckets,
// and the parallel sort.
TYPED_TEST(TableTest, HoldsExactlyWhatWasAdded) {
    using D = typename TypeParam::Digest;
    constexpr std::size_t n = D{}.size();
    for (std::size_t count : {2u, 5u, 63u, 64u, 65u, 300u, 5000u, 70000u, 200000u}) {
        std::mt19937_64 rng(count);
        TypeParam set;
        std::vector<D> added;
        for (std::size_t i = 0; i < count; ++i) {
            added.push_back(random_digest<D>(rng));
            set.add(added.back());
        }
        set.finish();
        ASSERT_EQ(set.size(), count);
        for (const auto& d : added) ASSERT_TRUE(set.contains(d.data())) << count;
        for (std::size_t i = 0; i < 1000; ++i) {
            const D other = random_digest<D>(rng);
            EXPECT_FALSE(set.contains(other.data())) << count;
        }
        std::sort(added.begin(), added.end());
        EXPECT_EQ(listed<n>(set.table()), added) << count;
    }
}

TYPED_TEST(TableTest, DuplicatesCountOnce) {
    using D = typename TypeParam::Digest;
    std::mt19937_64 rng(3);
    TypeParam set;
    std::set<D> distinct;
    for (int i = 0; i < 2000; ++i) {
        const D d = random_digest<D>(rng);
        for (int copies = 0; copies <= i % 3; ++copies) set.add(d);
        distinct.insert(d);
    }
    set.finish();
    EXPECT_EQ(set.size(), distinct.size());
    for (const auto& d : distinct) EXPECT_TRUE(set.contains(d.data()));
}

// A crafted over-full region: digests that share their leading bits all
// have one home. They cost room (guests nearby, then the spill), never an
// answer, and never more memory than their bytes; the extremes sit in the
// first and the last bucket.
TYPED_TEST(TableTest, AnOverFullRegionCostsOnlyTime) {
    using D = typename TypeParam::Digest;
    constexpr std::size_t n = D{}.size();
    std::mt19937_64 rng(4);
    TypeParam set;
    std::vector<D> added;
    auto crowded = [](std::uint32_t i) {
        D d{};
        d[0] = 0x5A;
        d[n - 1] = static_cast<std::uint8_t>(i);
        d[n - 2] = static_cast<std::uint8_t>(i >> 8);
        d[n - 3] = static_cast<std::uint8_t>(i >> 16);
        return d;
    };
    for (std::uint32_t i = 0; i < 40000; i += 2) added.push_back(crowded(i));
    for (int i = 0; i < 20000; ++i) added.push_back(random_digest<D>(rng));
    D ones;
    ones.fill(0xFF);
    added.push_back(ones);
    added.push_back(D{});
    for (const auto& d : added) set.add(d);
    set.finish();
    const DigestTable& table = set.table();
    ASSERT_EQ(set.size(), added.size());
    EXPECT_GT(table.spill_count, 10000u);  // far more than nearby buckets can take
    EXPECT_LE(table.spill_count, added.size());
    for (std::uint32_t i = 0; i < 40000; ++i) ASSERT_EQ(set.contains(crowded(i).data()), i % 2 == 0) << i;
    for (const auto& d : added) ASSERT_TRUE(set.contains(d.data()));
    D almost = ones;
    almost[n - 1] = 0xFE;
    EXPECT_FALSE(set.contains(almost.data()));
    std::sort(added.begin(), added.end());
    EXPECT_EQ(listed<n>(table), added);
}

// A shape fixed at compile time is the shape a table of that size class
// has, and its compare of a bucket's own entries answers as the compare by
// the table's shape does: every entry of buckets of random bytes, each
// count of own digests, the entry itself and the entry with one byte of
// its offset or its digest changed.
template <std::size_t N, std::size_t O>
void fixed_shape_compares_as_the_tables(std::mt19937_64& rng) {
    using Fixed = TableLookup<N, O>;
    const BucketShape shape = BucketShape::with_offset_bytes(N, O);
    const BucketShape& fixed = Fixed::fixed_shape;
    ASSERT_EQ(fixed.entry_size, shape.entry_size);
    ASSERT_EQ(fixed.own_capacity, shape.own_capacity);
    ASSERT_EQ(fixed.vectors_fit, shape.vectors_fit);
    const unsigned shift = 64 - 8 * static_cast<unsigned>(O);  // the least shift with O offset bytes
    EXPECT_EQ(BucketShape::of(N, std::uint64_t{1} << shift).offset_bytes, O);
    std::uint8_t bucket[2 * cache_line];
    for (int round = 0; round < 50; ++round) {
        for (auto& b : bucket) b = static_cast<std::uint8_t>(rng());
        for (unsigned own = 0; own <= shape.own_capacity; ++own) {
            for (unsigned i = 0; i < shape.own_capacity; ++i) {
                const std::uint8_t* entry = bucket + BucketShape::header_size + i * shape.entry_size;
                std::uint64_t offset = 0;
                for (std::size_t b = 0; b < O; ++b) offset |= std::uint64_t{entry[b]} << (8 * b);
                Digest<N> digest = random_digest<Digest<N>>(rng);
                std::memcpy(digest.data() + 8, entry + O, N - 8);
                const bool expected = i < own;
                SCOPED_TRACE(::testing::Message() << N << "-byte digests, " << O << " offset bytes, entry " << i
                                                  << " of " << own);
                EXPECT_EQ(Fixed::own_hit(fixed, bucket, offset, digest.data(), own), expected);
                EXPECT_EQ(TableLookup<N>::own_hit(shape, bucket, offset, digest.data(), own), expected);
                for (std::size_t at = 8; at < N; ++at) {
                    Digest<N> other = digest;
                    other[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                    EXPECT_FALSE(Fixed::own_hit(fixed, bucket, offset, other.data(), own)) << "byte " << at;
                }
                for (std::size_t b = 0; b < O; ++b) {
                    const std::uint64_t other = offset ^ (std::uint64_t{1 + rng() % 255} << (8 * b));
                    EXPECT_FALSE(Fixed::own_hit(fixed, bucket, other, digest.data(), own)) << "offset byte " << b;
                }
            }
        }
    }
}

// Offset widths 5 to 8: those of tables of 1 to 2^32 buckets.
template <std::size_t N, std::size_t... Offsets>
void every_offset_width(std::mt19937_64& rng, std::index_sequence<Offsets...>) {
    (fixed_shape_compares_as_the_tables<N, 5 + Offsets>(rng), ...);
}

TEST(DigestTable, FixedShapesCompareAsTheTablesShape) {
    std::mt19937_64 rng(29);
    every_offset_width<16>(rng, std::make_index_sequence<4>{});
    every_offset_width<20>(rng, std::make_index_sequence<4>{});
    every_offset_width<32>(rng, std::make_index_sequence<4>{});
}

// Building the same digests twice gives the same bytes: an index is
// reproducible from its sources.
TEST(DigestTable, LayoutIsReproducible) {
    std::mt19937_64 rng(5);
    std::vector<Digest<16>> digests;
    for (int i = 0; i < 300000; ++i) digests.push_back(random_digest<Digest<16>>(rng));
    BuiltSet<16> first, second;
    for (const auto& d : digests) first.add(d);
    for (auto it = digests.rbegin(); it != digests.rend(); ++it) second.add(*it);
    first.finish();
    second.finish();
    const DigestTable &a = first.table(), &b = second.table();
    ASSERT_EQ(a.bucket_count, b.bucket_count);
    ASSERT_GT(a.bucket_count, 2 * digest_tables::stretch_buckets);
    EXPECT_EQ(std::memcmp(a.buckets, b.buckets, a.bucket_count * a.shape.bucket_size), 0);
}

TEST(TableLarge, SortsMillionsOnAllCores) {
    // Above the size where sorting is split across threads.
    std::mt19937_64 rng(4);
    BuiltSet<16> set;
    std::vector<Digest<16>> sample;
    const std::size_t count = (std::size_t{1} << 20) + 12345;
    for (std::size_t i = 0; i < count; ++i) {
        const auto d = random_digest<Digest<16>>(rng);
        set.add(d);
        if (i % 97 == 0) sample.push_back(d);
    }
    set.add(sample.front());
    set.finish();
    EXPECT_EQ(set.size(), count);
    for (const auto& d : sample) ASSERT_TRUE(set.contains(d.data()));
    for (int i = 0; i < 10000; ++i) {
        const auto other = random_digest<Digest<16>>(rng);
        ASSERT_FALSE(set.contains(other.data()));
    }
}

// Memory: buckets hold digests in fewer bytes than whole, which pays for
// their headers and room; MD5 and SHA-256 take at most 1.08 times their
// digests' bytes from a million up, SHA-1 (three to a line) 1.13.
TEST(DigestTable, BucketsStayWithinTheMemoryBound) {
    struct Case {
        std::size_t digest_size;
        double bound;
    };
    for (const Case c : {Case{16, 1.08}, Case{20, 1.13}, Case{32, 1.08}}) {
        for (std::uint64_t count = 1; count <= IndexHeader::max_count; count = count * 3 + 1) {
            const std::uint64_t buckets = digest_tables::buckets_for(count, c.digest_size);
            ASSERT_GE(buckets, 1u);
            ASSERT_LE(buckets, count);
            const BucketShape shape = BucketShape::of(c.digest_size, buckets);
            // An entry's offset holds every offset within a bucket.
            EXPECT_GE(8 * shape.offset_bytes, 64 - shape.shift) << count;
            EXPECT_LE(BucketShape::header_size + shape.own_capacity * shape.entry_size, shape.bucket_size);
            if (count >= 1'000'000) {
                const double ratio = static_cast<double>(buckets * shape.bucket_size) /
                                     static_cast<double>(count * c.digest_size);
                EXPECT_LE(ratio, c.bound) << c.digest_size << " " << count;
            }
        }
    }
    EXPECT_EQ(digest_tables::buckets_for(0, 16), 0u);
}

TEST(DigestLess, OrdersLikeMemcmp) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 5000; ++i) {
        std::array<std::uint8_t, 20> a, b;
        for (auto& x : a) x = static_cast<std::uint8_t>(rng() % 3);  // many ties
        for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 3);
        const int by_memcmp = std::memcmp(a.data(), b.data(), 20);
        EXPECT_EQ(digest_less<20>(a.data(), b.data()), by_memcmp < 0);
        EXPECT_EQ(digest_less<20>(b.data(), a.data()), by_memcmp > 0);
    }
}

// Cache lines read per lookup, uniform digests, half of them known.
struct LinesRead {
    double known = 0, unknown = 0;
    double all() const { return (known + unknown) / 2; }
};

// Counts the lines each lookup touches through the table steps themselves.
template <std::size_t N>
LinesRead lines_read(const DigestTable& table, const std::vector<Digest<N>>& known,
                     const std::vector<Digest<N>>& unknown) {
    LinesRead lines;
    for (const auto& d : known) {
        LineCount count;
        EXPECT_TRUE(TableLookup<N>::contains(table, d.data(), count));
        lines.known += static_cast<double>(count.count);
    }
    for (const auto& d : unknown) {
        LineCount count;
        EXPECT_FALSE(TableLookup<N>::contains(table, d.data(), count));
        lines.unknown += static_cast<double>(count.count);
    }
    lines.known /= static_cast<double>(known.size());
    lines.unknown /= static_cast<double>(unknown.size());
    return lines;
}

// A whole table of a million digests.
TEST(LinesPerLookup, AMillionUniformDigests) {
    std::mt19937_64 rng(6);
    BuiltSet<16> set;
    std::vector<Digest<16>> known, unknown;
    for (int i = 0; i < 1'000'000; ++i) {
        known.push_back(random_digest<Digest<16>>(rng));
        set.add(known.back());
    }
    set.finish();
    for (int i = 0; i < 200'000; ++i) unknown.push_back(random_digest<Digest<16>>(rng));
    known.resize(200'000);
    const LinesRead lines = lines_read<16>(set.table(), known, unknown);
    std::printf("1M MD5: %.3f lines per lookup (known %.3f, unknown %.3f)\n", lines.all(), lines.known, lines.unknown);
    EXPECT_LE(lines.all(), 1.25);
    EXPECT_EQ(set.table().spill_count, 0u);
}

// Larger tables through the same builder, a window of stretches of a table
// of the full size at a time: buckets and guests are laid out stretch by
// stretch, each on its own, so a window is laid out exactly as it is in the
// whole table, which would take gigabytes here.
template <std::size_t N>
LinesRead lines_in_window(std::uint64_t table_count, std::uint64_t stretches, std::uint64_t* spilled) {
    const std::uint64_t buckets = digest_tables::buckets_for(table_count, N);
    const BucketShape shape = BucketShape::of(N, buckets);
    const std::uint64_t window = std::min(buckets, stretches * digest_tables::stretch_buckets);
    const auto end = digest_tables::first_key_of_bucket(window, buckets);
    // Uniform digests whose home lies in the window, as many as it gets.
    std::mt19937_64 rng(7 + N);
    const auto in_window = static_cast<std::uint64_t>(static_cast<double>(table_count) * static_cast<double>(window) /
                                                       static_cast<double>(buckets));
    std::vector<Digest<N>> digests;
    auto inside = [&] {
        Digest<N> d = random_digest<Digest<N>>(rng);
        const std::uint64_t key = static_cast<std::uint64_t>((static_cast<unsigned __int128>(load_be64(d.data())) * end) >> 64);
        for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(key >> (56 - 8 * i));
        return d;
    };
    for (std::uint64_t i = 0; i < in_window; ++i) digests.push_back(inside());
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    // Buckets lie on cache lines, as in the set's memory.
    std::vector<std::uint8_t> storage(window * shape.bucket_size + cache_line, 0), spill;
    std::uint8_t* const bytes = storage.data() + (cache_line - reinterpret_cast<std::uintptr_t>(storage.data()) % cache_line);
    auto from = digests.begin();
    for (std::uint64_t s = 0; s * digest_tables::stretch_buckets < window; ++s) {
        const auto limit = digest_tables::first_key_of_bucket(
            std::min(window, (s + 1) * digest_tables::stretch_buckets), buckets);
        const auto to = std::partition_point(from, digests.end(), [&](const Digest<N>& d) { return load_be64(d.data()) < limit; });
        std::vector<digest_tables::DigestRun> runs;
        if (to != from) runs.push_back({from->data(), static_cast<std::uint64_t>(to - from)});
        digest_tables::build_stretch(N, buckets, s * digest_tables::stretch_buckets, runs,
                                     bytes + s * digest_tables::stretch_buckets * shape.bucket_size, spill);
        from = to;
    }
    DigestTable table;
    table.buckets = bytes;
    table.bucket_count = buckets;
    table.spill = spill.data();
    table.spill_count = spill.size() / N;
    table.count = digests.size();
    table.shape = shape;
    EXPECT_EQ(digest_tables::check_buckets(table, 0, window) + table.spill_count, digests.size());
    digest_tables::check_spill(table);
    *spilled = table.spill_count;
    std::vector<Digest<N>> known, unknown;
    for (std::size_t i = 0; i < digests.size() && known.size() < 200'000; i += 3) known.push_back(digests[i]);
    while (unknown.size() < known.size()) {
        const Digest<N> d = inside();
        if (!std::binary_search(digests.begin(), digests.end(), d)) unknown.push_back(d);
    }
    return lines_read<N>(table, known, unknown);
}

TEST(LinesPerLookup, TenAndAHundredMillionUniformDigests) {
    for (const std::uint64_t count : {10'000'000ull, 100'000'000ull}) {
        std::uint64_t spilled = 0;
        const LinesRead lines = lines_in_window<16>(count, 16, &spilled);
        std::printf("%lluM MD5: %.3f lines per lookup (known %.3f, unknown %.3f)\n",
                    static_cast<unsigned long long>(count / 1'000'000), lines.all(), lines.known, lines.unknown);
        EXPECT_LE(lines.all(), 1.25) << count;
        EXPECT_EQ(spilled, 0u) << count;
    }
}

// SHA-1 has three digests to a line, SHA-256 two lines a bucket: the same
// layout, buckets rather than lines near one a lookup.
TEST(LinesPerLookup, OtherKinds) {
    std::uint64_t spilled = 0;
    const LinesRead sha1 = lines_in_window<20>(10'000'000, 8, &spilled);
    std::printf("10M SHA-1: %.3f lines per lookup (known %.3f, unknown %.3f)\n", sha1.all(), sha1.known, sha1.unknown);
    EXPECT_LE(sha1.all(), 1.3);
    const LinesRead sha256 = lines_in_window<32>(10'000'000, 8, &spilled);
    std::printf("10M SHA-256: %.3f lines per lookup (known %.3f, unknown %.3f)\n", sha256.all(), sha256.known,
                sha256.unknown);
    EXPECT_LE(sha256.all(), 2 * 1.25);
}

}  // namespace
}  // namespace hashsift_server
