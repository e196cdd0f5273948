// A catalog built by hand, and single lookups to check a catalog's by, for
// the server's tests and fuzz targets.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/known_set/digest_collector.h"
#include "server/known_set/digest_table.h"
#include "server/known_set/known_set.h"
#include "server/lookup/catalog.h"
#include "server/util/hex.h"

namespace hashsift_server::testing {

// True when word is a well-formed hash that the catalog holds: one lookup
// on its own, through the table's steps one after the other, the reference
// for the interleaved lookups of HashCatalog::lookup.
inline bool contains_hex(const HashCatalog& catalog, std::string_view word) {
    std::uint8_t digest[32];
    const KnownSet& set = catalog.known_set();
    switch (decode_hash_word(word, digest)) {
    case 16: return TableLookup<16>::contains(set.table(HashKind::md5), digest);
    case 20: return TableLookup<20>::contains(set.table(HashKind::sha1), digest);
    case 32: return TableLookup<32>::contains(set.table(HashKind::sha256), digest);
    default: return false;
    }
}

// Add hashes written as 32, 40 or 64 hex digits, then finish() once; the
// catalog then answers lookups as one loaded from a source would. add_hex
// returns false, adding nothing, for any other word.
class TestCatalog : public HashCatalog {
public:
    bool add_hex(std::string_view word) {
        return building_.add_hex(word) == DigestCollector::Added::added;
    }
    void finish() {
        added_ += building_.added();
        static_cast<HashCatalog&>(*this) = HashCatalog(KnownSet::build(building_, "built by hand"));
        building_ = DigestCollector();
    }
    // Hashes passed to add_hex and accepted, duplicates included.
    std::uint64_t added() const noexcept { return added_ + building_.added(); }

private:
    DigestCollector building_;
    std::uint64_t added_ = 0;
};

}  // namespace hashsift_server::testing
