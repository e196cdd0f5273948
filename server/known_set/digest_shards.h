// Digests of one size being collected: 256 shards by their first byte, each
// sorted and cleared of duplicates on its own. Filling the shards as hashes
// arrive does the first pass of an MSD radix sort for free and leaves 256
// independent sorts for all cores.
//
// Duplicates are also dropped as they come, in bounded batches, so that the
// memory a load takes follows the distinct digests, not the lines: a shard
// that reaches its mark is sorted and cleared of duplicates in place, and
// its next mark set from what is left: twice that after a clearing that
// freed a quarter of the shard or more, eight times after one that freed
// less (digests mostly distinct, where clearing is work for nothing), never
// below first_mark. So a shard never holds as many as first_mark digests or
// 8 times its distinct ones, whichever is more, besides what absorb_shard
// brings in. Distinct digests are sorted only once, at the end, until a
// shard of one collector passes first_mark (a million digests in all);
// beyond that the clearings cost a seventh of the final sort on average,
// one more sort at worst.
//
// Where a collector keeps a memory budget, its shards tell it of every
// change in the bytes they hold and ask it before one grows (ShardWatch):
// a shard then grows only in the slow path taken at its mark, so the
// digest loop stays as it is.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "server/known_set/digest_order.h"
#include "server/util/hex.h"

namespace hashsift_server {

// What a collector with a memory budget is told by its shards.
class ShardWatch {
public:
    // A shard is about to take `bytes` more. May first empty every shard of
    // the collector (a spill), or throw to refuse.
    virtual void before_growth(std::uint64_t bytes) = 0;
    // The bytes the shards hold changed by delta; may be called from
    // several threads at once (absorb).
    virtual void held_changed(std::int64_t delta) noexcept = 0;

protected:
    ~ShardWatch() = default;
};

template <std::size_t N>
class DigestShards {
public:
    using Digest = std::array<std::uint8_t, N>;

    // The least mark, in digests: a shard of one collector, 64 KiB of MD5.
    static constexpr std::size_t first_mark = 4096;
    // A watched shard's first room, in digests; it doubles from there.
    static constexpr std::size_t first_room = 16;

    DigestShards() = default;
    DigestShards(DigestShards&& other) noexcept : shards_(std::move(other.shards_)), added_(other.added_) {
        other.added_ = 0;
    }
    DigestShards& operator=(DigestShards&& other) noexcept {
        shards_ = std::move(other.shards_);
        added_ = std::exchange(other.added_, 0);
        return *this;
    }

    // From now on every change in the bytes held is told to watch, and no
    // shard grows but in the slow path at its mark, after asking it; the
    // bytes already held are told at once. Null: unwatched.
    void watch(ShardWatch* watch);

    void add(const std::uint8_t* digest) {
        Shard& shard = shards_[digest[0]];
        Digest& item = shard.items.emplace_back();
        std::copy(digest, digest + N, item.begin());
        ++added_;
        if (shard.items.size() >= shard.mark) [[unlikely]] at_mark(shard);
    }

    // Adds the digest written as 2 * N hex digits at text; false, adding
    // nothing, when they are not all hex digits. Decoding straight into the
    // shard saves reloading a freshly written digest, which stalls.
    bool add_hex(const char* text) {
        std::uint8_t first;
        if (!decode_hex<1>(text, &first)) return false;
        Shard& shard = shards_[first];
        shard.items.emplace_back();
        if (!decode_hex<N>(text, shard.items.back().data())) {
            shard.items.pop_back();
            return false;
        }
        ++added_;
        if (shard.items.size() >= shard.mark) [[unlikely]] at_mark(shard);
        return true;
    }

    // Room for about this many more digests, spread over the shards as
    // random digests are: growing 256 vectors step by step costs more than
    // the parsing.
    void reserve(std::uint64_t count) {
        const std::uint64_t each = count / 256 + count / 2048 + 16;
        for (Shard& shard : shards_) {
            make_room(shard.items, shard.items.size() + each);
            account(shard);
        }
    }

    // Moves the digests of others into shard `first`, freeing theirs. What
    // the shard holds from earlier sources is cleared first once it has
    // reached its mark, so that many sources of the same hashes stay bounded;
    // a shard that one large source alone filled is left to sort_unique.
    void absorb_shard(std::size_t first, const std::vector<DigestShards*>& others) {
        Shard& shard = shards_[first];
        if (shard.items.size() >= shard.duplicates_mark) clear_duplicates(shard);
        std::size_t total = shard.items.size();
        for (const DigestShards* other : others) total += other->shards_[first].items.size();
        make_room(shard.items, total);
        account(shard);
        for (DigestShards* other : others) {
            const auto& from = other->shards_[first].items;
            shard.items.insert(shard.items.end(), from.begin(), from.end());
            other->release(first);
        }
        set_mark(shard);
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
    // Digests held: after sort_unique(), without duplicates; before it,
    // with those not yet cleared.
    std::uint64_t size() const noexcept;

    // The shard of digests whose first byte is `first`; frees it once read.
    const std::vector<Digest>& shard(std::size_t first) const noexcept { return shards_[first].items; }
    void release(std::size_t first) {
        Shard& shard = shards_[first];
        std::vector<Digest>().swap(shard.items);
        shard.duplicates_mark = first_mark;
        account(shard);
        set_mark(shard);
    }

private:
    struct Shard {
        std::vector<Digest> items;
        std::size_t duplicates_mark = first_mark;  // cleared of duplicates when it holds this many
        // The slow path is taken when the shard holds this many: its
        // duplicates mark, or when watched, its room if that is less.
        std::size_t mark = first_mark;
        std::size_t told = 0;  // bytes of room told to the watch
    };

    // The slow path: clears the shard of duplicates at its mark, and grows
    // a watched one that is full, after asking the watch.
    void at_mark(Shard& shard);
    // Sorts the shard, drops its duplicates and sets its next mark.
    void clear_duplicates(Shard& shard);
    void set_mark(Shard& shard) noexcept {
        shard.mark = watch_ == nullptr ? shard.duplicates_mark
                                       : std::min(shard.duplicates_mark, shard.items.capacity());
    }
    // Tells the watch how the shard's room changed.
    void account(Shard& shard) noexcept {
        if (watch_ == nullptr) return;
        const std::size_t bytes = shard.items.capacity() * N;
        watch_->held_changed(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(shard.told));
        shard.told = bytes;
    }

    // Room for `wanted` digests, grown geometrically as push_back grows:
    // source after source, each asking for a little more, would otherwise
    // copy the whole shard every time.
    static void make_room(std::vector<Digest>& items, std::size_t wanted) {
        if (wanted > items.capacity()) items.reserve(std::max(wanted, items.capacity() + items.capacity() / 2));
    }

    std::array<Shard, 256> shards_;
    std::uint64_t added_ = 0;
    ShardWatch* watch_ = nullptr;
};

extern template class DigestShards<16>;
extern template class DigestShards<20>;
extern template class DigestShards<32>;

}  // namespace hashsift_server
