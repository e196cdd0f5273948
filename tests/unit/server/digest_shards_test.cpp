#include "server/known_set/digest_shards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "server/known_set/digest_collector.h"

namespace hashsift_server {
namespace {

template <std::size_t N>
using Digest = std::array<std::uint8_t, N>;

template <std::size_t N>
Digest<N> random_digest(std::mt19937_64& rng, int first_byte = -1) {
    Digest<N> digest;
    for (auto& byte : digest) byte = static_cast<std::uint8_t>(rng());
    if (first_byte >= 0) digest[0] = static_cast<std::uint8_t>(first_byte);
    return digest;
}

template <std::size_t N>
std::vector<Digest<N>> random_digests(std::mt19937_64& rng, std::size_t count, int first_byte = -1) {
    std::vector<Digest<N>> digests;
    for (std::size_t i = 0; i < count; ++i) digests.push_back(random_digest<N>(rng, first_byte));
    return digests;
}

// Collects the input one digest at a time, checking after each that the
// shard it went to holds fewer than max(first_mark, 8 times the distinct
// digests it has been given); then that sort_unique leaves exactly the
// distinct digests, in order, and added() counts every one. Returns the
// most any shard held.
template <std::size_t N>
std::size_t collect_and_check(const std::vector<Digest<N>>& input) {
    // Which digests come for the first time, and the distinct ones in order.
    std::vector<std::size_t> order(input.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return input[a] < input[b]; });
    std::vector<bool> new_one(input.size());
    std::array<std::vector<Digest<N>>, 256> distinct;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0 && input[order[k]] == input[order[k - 1]]) continue;
        new_one[order[k]] = true;
        distinct[input[order[k]][0]].push_back(input[order[k]]);
    }

    DigestShards<N> shards;
    std::array<std::size_t, 256> seen{};
    std::size_t most = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const std::uint8_t first = input[i][0];
        shards.add(input[i].data());
        seen[first] += new_one[i];
        const std::size_t held = shards.shard(first).size();
        most = std::max(most, held);
        if (held >= std::max(DigestShards<N>::first_mark, 8 * seen[first])) {
            ADD_FAILURE() << "shard " << int{first} << " holds " << held << " digests, " << seen[first]
                          << " of them distinct";
            return most;
        }
    }
    EXPECT_EQ(shards.added(), input.size());
    shards.sort_unique(4);
    std::uint64_t total = 0;
    for (std::size_t first = 0; first < 256; ++first) {
        EXPECT_EQ(shards.shard(first), distinct[first]) << "shard " << first;
        total += distinct[first].size();
    }
    EXPECT_EQ(shards.size(), total);
    EXPECT_EQ(shards.added(), input.size());
    return most;
}

template <std::size_t N>
struct Case {
    std::string name;
    std::function<std::vector<Digest<N>>(std::mt19937_64&)> input;
    std::size_t most_held;  // what the shards may hold at most, when tighter than the bound
};

template <std::size_t N>
std::vector<Case<N>> cases() {
    constexpr std::size_t none = std::size_t(-1);
    return {
        {"one digest half a million times",
         [](std::mt19937_64& rng) { return std::vector<Digest<N>>(500'000, random_digest<N>(rng)); },
         DigestShards<N>::first_mark},
        // Past first_mark in every shard.
        {"a thousand digests 1100 times each, shuffled",
         [](std::mt19937_64& rng) {
             const auto some = random_digests<N>(rng, 1000);
             std::vector<Digest<N>> input;
             for (int i = 0; i < 1100; ++i) input.insert(input.end(), some.begin(), some.end());
             std::shuffle(input.begin(), input.end(), rng);
             return input;
         },
         DigestShards<N>::first_mark},
        {"runs of one digest, as a list that repeats its lines",
         [](std::mt19937_64& rng) {
             std::vector<Digest<N>> input;
             for (const auto& digest : random_digests<N>(rng, 50'000, 0x5a)) input.insert(input.end(), 5, digest);
             return input;
         },
         none},
        // Distinct at first, so that a clearing finds nothing to drop and the
        // next mark is far; then the same digests again and again, which
        // must still be cleared within the bound.
        {"distinct digests of one shard, then each four times more",
         [](std::mt19937_64& rng) {
             const auto some = random_digests<N>(rng, 8000, 0xc3);
             std::vector<Digest<N>> input = some;
             for (int i = 0; i < 4; ++i) input.insert(input.end(), some.begin(), some.end());
             return input;
         },
         none},
        {"distinct digests in every shard, past a clearing",
         [](std::mt19937_64& rng) { return random_digests<N>(rng, 1'100'000); }, none},
        {"nothing", [](std::mt19937_64&) { return std::vector<Digest<N>>(); }, 0},
    };
}

template <typename Size>
class DigestShardsOfSize : public ::testing::Test {};

using Sizes = ::testing::Types<std::integral_constant<std::size_t, 16>, std::integral_constant<std::size_t, 32>>;
TYPED_TEST_SUITE(DigestShardsOfSize, Sizes);

TYPED_TEST(DigestShardsOfSize, DropDuplicatesAsTheyComeAndKeepEveryDistinctDigest) {
    constexpr std::size_t N = TypeParam::value;
    for (const Case<N>& one : cases<N>()) {
        SCOPED_TRACE(one.name + ", digests of " + std::to_string(N) + " bytes");
        std::mt19937_64 rng(N);
        const std::size_t most = collect_and_check<N>(one.input(rng));
        if (one.most_held != std::size_t(-1)) {
            EXPECT_LE(most, one.most_held);
        }
    }
}

TEST(DigestShards, HexWordsAreClearedAsBinaryDigestsAre) {
    DigestShards<20> shards;
    const std::string word = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
    std::size_t most = 0;
    for (int i = 0; i < 200'000; ++i) {
        ASSERT_TRUE(shards.add_hex(i % 2 ? word.c_str() : "da39a3ee5e6b4b0d3255bfef95601890afd80709"));
        ASSERT_FALSE(shards.add_hex("da39a3ee5e6b4b0d3255bfef95601890afd8070g"));
        most = std::max(most, shards.shard(0xda).size());
    }
    EXPECT_LE(most, DigestShards<20>::first_mark);
    EXPECT_EQ(shards.added(), 200'000u);
    shards.sort_unique(1);
    ASSERT_EQ(shards.size(), 1u);
    EXPECT_EQ(shards.shard(0xda).front()[19], 0x09);
}

// Sources one after another, each bringing the same digests gathered on a
// few threads: what the shard holds stays bounded, however many sources.
TEST(DigestShards, AbsorbingSourceAfterSourceOfTheSameDigestsStaysBounded) {
    std::mt19937_64 rng(5);
    const auto some = random_digests<16>(rng, 6000, 0x77);
    DigestShards<16> all;
    constexpr int sources = 40, threads = 4;
    std::size_t most = 0;
    for (int source = 0; source < sources; ++source) {
        std::vector<DigestShards<16>> parts(threads);
        std::vector<DigestShards<16>*> gathered;
        for (auto& part : parts) {
            for (const auto& digest : some) part.add(digest.data());
            gathered.push_back(&part);
        }
        all.absorb_shard(0x77, gathered);
        all.absorb_counts(gathered);
        most = std::max(most, all.shard(0x77).size());
    }
    // Cleared before each source is taken in: at most its mark and one source.
    EXPECT_LE(most, 8 * some.size() + threads * some.size());
    EXPECT_EQ(all.added(), std::uint64_t{sources} * threads * some.size());
    all.sort_unique(1);
    EXPECT_EQ(all.size(), some.size());
}

// A source after source, each reserving a little more room, grows the
// shards as push_back would instead of copying each shard every time.
TEST(DigestShards, ReservingAgainAndAgainGrowsTheShardsGeometrically) {
    std::mt19937_64 rng(9);
    DigestShards<16> shards;
    int moves = 0;
    const void* at = nullptr;
    for (int source = 0; source < 1000; ++source) {
        shards.reserve(2560);  // about 27 a shard
        if (shards.shard(0).data() != at) ++moves;
        at = shards.shard(0).data();
        for (const auto& digest : random_digests<16>(rng, 27, 0)) shards.add(digest.data());
    }
    EXPECT_LE(moves, 30);
}

// The counts a load reports are unchanged by the clearing: every hash taken
// in is added, those of kinds not wanted are counted apart.
TEST(DigestCollector, CountsEveryHashTakenInWhileDuplicatesAreDropped) {
    KindSet md5_only;
    md5_only.add(HashKind::md5);
    DigestCollector digests(md5_only);
    for (int i = 0; i < 100'000; ++i) {
        ASSERT_EQ(digests.add_hex("d41d8cd98f00b204e9800998ecf8427e"), DigestCollector::Added::added);
        ASSERT_EQ(digests.add_hex(i % 2 ? "0cc175b9c0f1b6a831c399e269772661" : "0CC175B9C0F1B6A831C399E269772661"),
                  DigestCollector::Added::added);
        ASSERT_EQ(digests.add_hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"), DigestCollector::Added::other_kind);
    }
    EXPECT_EQ(digests.added(), 200'000u);
    EXPECT_EQ(digests.other_kinds(), 100'000u);
    EXPECT_LE(digests.md5.size(), 2 * DigestShards<16>::first_mark);
    digests.md5.sort_unique(1);
    EXPECT_EQ(digests.md5.size(), 2u);
}

}  // namespace
}  // namespace hashsift_server
