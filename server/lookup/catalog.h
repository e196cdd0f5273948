// The known hashes as the sessions see them: lookups in the tables of a
// KnownSet, whether it was built at start-up or read from an index file,
// or in a set served from its index file (--from-disk, disk_set.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "server/known_set/disk_set.h"
#include "server/known_set/known_set.h"
#include "server/lookup/lookup_pool.h"
#include "server/lookup/query_words.h"
#include "server/util/hash_kind.h"

namespace hashsift_server {

class HashCatalog {
public:
    HashCatalog() = default;
    explicit HashCatalog(KnownSet set) : set_(std::move(set)) {}
    explicit HashCatalog(std::unique_ptr<const DiskSet> disk) : disk_(std::move(disk)) {}

    // Writes '1' to answers[i] when words[i] is a hash the catalog holds,
    // '0' otherwise; returns how many were known. The lookups of a group
    // overlap their memory loads, which makes them faster per word than
    // one at a time. Returns `refused` instead when the set is served from
    // disk and a block the lookups needed failed its read or its check
    // (logged): the query is to be refused, none of its answers given.
    static constexpr std::size_t refused = SIZE_MAX;
    // With helpers, a group of at least shared_from words is split over
    // their threads.
    static constexpr std::size_t shared_from = 512;
    // Whether a group of this many words is worth sharing over the -j
    // threads: not a small group, nor one of a set that fits the caches,
    // whose lookups (about 12 ns a hash) take less time than waking the
    // helpers saves; a group of a larger set waits on memory, and one of a
    // set on disk on its reads, which more threads overlap.
    static constexpr std::uint64_t cached_set_bytes = std::uint64_t{32} << 20;
    bool worth_sharing(std::size_t words) const noexcept {
        return words >= shared_from && (disk_ || digest_bytes() >= cached_set_bytes);
    }
    // The bytes of the digests held.
    std::uint64_t digest_bytes() const noexcept {
        std::uint64_t bytes = 0;
        for (HashKind kind : all_kinds) bytes += count(kind) * digest_size(kind);
        return bytes;
    }
    std::size_t lookup(const std::string_view* words, std::size_t count, char* answers,
                       LookupPool* helpers = nullptr) const;
    // The same for `count` words of `digits` digits (32, 40 or 64) that lie
    // one space apart from text on (WordStride): a query's words read where
    // they lie in the request, without views of them.
    std::size_t lookup_at_stride(const char* text, std::size_t digits, std::size_t count, char* answers,
                                 LookupPool* helpers = nullptr) const;

    // Counts of distinct hashes.
    std::size_t count(HashKind kind) const noexcept { return disk_ ? disk_->count(kind) : set_.count(kind); }
    std::size_t md5_count() const noexcept { return count(HashKind::md5); }
    std::size_t sha1_count() const noexcept { return count(HashKind::sha1); }
    std::size_t sha256_count() const noexcept { return count(HashKind::sha256); }
    std::size_t total() const noexcept { return md5_count() + sha1_count() + sha256_count(); }

    // "MD5", "SHA-1" or "SHA-256" when every hash held is of that kind,
    // otherwise (also when empty) "MIXED".
    std::string_view kind_name() const noexcept;

    // The set in memory; empty for a set served from disk.
    const KnownSet& known_set() const noexcept { return set_; }
    // The set served from disk, if it is one.
    const DiskSet* disk_set() const noexcept { return disk_.get(); }

private:
    // lookup and lookup_at_stride, for Words of query_words.h.
    template <typename Words>
    std::size_t lookup_words(Words words, std::size_t count, char* answers, LookupPool* helpers) const;
    // The pipelined lookup of one range of a set in memory, on the calling
    // thread.
    template <typename Words>
    std::size_t lookup_range(Words words, std::size_t count, char* answers) const noexcept;

    KnownSet set_;
    std::unique_ptr<const DiskSet> disk_;
};

}  // namespace hashsift_server
