// Digests of one size being collected: 256 shards by their first byte, each
// sorted and cleared of duplicates on its own. Filling the shards as hashes
// arrive does the first pass of an MSD radix sort for free and leaves 256
// independent sorts for all cores.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "server/known_set/digest_order.h"
#include "server/util/hex.h"

namespace hashsift_server {

template <std::size_t N>
class DigestShards {
public:
    using Digest = std::array<std::uint8_t, N>;

    void add(const std::uint8_t* digest) {
        Digest& item = shards_[digest[0]].emplace_back();
        std::copy(digest, digest + N, item.begin());
        ++added_;
    }

    // Adds the digest written as 2 * N hex digits at text; false, adding
    // nothing, when they are not all hex digits. Decoding straight into the
    // shard saves reloading a freshly written digest, which stalls.
    bool add_hex(const char* text) {
        std::uint8_t first;
        if (!decode_hex<1>(text, &first)) return false;
        std::vector<Digest>& items = shards_[first];
        items.emplace_back();
        if (!decode_hex<N>(text, items.back().data())) {
            items.pop_back();
            return false;
        }
        ++added_;
        return true;
    }

    // Room for about this many more digests, spread over the shards as
    // random digests are: growing 256 vectors step by step costs more than
    // the parsing.
    void reserve(std::uint64_t count) {
        const std::uint64_t each = count / 256 + count / 2048 + 16;
        for (auto& items : shards_) items.reserve(items.size() + each);
    }

    // Moves the digests of others into shard `first`, freeing theirs.
    void absorb_shard(std::size_t first, const std::vector<DigestShards*>& others) {
        std::size_t total = shards_[first].size();
        for (const DigestShards* other : others) total += other->shards_[first].size();
        shards_[first].reserve(total);
        for (DigestShards* other : others) {
            const auto& from = other->shards_[first];
            shards_[first].insert(shards_[first].end(), from.begin(), from.end());
            other->release(first);
        }
    }
    // Counts others' digests as added here; after absorb_shard of every shard.
    void absorb_counts(const std::vector<DigestShards*>& others) {
        for (DigestShards* other : others) added_ += std::exchange(other->added_, 0);
    }

    // Sorts every shard and drops duplicates, on up to `threads` threads
    // for large sets.
    void sort_unique(unsigned threads);

    // Digests added so far, duplicates included.
    std::uint64_t added() const noexcept { return added_; }
    // Digests held: after sort_unique(), without duplicates.
    std::uint64_t size() const noexcept;

    // The shard of digests whose first byte is `first`; frees it once read.
    const std::vector<Digest>& shard(std::size_t first) const noexcept { return shards_[first]; }
    void release(std::size_t first) { std::vector<Digest>().swap(shards_[first]); }

private:
    std::array<std::vector<Digest>, 256> shards_;
    std::uint64_t added_ = 0;
};

extern template class DigestShards<16>;
extern template class DigestShards<20>;
extern template class DigestShards<32>;

}  // namespace hashsift_server
