// The known hashes as the sessions see them: lookups in the tables of a
// KnownSet, whether it was built at start-up or mapped from an index file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "server/digest_collector.h"
#include "server/hash_index.h"
#include "server/hash_kind.h"
#include "server/hex.h"
#include "server/lookup_pool.h"

namespace hashsift_server {

class HashCatalog {
public:
    HashCatalog() = default;
    explicit HashCatalog(KnownSet set) : set_(std::move(set)) {}

    // Building a small catalog by hand (tests): add hashes written as 32, 40
    // or 64 hex digits, then finish() once. add_hex returns false, adding
    // nothing, for any other word.
    bool add_hex(std::string_view word) {
        return building_.add_hex(word) == DigestCollector::Added::added;
    }
    void finish();

    // True when word is a well-formed hash that the catalog holds.
    bool contains_hex(std::string_view word) const noexcept;

    // Writes '1' to answers[i] when words[i] is a hash the catalog holds,
    // '0' otherwise; returns how many were known. Faster per word than
    // contains_hex, as the lookups of a group overlap their memory loads.
    // Large groups are split over the lookup threads.
    std::size_t lookup(const std::string_view* words, std::size_t count, char* answers) const;

    // How many threads (the caller's included) share a large lookup.
    void use_threads(unsigned threads);

    // Counts of distinct hashes.
    std::size_t count(HashKind kind) const noexcept { return set_.count(kind); }
    std::size_t md5_count() const noexcept { return count(HashKind::md5); }
    std::size_t sha1_count() const noexcept { return count(HashKind::sha1); }
    std::size_t sha256_count() const noexcept { return count(HashKind::sha256); }
    std::size_t total() const noexcept { return md5_count() + sha1_count() + sha256_count(); }

    // Hashes passed to add_hex and accepted, duplicates included.
    std::uint64_t added() const noexcept { return added_ + building_.added(); }

    // "MD5", "SHA-1" or "SHA-256" when every hash held is of that kind,
    // otherwise (also when empty) "MIXED".
    std::string_view kind_name() const noexcept;

    const KnownSet& known_set() const noexcept { return set_; }

private:
    // The pipelined lookup of one range, on the calling thread.
    std::size_t lookup_range(const std::string_view* words, std::size_t count,
                             char* answers) const noexcept;

    KnownSet set_;
    DigestCollector building_;
    std::uint64_t added_ = 0;
    std::unique_ptr<LookupPool> pool_;
};

}  // namespace hashsift_server
