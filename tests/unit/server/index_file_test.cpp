#include "server/known_set/index_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "index_sums.h"
#include "known_set_access.h"
#include "server/known_set/checksum.h"
#include "server/lookup/catalog.h"
#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// What the writer would have put in the checksum fields of these bytes.
void fix_checksum(std::vector<char>& image) {
    testing::reseal(reinterpret_cast<std::uint8_t*>(image.data()), image.size());
}

class IndexFile : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        std::mt19937_64 rng(7);
        DigestCollector digests;
        for (std::size_t digits : {32u, 40u, 64u}) {
            for (int i = 0; i < 3000; ++i) {
                hashes_.push_back(testing::random_hex(rng, digits));
                digests.add_hex(hashes_.back());
            }
        }
        for (int i = 0; i < 1000; ++i) others_.push_back(testing::random_hex(rng, 32 + 32 * (i % 2)));
        index_ = path("known.idx");
        const auto counts = write_index(digests, "hash list a.md5: 9000 hashes", index_);
        EXPECT_EQ(counts[0] + counts[1] + counts[2], 9000u);
        bytes_ = read_bytes(index_);
    }

    std::string refusal(const std::vector<char>& bytes) {
        const std::string damaged = path("damaged.idx");
        write_bytes(damaged, bytes);
        try {
            read_index(damaged);
        } catch (const IndexError& error) {
            return error.what();
        }
        return "";
    }

    IndexHeader header() const {
        IndexHeader h;
        std::memcpy(&h, bytes_.data(), sizeof h);
        return h;
    }

    std::vector<std::string> hashes_, others_;
    std::string index_;
    std::vector<char> bytes_;
};

TEST_F(IndexFile, RoundTrip) {
    const HashCatalog catalog(read_index(index_));
    EXPECT_EQ(catalog.md5_count(), 3000u);
    EXPECT_EQ(catalog.sha1_count(), 3000u);
    EXPECT_EQ(catalog.sha256_count(), 3000u);
    for (const auto& hex : hashes_) ASSERT_TRUE(testing::contains_hex(catalog, hex)) << hex;
    for (const auto& hex : others_) ASSERT_FALSE(testing::contains_hex(catalog, hex)) << hex;
    EXPECT_EQ(catalog.known_set().summary(), "hash list a.md5: 9000 hashes");
    // No temporary file is left beside it.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(IndexFile, AnEmptySetRoundTrips) {
    DigestCollector none;
    write_index(none, "", path("empty.idx"));
    const HashCatalog catalog(read_index(path("empty.idx")));
    EXPECT_EQ(catalog.total(), 0u);
    EXPECT_FALSE(testing::contains_hex(catalog, hashes_.front()));
}

TEST_F(IndexFile, KeepOnlyHidesOtherKinds) {
    KnownSet set = read_index(index_);
    KindSet md5;
    md5.add(HashKind::md5);
    set.keep_only(md5);
    const HashCatalog catalog(std::move(set));
    EXPECT_EQ(catalog.total(), 3000u);
    EXPECT_TRUE(testing::contains_hex(catalog, hashes_.front()));
    EXPECT_FALSE(testing::contains_hex(catalog, hashes_.back()));
}

TEST_F(IndexFile, TruncatedAtEverySectionBoundaryIsRefused) {
    const IndexHeader h = header();
    std::vector<std::uint64_t> cuts = {0, 4, 8, sizeof(IndexHeader), IndexHeader::header_size - 1,
                                       IndexHeader::header_size, h.summary_offset, h.file_size - 1};
    for (const auto& table : h.tables) {
        cuts.push_back(table.buckets_offset);
        cuts.push_back(table.buckets_offset + 1);
        cuts.push_back(table.spill_offset);
    }
    for (std::uint64_t cut : cuts) {
        std::vector<char> bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::string why = refusal(bytes);
        EXPECT_FALSE(why.empty()) << "cut at " << cut;
        if (cut >= IndexHeader::header_size) {
            EXPECT_NE(why.find("truncated"), std::string::npos) << why;
        }
    }
}

TEST_F(IndexFile, AFlippedByteAnywhereIsRefused) {
    const IndexHeader h = header();
    std::vector<std::uint64_t> places = {offsetof(IndexHeader, file_size), offsetof(IndexHeader, header_checksum),
                                         offsetof(IndexHeader, identity), offsetof(IndexHeader, sums_checksum),
                                         offsetof(IndexHeader, sums_offset), offsetof(IndexHeader, block_size) + 1,
                                         offsetof(IndexHeader, tables) + 3, offsetof(IndexHeader, summary_size),
                                         IndexHeader::header_size - 1,  // header padding
                                         h.summary_offset, h.sums_offset - 1, h.sums_offset, h.file_size - 1};
    for (const auto& table : h.tables) {
        places.push_back(table.buckets_offset);
        places.push_back(table.buckets_offset - 1);  // padding before the buckets
        places.push_back(table.buckets_offset + 63);  // the end of the first bucket
    }
    for (std::uint64_t at : places) {
        std::vector<char> bytes = bytes_;
        bytes[at] ^= 0x20;
        EXPECT_FALSE(refusal(bytes).empty()) << "flipped at " << at;
    }
}

TEST_F(IndexFile, WrongMagicVersionOrByteOrderIsRefusedByName) {
    struct Case {
        std::size_t offset;
        std::uint32_t value;
        const char* reason;
    };
    const Case cases[] = {
        {0, 0x44495348, "not a hashsift index"},
        // An index of the format before: rebuilt, not read.
        {offsetof(IndexHeader, version), 1, "format version 1, this server reads version 3; rebuild it from its sources with -o"},
        {offsetof(IndexHeader, version), 2, "format version 2, this server reads version 3; rebuild it from its sources with -o"},
        {offsetof(IndexHeader, version), 4, "format version 4, this server reads version 3"},
        {offsetof(IndexHeader, byte_order), 0x04030201, "other byte order"},
    };
    for (const auto& c : cases) {
        std::vector<char> bytes = bytes_;
        std::memcpy(bytes.data() + c.offset, &c.value, sizeof c.value);
        const std::string why = refusal(bytes);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    std::vector<char> longer = bytes_;
    longer.push_back(0);
    EXPECT_NE(refusal(longer).find("longer than written"), std::string::npos);
}

// A set may hold at most 2^32 - 1 hashes of a kind: a header that claims
// more is refused before anything else is read.
TEST_F(IndexFile, MoreThanTheLimitOfAKindIsRefused) {
    for (HashKind kind : all_kinds) {
        std::vector<char> bytes = bytes_;
        const std::uint64_t count = IndexHeader::max_count + 1;
        std::memcpy(bytes.data() + offsetof(IndexHeader, tables) + kind_number(kind) * sizeof(IndexHeader::Table),
                    &count, sizeof count);
        fix_checksum(bytes);
        const std::string why = refusal(bytes);
        EXPECT_NE(why.find("4294967296 " + std::string(kind_label(kind)) +
                           " hashes, more than the 4294967295 a set may hold"),
                  std::string::npos)
            << why;
    }
}

// Damage that a checksum fixed up afterwards hides is found by the layout
// checks, each with what it found.
TEST_F(IndexFile, LayoutChecksFindWhatTheChecksumDoesNot) {
    const IndexHeader h = header();
    const std::uint64_t md5_buckets = h.tables[0].buckets_offset;
    struct Case {
        const char* what;
        std::function<void(std::vector<char>&)> damage;
        const char* reason;
    };
    auto header_of_first_bucket = [&](std::vector<char>& bytes, std::uint32_t word) {
        std::memcpy(bytes.data() + md5_buckets, &word, sizeof word);
    };
    const Case cases[] = {
        {"count", [&](std::vector<char>& b) {
             const std::uint64_t more = h.tables[0].count + 1;
             std::memcpy(b.data() + offsetof(IndexHeader, tables), &more, sizeof more);
         }, "holds 3000 hashes where the header says 3001"},
        {"bucket count", [&](std::vector<char>& b) {
             const std::uint64_t buckets = h.tables[0].count + 1;
             std::memcpy(b.data() + offsetof(IndexHeader, tables) + 8, &buckets, sizeof buckets);
         }, "inconsistent layout of the MD5 table"},
        {"guests past the end", [&](std::vector<char>& b) {
             BucketHeader bh = BucketHeader::read(reinterpret_cast<const std::uint8_t*>(b.data() + md5_buckets));
             bh.target = -1;
             bh.threshold = 255;
             std::uint32_t word;
             bh.write(reinterpret_cast<std::uint8_t*>(&word));
             header_of_first_bucket(b, word);
         }, "bucket 0: guests outside the table"},
        {"more own than room", [&](std::vector<char>& b) {
             BucketHeader bh = BucketHeader::read(reinterpret_cast<const std::uint8_t*>(b.data() + md5_buckets));
             bh.own = 7;
             std::uint32_t word;
             bh.write(reinterpret_cast<std::uint8_t*>(&word));
             header_of_first_bucket(b, word);
         }, "bucket 0 holds more than it has room for"},
        {"own digests swapped", [&](std::vector<char>& b) {
             // The first bucket that holds two: its first two entries swapped.
             const BucketShape shape = BucketShape::of(16, h.tables[0].buckets);
             for (std::uint64_t at = md5_buckets;; at += 64) {
                 if (BucketHeader::read(reinterpret_cast<const std::uint8_t*>(b.data() + at)).own < 2) continue;
                 char* first = b.data() + at + BucketShape::header_size;
                 std::swap_ranges(first, first + shape.entry_size, first + shape.entry_size);
                 break;
             }
         }, "own digests out of order"},
        {"summary past the end", [&](std::vector<char>& b) {
             // One byte into the checksum table.
             const std::uint64_t size = h.sums_offset - h.summary_offset + 1;
             std::memcpy(b.data() + offsetof(IndexHeader, summary_size), &size, sizeof size);
         }, "inconsistent layout of the summary"},
    };
    for (const auto& c : cases) {
        std::vector<char> bytes = bytes_;
        c.damage(bytes);
        fix_checksum(bytes);
        const std::string why = refusal(bytes);
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}

// The set served is the server's own copy: whatever happens to the file
// once it was read never reaches the answers.
TEST_F(IndexFile, TheFileCanChangeOnceItWasRead) {
    const HashCatalog catalog(read_index(index_));
    DigestCollector other;
    other.add_hex(others_.front());
    write_index(other, "", path("other.idx"));
    const std::vector<char> other_bytes = read_bytes(path("other.idx"));
    // Overwritten in place, cut short, removed.
    write_bytes(index_, other_bytes);
    ASSERT_EQ(::truncate(index_.c_str(), 100), 0);
    std::filesystem::remove(index_);
    for (const auto& hex : hashes_) ASSERT_TRUE(testing::contains_hex(catalog, hex)) << hex;
    for (const auto& hex : others_) ASSERT_FALSE(testing::contains_hex(catalog, hex)) << hex;
}

// A file that changes while it is read is refused, whatever the change.
TEST_F(IndexFile, AFileChangedWhileItWasReadIsRefused) {
    const std::vector<std::function<void()>> changes = {
        [&] { ASSERT_EQ(::truncate(index_.c_str(), static_cast<off_t>(bytes_.size() - 64)), 0); },
        [&] { std::ofstream(index_, std::ios::binary | std::ios::app) << "x"; },
        // The same bytes written over it: its times change.
        [&] { write_bytes(index_, bytes_); },
        [&] { ASSERT_EQ(::chmod(index_.c_str(), 0600), 0); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        write_bytes(index_, bytes_);
        ::usleep(20000);  // a later time stamp than the write's, on any file system clock
        std::string why;
        try {
            read_index(index_, 2, changes[i]);
        } catch (const IndexError& error) {
            why = error.what();
        }
        EXPECT_NE(why.find("changed while it was read"), std::string::npos) << i << ": " << why;
    }
    write_bytes(index_, bytes_);
    EXPECT_NO_THROW(read_index(index_, 2, [] {}));
}

// The memory an index takes is asked for before any is taken, with its
// size, once its header says it is an index of this version and size; a
// claim refused is the load's refusal; KnownSet::build asks too, once the
// set is sorted, with the bytes it will take (a set's image without spill
// is what the file holds, but for what the spill adds).
TEST_F(IndexFile, MemoryIsClaimedBeforeItIsTakenOnceTheHeaderIsTrusted) {
    std::vector<std::uint64_t> claimed;
    const MemoryClaimCheck refuse = [&](std::uint64_t bytes, std::uint64_t mapped) {
        claimed.push_back(bytes);
        EXPECT_GE(mapped, bytes);
        throw IndexError("not enough memory: test");
    };
    try {
        read_index(index_, 1, [] { ADD_FAILURE() << "read though refused"; }, refuse);
        ADD_FAILURE() << "not refused";
    } catch (const IndexError& error) {
        EXPECT_STREQ(error.what(), "not enough memory: test");
    }
    EXPECT_EQ(claimed, std::vector<std::uint64_t>{bytes_.size()});

    // A version-2 index, or one cut short, is refused as such: nothing is claimed.
    std::vector<char> old = bytes_;
    const std::uint32_t version = 2;
    std::memcpy(old.data() + offsetof(IndexHeader, version), &version, sizeof version);
    std::vector<char> cut(bytes_.begin(), bytes_.end() - 1);
    for (const auto& bytes : {old, cut}) {
        write_bytes(path("other.idx"), bytes);
        claimed.clear();
        EXPECT_THROW(read_index(path("other.idx"), 1, {}, refuse), IndexError);
        EXPECT_TRUE(claimed.empty());
    }

    const MemoryClaimCheck allow = [&](std::uint64_t bytes, std::uint64_t) { claimed.push_back(bytes); };
    claimed.clear();
    EXPECT_EQ(read_index(index_, 1, {}, allow).count(HashKind::md5), 3000u);
    DigestCollector digests;
    for (const auto& hex : hashes_) digests.add_hex(hex);
    const KnownSet built = KnownSet::build(digests, "hash list a.md5: 9000 hashes", 1, allow);
    ASSERT_EQ(claimed.size(), 2u);
    // Random hashes spill nothing: the claim is the image to the byte.
    ASSERT_EQ(header().tables[0].spill_count + header().tables[1].spill_count + header().tables[2].spill_count, 0u);
    EXPECT_EQ(claimed[1], built.held_bytes());
    EXPECT_EQ(claimed[1], bytes_.size());
}

// An index among other sources gives its digests back, every one.
TEST_F(IndexFile, AnIndexGivesBackWhatItHolds) {
    const KnownSet set = read_index(index_);
    DigestCollector digests;
    EXPECT_EQ(set.add_to(digests), 9000u);
    const HashCatalog copy(KnownSet::build(digests, ""));
    EXPECT_EQ(copy.total(), 9000u);
    for (const auto& hex : hashes_) ASSERT_TRUE(testing::contains_hex(copy, hex)) << hex;
    KindSet md5;
    md5.add(HashKind::md5);
    DigestCollector some(md5);
    EXPECT_EQ(set.add_to(some), 3000u);
    EXPECT_EQ(some.added(), 3000u);
}

// A set built in memory lies in the very image its index file holds (but
// for the checksums, summed only for a file: the three fields and the
// table are zeros), and one read from the file holds the file's bytes; a
// view owns no image.
TEST_F(IndexFile, ABuiltSetLiesInTheImageItsIndexFileHolds) {
    DigestCollector digests;
    for (const auto& hex : hashes_) digests.add_hex(hex);
    const KnownSet built = KnownSet::build(digests, "hash list a.md5: 9000 hashes", 3);
    const auto image = testing::KnownSetAccess::image(built);
    ASSERT_EQ(image.size(), bytes_.size());
    std::vector<char> expected = bytes_;
    for (const std::size_t field : {offsetof(IndexHeader, identity), offsetof(IndexHeader, header_checksum),
                                    offsetof(IndexHeader, sums_checksum)}) {
        std::memset(expected.data() + field, 0, sizeof(std::uint64_t));
    }
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(header().sums_offset), expected.end(), 0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), expected.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));

    const KnownSet read = read_index(index_, 2);
    const auto read_image = testing::KnownSetAccess::image(read);
    ASSERT_EQ(read_image.size(), bytes_.size());
    EXPECT_EQ(std::memcmp(read_image.data(), bytes_.data(), bytes_.size()), 0);

    const KnownSet view = KnownSet::view(read_image.data(), read_image.size(), true);
    EXPECT_TRUE(testing::KnownSetAccess::image(view).empty());
    EXPECT_EQ(view.count(HashKind::sha1), 3000u);
}

TEST_F(IndexFile, AnIndexIsNeverWrittenHalfUnderItsName) {
    // A folder where the file should go: the write fails and leaves nothing.
    const std::string folder = path("taken");
    std::filesystem::create_directory(folder);
    DigestCollector digests;
    digests.add_hex(hashes_.front());
    EXPECT_THROW(write_index(digests, "", folder), IndexError);
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) entries += !entry.is_directory();
    EXPECT_EQ(entries, 1u);  // known.idx alone
    EXPECT_THROW(write_index(digests, "", path("no/such/folder/x.idx")), IndexError);
}

// Abandoned (a stop signal) before the index is in place: no temporary file
// is left and none becomes the index; once it is in place, it stays.
TEST_F(IndexFile, AbandonedWritingLeavesWhatWasThere) {
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    DigestCollector digests;
    digests.add_hex(hashes_.front());
    IndexWriting stopped;
    EXPECT_TRUE(stopped.abandon());
    EXPECT_THROW(write_index(digests, "", index_, 1, &stopped), IndexError);
    EXPECT_EQ(files(), std::vector<std::string>{"known.idx"});
    EXPECT_EQ(read_bytes(index_), bytes_);

    IndexWriting done;
    const std::string other = path("other.idx");
    DigestCollector more;
    more.add_hex(hashes_.back());
    const auto counts = write_index(more, "", other, 1, &done);
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 1u);
    EXPECT_FALSE(done.abandon());
    EXPECT_EQ(files(), (std::vector<std::string>{"known.idx", "other.idx"}));
    EXPECT_EQ(read_index(other).count(kind_of_hex_length(hashes_.back().size()).value()), 1u);
}

}  // namespace
}  // namespace hashsift_server

namespace hashsift_server {
namespace {

// The checksums are XXH3's 64-bit values: pinned here against the values
// the xxhsum tool gives for the same bytes (xxhsum -H3), and seeded.
TEST(IndexChecksum, IsXxh3) {
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    EXPECT_EQ(checksum64(bytes.data(), bytes.size()), 0x6c4f14bd97bd9e82ull);
    EXPECT_EQ(checksum64(nullptr, 0), 0x2d06800538d394c2ull);
    EXPECT_EQ(checksum64(bytes.data(), bytes.size(), 27), 0x4aa0ba6482c4aecdull);
    // Each block's seed differs from every other's, and with the identity.
    EXPECT_NE(block_seed(1, 0), block_seed(1, 1));
    EXPECT_NE(block_seed(1, 0), block_seed(2, 0));
}

class IndexBytes : public testing::TempDir {
protected:
    // An index of 3000 MD5 and 1000 SHA-1 digests of a fixed seed, built
    // with the digests in this order and on this many threads.
    std::vector<char> build(std::uint64_t seed, bool reversed = false, unsigned threads = 1) {
        std::mt19937_64 rng(seed);
        std::vector<std::string> hashes;
        for (int i = 0; i < 4000; ++i) hashes.push_back(testing::random_hex(rng, i < 3000 ? 32 : 40));
        if (reversed) std::reverse(hashes.begin(), hashes.end());
        DigestCollector digests;
        for (const auto& hex : hashes) digests.add_hex(hex);
        const std::string file = path("built-" + std::to_string(built_++) + ".idx");
        write_index(digests, "hash list fixed.md5: 4000 hashes", file, threads);
        return testing::read_bytes(file);
    }
    std::string refusal(const std::vector<char>& bytes) {
        const std::string file = path("changed.idx");
        write_bytes(file, bytes);
        try {
            read_index(file);
        } catch (const IndexError& error) {
            return error.what();
        }
        return "";
    }
    static IndexHeader header_of(const std::vector<char>& bytes) {
        IndexHeader header;
        std::memcpy(&header, bytes.data(), sizeof header);
        return header;
    }
    int built_ = 0;
};

// The bytes of an index follow from its hashes and summary alone: pinned,
// and the same whatever order the hashes came in and however many threads
// built it.
TEST_F(IndexBytes, FollowFromTheContentAlone) {
    const std::vector<char> bytes = build(29);
    const IndexHeader header = header_of(bytes);
    EXPECT_EQ(header.version, 3u);
    EXPECT_EQ(header.block_size, 4096u);
    EXPECT_EQ(header.file_size, bytes.size());
    EXPECT_EQ(header.identity, 0x3c43e4ea81877bf9ull);
    EXPECT_EQ(checksum64(bytes.data(), bytes.size()), 0xe959ff47227184c3ull);
    EXPECT_EQ(build(29, true, 3), bytes);
    EXPECT_NE(header_of(build(30)).identity, header.identity);
}

// Each block is checked against its own entry, seeded with the index's
// identity and the block's number: a block of another index of the same
// layout fails, even with that index's entry beside it, and so do two
// blocks of one index swapped with their entries.
TEST_F(IndexBytes, ABlockOfAnotherIndexOrPlaceFails) {
    const std::vector<char> mine = build(29), other = build(31);
    const IndexHeader header = header_of(mine);
    ASSERT_EQ(header_of(other).sums_offset, header.sums_offset);  // the same layout
    ASSERT_GE(header.block_count(), 3u);
    const auto block = [&](std::vector<char>& bytes, std::uint64_t b) {
        return bytes.begin() + static_cast<std::ptrdiff_t>(IndexHeader::header_size + b * header.block_size);
    };
    const auto entry = [&](std::vector<char>& bytes, std::uint64_t b) {
        return bytes.begin() + static_cast<std::ptrdiff_t>(header.sums_offset + b * sizeof(std::uint64_t));
    };
    EXPECT_EQ(refusal(mine), "");

    std::vector<char> borrowed = mine, theirs = other;
    std::copy(block(theirs, 1), block(theirs, 2), block(borrowed, 1));
    EXPECT_NE(refusal(borrowed).find("checksum mismatch"), std::string::npos);
    std::copy(entry(theirs, 1), entry(theirs, 2), entry(borrowed, 1));
    // The table's own checksum is put right too: the block's seed still fails it.
    IndexHeader fixed = header;
    fixed.sums_checksum = checksum64(&*entry(borrowed, 0), header.block_count() * 8, header.identity);
    fixed.header_checksum = header_block_checksum(reinterpret_cast<const std::uint8_t*>(borrowed.data()), fixed);
    std::memcpy(borrowed.data(), &fixed, sizeof fixed);
    EXPECT_NE(refusal(borrowed).find("checksum mismatch"), std::string::npos);

    std::vector<char> swapped = mine;
    std::swap_ranges(block(swapped, 1), block(swapped, 2), block(swapped, 2));
    std::swap_ranges(entry(swapped, 1), entry(swapped, 2), entry(swapped, 2));
    EXPECT_NE(refusal(swapped).find("checksum mismatch"), std::string::npos);
}

}  // namespace
}  // namespace hashsift_server
