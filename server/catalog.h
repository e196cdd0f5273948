// The known hashes, held as binary digests in one set per digest size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "server/digest_set.h"
#include "server/lookup_pool.h"
#include "server/hex.h"

namespace hashsift_server {

class HashCatalog {
public:
    // Adds a hash written as 32, 40 or 64 hex digits (MD5, SHA-1, SHA-256).
    // Returns false, adding nothing, for any other word.
    bool add_hex(std::string_view word);

    // Freezes the catalog for lookups; call once, after the last add_hex.
    void finish();

    // True when word is a well-formed hash that the catalog holds.
    bool contains_hex(std::string_view word) const noexcept {
        switch (word.size()) {
        case 32: return contains(md5_, word);
        case 40: return contains(sha1_, word);
        case 64: return contains(sha256_, word);
        default: return false;
        }
    }

    // Writes '1' to answers[i] when words[i] is a hash the catalog holds,
    // '0' otherwise; returns how many were known. Faster per word than
    // contains_hex, as the lookups of a group overlap their memory loads.
    // Large groups are split over the lookup threads.
    std::size_t lookup(const std::string_view* words, std::size_t count, char* answers) const;

    // How many threads (the caller's included) share a large lookup.
    void use_threads(unsigned threads);

    // Counts of distinct hashes (after finish()).
    std::size_t md5_count() const noexcept { return md5_.size(); }
    std::size_t sha1_count() const noexcept { return sha1_.size(); }
    std::size_t sha256_count() const noexcept { return sha256_.size(); }
    std::size_t total() const noexcept { return md5_count() + sha1_count() + sha256_count(); }

    // Hashes passed to add_hex and accepted, duplicates included.
    std::uint64_t added() const noexcept { return added_; }

    // "MD5", "SHA-1" or "SHA-256" when every hash held is of that kind,
    // otherwise (also when empty) "MIXED".
    std::string_view kind_name() const noexcept;

private:
    // Calls f with the set that holds digests of the given size.
    template <typename F>
    void with_set(std::size_t digest_size, F&& f) const {
        switch (digest_size) {
        case 16: f(md5_); break;
        case 20: f(sha1_); break;
        default: f(sha256_); break;
        }
    }

    template <std::size_t N>
    static bool contains(const DigestSet<N>& set, std::string_view word) noexcept {
        typename DigestSet<N>::Digest digest;
        return decode_hex<N>(word.data(), digest.data()) && set.contains(digest.data());
    }

    // The pipelined lookup of one range, on the calling thread.
    std::size_t lookup_range(const std::string_view* words, std::size_t count,
                             char* answers) const noexcept;

    DigestSet<16> md5_;
    DigestSet<20> sha1_;
    DigestSet<32> sha256_;
    std::uint64_t added_ = 0;
    std::unique_ptr<LookupPool> pool_;
};

}  // namespace hashsift_server
