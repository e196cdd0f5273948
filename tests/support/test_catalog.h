// A catalog built by hand, for the server's tests and fuzz targets.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/known_set/digest_collector.h"
#include "server/known_set/known_set.h"
#include "server/lookup/catalog.h"

namespace hashsift_server::testing {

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
