/*
 * Index files are tested from writing to lookup: digests go through write_index to disk, come back
 * through KnownSet::open, and are queried through a HashCatalog. The fixture builds a new index
 * for each test and keeps its bytes in memory. The damage tests alter a copy of those bytes, write
 * it to a second file and check the reason given for refusing it. The last tests make the writing
 * itself fail or stop, and check what is left in the folder.
 */
#include "server/known_set/hash_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "server/lookup/catalog.h"
#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::TempDir;

// Returns an empty vector when the file can't be opened, the same as for an empty file.
std::vector<char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncation matters because refusal() reuses one path: a short image must not keep the tail of a
// longer one before it. The stream is a temporary, so it is flushed and closed before the function
// returns.
void write_bytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The fixed seed gives the same hashes in every run. bytes_ is the intact image, so tests copy it
// before changing anything.
class HashIndex : public TempDir {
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
        // Alternates the length: i = 0 gives 32 digits, i = 1 gives 64, so 500 of each. These were
        // never added to the index, and serve as the lookups that must miss.
        for (int i = 0; i < 1000; ++i) others_.push_back(testing::random_hex(rng, 32 + 32 * (i % 2)));
        index_ = path("known.idx");
        const auto counts = write_index(digests, "hash list a.md5: 9000 hashes", index_);
        EXPECT_EQ(counts[0] + counts[1] + counts[2], 9000u);
        bytes_ = read_bytes(index_);
    }

    // Gives the IndexError text, or an empty string if the image was accepted. Any other exception
    // type escapes and fails the test.
    std::string refusal(const std::vector<char>& bytes) {
        const std::string damaged = path("damaged.idx");
        write_bytes(damaged, bytes);
        try {
            KnownSet::open(damaged);
        } catch (const IndexError& error) {
            return error.what();
        }
        return "";
    }

    // Copied out with memcpy because a char buffer promises no alignment for the struct.
    IndexHeader header() const {
        IndexHeader h;
        std::memcpy(&h, bytes_.data(), sizeof h);
        return h;
    }

    // Filled by kind: 0 to 2999 are MD5, then 3000 SHA-1, then 3000 SHA-256. Tests rely on front()
    // being an MD5 and back() a SHA-256.
    std::vector<std::string> hashes_, others_;
    std::string index_;
    std::vector<char> bytes_;
};

TEST_F(HashIndex, RoundTrip) {
    const HashCatalog catalog(KnownSet::open(index_));
    EXPECT_EQ(catalog.md5_count(), 3000u);
    EXPECT_EQ(catalog.sha1_count(), 3000u);
    EXPECT_EQ(catalog.sha256_count(), 3000u);
    // ASSERT stops at the first wrong answer instead of printing thousands.
    for (const auto& hex : hashes_) ASSERT_TRUE(catalog.contains_hex(hex)) << hex;
    for (const auto& hex : others_) ASSERT_FALSE(catalog.contains_hex(hex)) << hex;
    EXPECT_EQ(catalog.known_set().summary(), "hash list a.md5: 9000 hashes");
    // No temporary file is left beside it.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(HashIndex, AnEmptySetRoundTrips) {
    DigestCollector none;
    write_index(none, "", path("empty.idx"));
    const HashCatalog catalog(KnownSet::open(path("empty.idx")));
    EXPECT_EQ(catalog.total(), 0u);
    EXPECT_FALSE(catalog.contains_hex(hashes_.front()));
}

TEST_F(HashIndex, KeepOnlyHidesOtherKinds) {
    KnownSet set = KnownSet::open(index_);
    KindSet md5;
    md5.add(HashKind::md5);
    set.keep_only(md5);
    // The set is moved into the catalog, so set must not be used after this.
    const HashCatalog catalog(std::move(set));
    EXPECT_EQ(catalog.total(), 3000u);
    EXPECT_TRUE(catalog.contains_hex(hashes_.front()));
    EXPECT_FALSE(catalog.contains_hex(hashes_.back()));
}

TEST_F(HashIndex, TruncatedAtEverySectionBoundaryIsRefused) {
    const IndexHeader h = header();
    // The offsets come from the header of the real index, so the cuts follow the layout if sizes
    // change.
    std::vector<std::uint64_t> cuts = {0, 4, 8, sizeof(IndexHeader), IndexHeader::header_size - 1,
                                       IndexHeader::header_size, h.summary_offset, h.file_size - 1};
    for (const auto& table : h.tables) {
        cuts.push_back(table.items_offset);
        cuts.push_back(table.items_offset + 1);
        cuts.push_back(table.index_offset);
    }
    for (std::uint64_t cut : cuts) {
        std::vector<char> bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::string why = refusal(bytes);
        EXPECT_FALSE(why.empty()) << "cut at " << cut;
        // Below header_size the file lacks a whole header, so another reason may be given; from
        // there on it must be called truncated.
        if (cut >= IndexHeader::header_size) {
            EXPECT_NE(why.find("truncated"), std::string::npos) << why;
        }
    }
}

TEST_F(HashIndex, AFlippedByteAnywhereIsRefused) {
    const IndexHeader h = header();
    std::vector<std::uint64_t> places = {offsetof(IndexHeader, file_size), offsetof(IndexHeader, checksum),
                                         offsetof(IndexHeader, tables) + 3, offsetof(IndexHeader, summary_size),
                                         IndexHeader::header_size - 1,  // header padding
                                         h.summary_offset, h.file_size - 1};
    for (const auto& table : h.tables) {
        places.push_back(table.items_offset);
        places.push_back(table.items_offset - 1);  // padding before the digests
        places.push_back(table.index_offset + 5);
    }
    for (std::uint64_t at : places) {
        std::vector<char> bytes = bytes_;
        // XOR with a nonzero mask changes the byte whatever its value, so no case can leave the
        // image intact by chance.
        bytes[at] ^= 0x20;
        EXPECT_FALSE(refusal(bytes).empty()) << "flipped at " << at;
    }
}

// The stored checksum is not recomputed after the patch, so the specific reason must be reported
// ahead of any checksum complaint.
TEST_F(HashIndex, WrongMagicVersionOrByteOrderIsRefusedByName) {
    struct Case {
        std::size_t offset;
        std::uint32_t value;
        const char* reason;
    };
    const Case cases[] = {
        {0, 0x44495348, "not a hashsift index"},
        {offsetof(IndexHeader, version), 2, "format version 2, this server reads version 1"},
        {offsetof(IndexHeader, byte_order), 0x04030201, "other byte order"},
    };
    for (const auto& c : cases) {
        std::vector<char> bytes = bytes_;
        std::memcpy(bytes.data() + c.offset, &c.value, sizeof c.value);
        const std::string why = refusal(bytes);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    std::vector<char> longer = bytes_;
    // The header and all the original bytes stay intact; only the length is wrong, by one byte.
    longer.push_back(0);
    EXPECT_NE(refusal(longer).find("longer than written"), std::string::npos);
}

TEST_F(HashIndex, AnIndexIsNeverWrittenHalfUnderItsName) {
    // A folder where the file should go: the write fails and leaves nothing.
    const std::string folder = path("taken");
    std::filesystem::create_directory(folder);
    DigestCollector digests;
    digests.add_hex(hashes_.front());
    EXPECT_THROW(write_index(digests, "", folder), IndexError);
    std::size_t entries = 0;
    // Folders are not counted, so "taken" itself does not add to the total.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) entries += !entry.is_directory();
    EXPECT_EQ(entries, 1u);  // known.idx alone
    EXPECT_THROW(write_index(digests, "", path("no/such/folder/x.idx")), IndexError);
}

// Abandoned (a stop signal) before the index is in place: no temporary file
// is left and none becomes the index; once it is in place, it stays.
TEST_F(HashIndex, AbandonedWritingLeavesWhatWasThere) {
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
        // Directory iteration has no set order, so the names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    DigestCollector digests;
    digests.add_hex(hashes_.front());
    IndexWriting stopped;
    // abandon() answers true while the index is not yet in place, and the write_index given the
    // same object then throws. After a finished write it answers false.
    EXPECT_TRUE(stopped.abandon());
    EXPECT_THROW(write_index(digests, "", index_, 1, &stopped), IndexError);
    EXPECT_EQ(files(), std::vector<std::string>{"known.idx"});
    // The target was the existing index of 9000 hashes, so a replacement holding one digest would
    // show here.
    EXPECT_EQ(read_bytes(index_), bytes_);

    IndexWriting done;
    const std::string other = path("other.idx");
    DigestCollector more;
    more.add_hex(hashes_.back());
    const auto counts = write_index(more, "", other, 1, &done);
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 1u);
    EXPECT_FALSE(done.abandon());
    EXPECT_EQ(files(), (std::vector<std::string>{"known.idx", "other.idx"}));
    EXPECT_EQ(KnownSet::open(other).count(kind_of_hex_length(hashes_.back().size()).value()), 1u);
}

}  // namespace
}  // namespace hashsift_server
