#include "server/known_set/digest_shards.h"

#include <algorithm>

#include "server/util/parallel_for.h"

namespace hashsift_server {

namespace {

// In-place MSD radix sort on one byte at a time (American flag sort). The
// 256 write heads stay cache-friendly, and since digests are random a few
// passes leave buckets small enough for std::sort, which alone would be
// several times slower on a hundred million digests.
template <std::size_t N>
using Bounds = std::array<std::array<std::uint8_t, N>*, 257>;

// One pass: groups [first, last) by the given byte; bucket b ends up in
// [bounds[b], bounds[b + 1]).
template <std::size_t N>
Bounds<N> distribute(std::array<std::uint8_t, N>* first, std::array<std::uint8_t, N>* last,
                     std::size_t byte) {
    using Digest = std::array<std::uint8_t, N>;
    std::size_t count[256] = {};
    for (const Digest* it = first; it != last; ++it) ++count[(*it)[byte]];

    Bounds<N> bounds;
    Digest* head[256];
    Digest* pos = first;
    for (int b = 0; b < 256; ++b) {
        bounds[b] = head[b] = pos;
        pos += count[b];
    }
    bounds[256] = last;
    // Carry one digest along its cycle of displaced places, so each one is
    // written once, straight into its bucket.
    for (int b = 0; b < 256; ++b) {
        while (head[b] != bounds[b + 1]) {
            Digest carried = *head[b];
            std::uint8_t home = carried[byte];
            while (home != b) {
                const Digest displaced = *head[home];
                *head[home]++ = carried;
                carried = displaced;
                home = carried[byte];
            }
            *head[b]++ = carried;
        }
    }
    return bounds;
}

template <std::size_t N>
void radix_sort(std::array<std::uint8_t, N>* first, std::array<std::uint8_t, N>* last,
                std::size_t byte) {
    constexpr std::ptrdiff_t small = 64;
    if (last - first <= small || byte == N) {
        std::sort(first, last, [](const auto& a, const auto& b) {
            return digest_less<N>(a.data(), b.data());
        });
        return;
    }
    const Bounds<N> bounds = distribute(first, last, byte);
    for (int b = 0; b < 256; ++b) radix_sort(bounds[b], bounds[b + 1], byte + 1);
}

// Sorts the digests of one shard and drops their duplicates.
template <std::size_t N>
void sort_unique_shard(std::vector<std::array<std::uint8_t, N>>& items) {
    // Byte 0 is the same throughout a shard.
    radix_sort(items.data(), items.data() + items.size(), 1);
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace

template <std::size_t N>
void DigestShards<N>::sort_unique(unsigned threads) {
    // Only large sets are worth the threads; start-up waits for this.
    constexpr std::size_t parallel = std::size_t{1} << 20;
    parallel_for(shards_.size(), added_ >= parallel ? threads : 1,
                 [this](std::size_t s) { sort_unique_shard(shards_[s].items); });
}

template <std::size_t N>
void DigestShards<N>::clear_duplicates(Shard& shard) {
    std::vector<Digest>& items = shard.items;
    const std::size_t before = items.size();
    // A run of one digest (a line repeated) goes first, in one pass and
    // without sorting: a radix sort takes a pass per byte over equal ones.
    items.erase(std::unique(items.begin(), items.end()), items.end());
    sort_unique_shard(items);
    const std::size_t left = items.size();
    const std::size_t growth = 4 * (before - left) >= before ? 2 : 8;
    shard.duplicates_mark = std::max(first_mark, growth * left);
    set_mark(shard);
}

template <std::size_t N>
void DigestShards<N>::at_mark(Shard& shard) {
    if (shard.items.size() >= shard.duplicates_mark) clear_duplicates(shard);
    if (watch_ != nullptr && shard.items.size() >= shard.items.capacity()) {
        // Doubling, as the vector would, but told first: the watch may
        // spill every shard, this one included, to make room.
        const std::size_t room = shard.items.capacity();
        watch_->before_growth((std::max(first_room, 2 * room) - room) * N);
        if (shard.items.size() >= shard.items.capacity()) {
            shard.items.reserve(std::max(first_room, 2 * shard.items.capacity()));
            account(shard);
        }
    }
    set_mark(shard);
}

template <std::size_t N>
void DigestShards<N>::watch(ShardWatch* watch) {
    watch_ = watch;
    for (Shard& shard : shards_) {
        shard.told = 0;
        account(shard);
        set_mark(shard);
    }
}

template <std::size_t N>
std::uint64_t DigestShards<N>::size() const noexcept {
    std::uint64_t total = 0;
    for (const Shard& shard : shards_) total += shard.items.size();
    return total;
}

template class DigestShards<16>;
template class DigestShards<20>;
template class DigestShards<32>;

}  // namespace hashsift_server
