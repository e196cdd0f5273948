#include "server/known_set/digest_table.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "server/known_set/hash_index.h"

namespace hashsift_server {
namespace {

// Digests collected, then laid out as the server holds them, then looked up
// through the table steps.
template <std::size_t N>
class BuiltSet {
public:
    using Digest = std::array<std::uint8_t, N>;
    static constexpr HashKind kind = N == 16 ? HashKind::md5 : N == 20 ? HashKind::sha1 : HashKind::sha256;

    void add(const Digest& digest) { collector_.add(kind, digest.data()); }
    // Four threads: large sets are sorted in parallel, as at start-up.
    void finish() { set_ = KnownSet::build(collector_, "", 4); }
    std::uint64_t size() const { return set_.count(kind); }
    bool contains(const std::uint8_t* digest) const {
        return TableLookup<N>::contains(set_.table(kind), digest);
    }

private:
    DigestCollector collector_;
    KnownSet set_;
};

template <typename Set>
class TableTest : public ::testing::Test {};

using Sets = ::testing::Types<BuiltSet<16>, BuiltSet<20>, BuiltSet<32>>;
TYPED_TEST_SUITE(TableTest, Sets);

template <typename Digest>
Digest random_digest(std::mt19937_64& rng) {
    Digest d;
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
}

TYPED_TEST(TableTest, EmptySetHoldsNothing) {
    TypeParam set;
    std::mt19937_64 rng(2);
    const auto probe = random_digest<typename TypeParam::Digest>(rng);
    EXPECT_FALSE(set.contains(probe.data()));
    set.finish();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.contains(probe.data()));
}

// Sizes around the radix sort's small-range cut-off and the parallel one.
TYPED_TEST(TableTest, HoldsExactlyWhatWasAdded) {
    using Digest = typename TypeParam::Digest;
    for (std::size_t count : {1u, 2u, 63u, 64u, 65u, 300u, 5000u, 70000u}) {
        std::mt19937_64 rng(count);
        TypeParam set;
        std::vector<Digest> added;
        for (std::size_t i = 0; i < count; ++i) {
            added.push_back(random_digest<Digest>(rng));
            set.add(added.back());
        }
        set.finish();
        ASSERT_EQ(set.size(), count);
        for (const auto& d : added) ASSERT_TRUE(set.contains(d.data())) << count;
        for (std::size_t i = 0; i < 1000; ++i) {
            const Digest other = random_digest<Digest>(rng);
            EXPECT_FALSE(set.contains(other.data())) << count;
        }
    }
}

TYPED_TEST(TableTest, DuplicatesCountOnce) {
    using Digest = typename TypeParam::Digest;
    std::mt19937_64 rng(3);
    TypeParam set;
    std::set<Digest> distinct;
    for (int i = 0; i < 2000; ++i) {
        const Digest d = random_digest<Digest>(rng);
        for (int copies = 0; copies <= i % 3; ++copies) set.add(d);
        distinct.insert(d);
    }
    set.finish();
    EXPECT_EQ(set.size(), distinct.size());
    for (const auto& d : distinct) EXPECT_TRUE(set.contains(d.data()));
}

// Digests that differ only in their last bytes all land in one bucket, and
// the extremes sit in the first and the last bucket.
TYPED_TEST(TableTest, SkewedAndExtremeDigests) {
    using Digest = typename TypeParam::Digest;
    TypeParam set;
    auto counted = [](std::uint32_t n) {
        Digest d{};
        d[d.size() - 1] = static_cast<std::uint8_t>(n);
        d[d.size() - 2] = static_cast<std::uint8_t>(n >> 8);
        d[d.size() - 3] = static_cast<std::uint8_t>(n >> 16);
        return d;
    };
    for (std::uint32_t n = 0; n < 50000; n += 2) set.add(counted(n));
    Digest ones;
    ones.fill(0xFF);
    set.add(ones);
    set.finish();
    for (std::uint32_t n = 0; n < 50000; ++n) {
        ASSERT_EQ(set.contains(counted(n).data()), n % 2 == 0) << n;
    }
    EXPECT_TRUE(set.contains(ones.data()));
    Digest almost = ones;
    almost[almost.size() - 1] = 0xFE;
    EXPECT_FALSE(set.contains(almost.data()));
}

TEST(TableLarge, SortsMillionsOnAllCores) {
    // Above the size where sorting is split across threads.
    std::mt19937_64 rng(4);
    BuiltSet<16> set;
    std::vector<BuiltSet<16>::Digest> sample;
    const std::size_t count = (std::size_t{1} << 20) + 12345;
    for (std::size_t i = 0; i < count; ++i) {
        const auto d = random_digest<BuiltSet<16>::Digest>(rng);
        set.add(d);
        if (i % 97 == 0) sample.push_back(d);
    }
    set.add(sample.front());
    set.finish();
    EXPECT_EQ(set.size(), count);
    for (const auto& d : sample) ASSERT_TRUE(set.contains(d.data()));
    for (int i = 0; i < 10000; ++i) {
        const auto other = random_digest<BuiltSet<16>::Digest>(rng);
        ASSERT_FALSE(set.contains(other.data()));
    }
}

// The bucket table stays within a twelfth of the digests' bytes at every
// size, so memory stays under 1.1 times the digests, and buckets stay small.
TEST(DigestTable, BucketTableSizeIsBounded) {
    for (std::size_t size : {16u, 20u, 32u}) {
        for (std::uint64_t count = 1; count <= UINT32_MAX; count = count * 3 + 1) {
            const unsigned bits = DigestTable::bits_for(count, size);
            const std::uint64_t table_bytes = (DigestTable::buckets_for(bits) + 1) * 4;
            if (bits > 0) {
                EXPECT_LE(table_bytes * 12, count * size) << count;
            }
            // One bucket more would break the bound: buckets are as small as it allows.
            EXPECT_GT((DigestTable::buckets_for(bits + 1) + 1) * 4 * 12, count * size) << count;
        }
    }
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

}  // namespace
}  // namespace hashsift_server
