#include "server/digest_shards.h"

#include "server/digest_collector.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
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

}  // namespace

template <std::size_t N>
void DigestShards<N>::sort_unique() {
    // Large sets sort their shards on all cores, as start-up waits for this.
    constexpr std::size_t parallel = std::size_t{1} << 20;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<int> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;  // out of memory in a helper, reported here
    auto work = [&] {
        try {
            for (int s = next++; s < 256; s = next++) {
                std::vector<Digest>& items = shards_[s];
                // Byte 0 is the same throughout a shard.
                radix_sort(items.data(), items.data() + items.size(), 1);
                items.erase(std::unique(items.begin(), items.end()), items.end());
            }
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        if (added_ >= parallel) {
            try {
                for (unsigned i = 1; i < std::min(cores, 16u); ++i) helpers.emplace_back(work);
            } catch (const std::system_error&) {
                // Fewer helpers then; this thread does the rest.
            }
        }
        work();
    }
    if (failure) std::rethrow_exception(failure);
}

template <std::size_t N>
std::uint64_t DigestShards<N>::size() const noexcept {
    std::uint64_t total = 0;
    for (const auto& items : shards_) total += items.size();
    return total;
}

void DigestCollector::absorb(const std::vector<DigestCollector*>& others) {
    std::vector<DigestShards<16>*> md5s;
    std::vector<DigestShards<20>*> sha1s;
    std::vector<DigestShards<32>*> sha256s;
    for (DigestCollector* other : others) {
        md5s.push_back(&other->md5);
        sha1s.push_back(&other->sha1);
        sha256s.push_back(&other->sha256);
        other_kinds_ += std::exchange(other->other_kinds_, 0);
    }
    std::atomic<int> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;  // out of memory in a helper, reported here
    auto work = [&] {
        try {
            for (int s = next++; s < 3 * 256; s = next++) {
                if (s < 256) md5.absorb_shard(s, md5s);
                else if (s < 512) sha1.absorb_shard(s - 256, sha1s);
                else sha256.absorb_shard(s - 512, sha256s);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
        std::vector<std::jthread> helpers;
        try {
            for (unsigned i = 1; i < cores; ++i) helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer helpers then; this thread does the rest.
        }
        work();
    }
    if (failure) std::rethrow_exception(failure);
    md5.absorb_counts(md5s);
    sha1.absorb_counts(sha1s);
    sha256.absorb_counts(sha256s);
}

template class DigestShards<16>;
template class DigestShards<20>;
template class DigestShards<32>;

}  // namespace hashsift_server
