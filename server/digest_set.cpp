#include "server/digest_set.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <mutex>
#include <new>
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
void DigestSet<N>::Shard::finish() {
    // Byte 0 is the same throughout a shard.
    radix_sort(items.data(), items.data() + items.size(), 1);
    items.erase(std::unique(items.begin(), items.end()), items.end());
    // Positions fit 32 bits: a shard would need 64 GiB of digests to overflow.

    // Two to four items per bucket; capped so the index stays a fraction of
    // the items' size.
    const unsigned width = static_cast<unsigned>(std::bit_width(items.size()));
    const unsigned bits = std::clamp(width > 1 ? width - 2 : 1u, 1u, 18u);
    shift = 32 - bits;
    const std::size_t buckets = std::size_t{1} << bits;

    index.assign(buckets + 1, 0);
    std::size_t i = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        index[b] = static_cast<std::uint32_t>(i);
        while (i < items.size() && (load_be32(items[i].data() + 1) >> shift) == b) ++i;
    }
    index[buckets] = static_cast<std::uint32_t>(items.size());
}

template <std::size_t N>
void DigestSet<N>::finish() {
    // Large sets sort their shards on all cores, as start-up waits for this.
    constexpr std::size_t parallel = std::size_t{1} << 20;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<int> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;  // out of memory in a helper, reported here
    auto work = [&] {
        try {
            for (int s = next++; s < 256; s = next++) shards_[s].finish();
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        if (size_ >= parallel) {
            try {
                for (unsigned i = 1; i < std::min(cores, 16u); ++i) helpers.emplace_back(work);
            } catch (const std::system_error&) {
                // Fewer helpers then; this thread does the rest.
            }
        }
        work();
    }
    if (failure) std::rethrow_exception(failure);
    freeze();
}

template <std::size_t N>
void DigestSet<N>::freeze() {
    std::size_t items = 0;
    std::size_t slots = 0;
    for (const Shard& shard : shards_) {
        items += shard.items.size();
        slots += shard.index.size();
    }
    frozen_items_ = PageBlock(items * sizeof(Digest));
    frozen_index_ = PageBlock(slots * sizeof(std::uint32_t));
    auto* item_out = static_cast<Digest*>(frozen_items_.data());
    auto* slot_out = static_cast<std::uint32_t*>(frozen_index_.data());
    for (Shard& shard : shards_) {
        // Shard by shard, so only one shard is held twice at any moment.
        shard.items_at = item_out;
        shard.index_at = slot_out;
        item_out = std::copy(shard.items.begin(), shard.items.end(), item_out);
        slot_out = std::copy(shard.index.begin(), shard.index.end(), slot_out);
        std::vector<Digest>().swap(shard.items);
        std::vector<std::uint32_t>().swap(shard.index);
    }
    size_ = items;
}

PageBlock::PageBlock(std::size_t bytes) {
    if (bytes == 0) return;
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    size_ = (bytes + huge_page - 1) / huge_page * huge_page;
    data_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data_ == MAP_FAILED) {
        data_ = nullptr;
        throw std::bad_alloc();
    }
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the set works the same, just slower.
    ::madvise(data_, size_, MADV_HUGEPAGE);
#endif
}

PageBlock::~PageBlock() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

PageBlock::PageBlock(PageBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) ::munmap(data_, size_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

template class DigestSet<16>;
template class DigestSet<20>;
template class DigestSet<32>;

}  // namespace hashsift_server
