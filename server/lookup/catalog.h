// The known hashes as the sessions see them: lookups in the tables of a
// KnownSet, whether it was built at start-up or read from an index file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/known_set/known_set.h"
#include "server/lookup/lookup_pool.h"
#include "server/util/hash_kind.h"

namespace hashsift_server {

class HashCatalog {
public:
    HashCatalog() = default;
    explicit HashCatalog(KnownSet set) : set_(std::move(set)) {}

    // Writes '1' to answers[i] when words[i] is a hash the catalog holds,
    // '0' otherwise; returns how many were known. The lookups of a group
    // overlap their memory loads, which makes them faster per word than
    // one at a time.
    // With helpers, a group of at least shared_from words is split over
    // their threads.
    static constexpr std::size_t shared_from = 512;
    // How many threads a group of this many words is worth sharing over:
    // one for a small group; for a set that fits the caches, two, which
    // shortens a lone client's wait for a little CPU where more threads
    // would cost more than they save; for a larger set, every thread there
    // is (0).
    static constexpr std::uint64_t cached_set_bytes = std::uint64_t{32} << 20;
    static constexpr unsigned cached_set_threads = 2;
    unsigned sharing_threads(std::size_t words) const noexcept {
        if (words < shared_from) return 1;
        return digest_bytes() < cached_set_bytes ? cached_set_threads : 0;
    }
    // The bytes of the digests held.
    std::uint64_t digest_bytes() const noexcept {
        std::uint64_t bytes = 0;
        for (HashKind kind : all_kinds) bytes += count(kind) * digest_size(kind);
        return bytes;
    }
    std::size_t lookup(const std::string_view* words, std::size_t count, char* answers,
                       LookupPool* helpers = nullptr) const;

    // Counts of distinct hashes.
    std::size_t count(HashKind kind) const noexcept { return set_.count(kind); }
    std::size_t md5_count() const noexcept { return count(HashKind::md5); }
    std::size_t sha1_count() const noexcept { return count(HashKind::sha1); }
    std::size_t sha256_count() const noexcept { return count(HashKind::sha256); }
    std::size_t total() const noexcept { return md5_count() + sha1_count() + sha256_count(); }

    // "MD5", "SHA-1" or "SHA-256" when every hash held is of that kind,
    // otherwise (also when empty) "MIXED".
    std::string_view kind_name() const noexcept;

    const KnownSet& known_set() const noexcept { return set_; }

private:
    // The pipelined lookup of one range, on the calling thread.
    std::size_t lookup_range(const std::string_view* words, std::size_t count,
                             char* answers) const noexcept;

    KnownSet set_;
};

}  // namespace hashsift_server
