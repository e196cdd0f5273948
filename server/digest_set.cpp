#include "digest_set.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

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
    constexpr std::ptrdiff_t kSmall = 64;
    if (last - first <= kSmall || byte == N) {
        std::sort(first, last, [](const auto& a, const auto& b) {
            return digest_less<N>(a.data(), b.data());
        });
        return;
    }
    const Bounds<N> bounds = distribute(first, last, byte);
    for (int b = 0; b < 256; ++b) radix_sort(bounds[b], bounds[b + 1], byte + 1);
}

// The first pass splits the digests into 256 independent parts; large sets
// sort those on all cores, as start-up waits for this.
template <std::size_t N>
void sort_digests(std::array<std::uint8_t, N>* first, std::array<std::uint8_t, N>* last) {
    constexpr std::ptrdiff_t kParallel = 1 << 20;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (last - first < kParallel || cores == 1) {
        radix_sort(first, last, 0);
        return;
    }
    const Bounds<N> bounds = distribute(first, last, 0);
    std::atomic<int> next{0};
    auto work = [&] {
        for (int b = next++; b < 256; b = next++) radix_sort(bounds[b], bounds[b + 1], 1);
    };
    std::vector<std::jthread> workers;
    try {
        for (unsigned i = 1; i < std::min(cores, 16u); ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers then; this thread does the rest.
    }
    work();
}

}  // namespace

template <std::size_t N>
void DigestSet<N>::finish() {
    sort_digests(items_.data(), items_.data() + items_.size());
    items_.erase(std::unique(items_.begin(), items_.end()), items_.end());
    if (items_.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("more than 4294967295 digests of one size");
    }

    // Two to four items per bucket; capped so the index stays a fraction of
    // the items' size.
    const unsigned width = static_cast<unsigned>(std::bit_width(items_.size()));
    const unsigned bits = std::clamp(width > 1 ? width - 2 : 1u, 1u, 26u);
    shift_ = 32 - bits;
    const std::size_t buckets = std::size_t{1} << bits;

    index_.assign(buckets + 1, 0);
    std::size_t i = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        index_[b] = static_cast<std::uint32_t>(i);
        while (i < items_.size() && (load_be32(items_[i].data()) >> shift_) == b) ++i;
    }
    index_[buckets] = static_cast<std::uint32_t>(items_.size());
}

template class DigestSet<16>;
template class DigestSet<20>;
template class DigestSet<32>;

}  // namespace hashsift_server
