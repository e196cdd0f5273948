#include "server/known_set/disk_set.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index_sums.h"
#include "server/known_set/index_file.h"
#include "server/lookup/catalog.h"
#include "server/lookup/lookup_pool.h"
#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Writes over the file in place, as cp does: the same inode, new bytes.
void write_in_place(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Drops the file's pages from the page cache, so that the next reads go to
// the disk (through io_uring where it is allowed).
void drop_from_page_cache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

class DiskSetTest : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        std::mt19937_64 rng(11);
        DigestCollector digests;
        for (std::size_t digits : {32u, 40u, 64u}) {
            for (int i = 0; i < 20000; ++i) {
                hashes_.push_back(testing::random_hex(rng, digits));
                digests.add_hex(hashes_.back());
            }
        }
        // A crowded spot: MD5 digests that share their leading 40 bits go
        // past their buckets' neighbours into the spill.
        for (int i = 0; i < 40; ++i) {
            hashes_.push_back("0000000000" + testing::random_hex(rng, 22));
            digests.add_hex(hashes_.back());
        }
        for (int i = 0; i < 3000; ++i) others_.push_back(testing::random_hex(rng, i % 3 == 0 ? 32 : i % 3 == 1 ? 40 : 64));
        for (int i = 0; i < 40; ++i) others_.push_back("0000000000" + testing::random_hex(rng, 22));
        others_.push_back("not a hash");
        others_.push_back(std::string(32, 'g'));
        index_ = path("known.idx");
        write_index(digests, "hash list a.md5: 60040 hashes", index_);
        bytes_ = read_bytes(index_);
        std::memcpy(&header_, bytes_.data(), sizeof header_);
        sink_ = std::make_unique<LogSink>([this](std::string_view line) { log_.emplace_back(line); },
                                          [] { return LogSink::Clock::time_point(); });
    }

    HashCatalog open() { return HashCatalog(DiskSet::open(index_, *sink_)); }

    // Looks every word up in one query (over helpers when given); returns
    // the answers, or "refused".
    static std::string answers(const HashCatalog& catalog, const std::vector<std::string>& words,
                               LookupPool* helpers = nullptr) {
        std::vector<std::string_view> views(words.begin(), words.end());
        std::string out(words.size(), '?');
        const std::size_t known = catalog.lookup(views.data(), views.size(), out.data(), helpers);
        if (known == HashCatalog::refused) return "refused";
        EXPECT_EQ(known, static_cast<std::size_t>(std::count(out.begin(), out.end(), '1')));
        return out;
    }

    std::vector<std::string> all_words() const {
        std::vector<std::string> words = hashes_;
        words.insert(words.end(), others_.begin(), others_.end());
        std::shuffle(words.begin(), words.end(), std::mt19937_64(3));
        return words;
    }
    static std::string expected(const std::vector<std::string>& words, const std::vector<std::string>& held) {
        const std::set<std::string> known(held.begin(), held.end());
        std::string out;
        for (const auto& word : words) out += known.count(word) ? '1' : '0';
        return out;
    }
    std::uint64_t block_of_hash(const std::string& hex) const {
        std::uint8_t digest[32];
        const std::size_t n = decode_hash_word(hex, digest);
        const IndexHeader::Table& table = header_.tables[n == 16 ? 0 : n == 20 ? 1 : 2];
        const HomePlace home = home_of(digest, table.buckets, BucketShape::of(n, table.buckets).shift);
        return (table.buckets_offset + home.bucket * table.bucket_size - IndexHeader::header_size) / header_.block_size;
    }

    std::vector<std::string> hashes_, others_;
    std::string index_;
    std::vector<char> bytes_;
    IndexHeader header_{};
    std::vector<std::string> log_;
    std::unique_ptr<LogSink> sink_;
};

// Every hash held is known, every other word unknown, in queries of every
// kind and of all kinds mixed, read from the page cache and from the disk,
// on one thread and shared over helpers; the spill is searched too.
TEST_F(DiskSetTest, AnswersAsTheSetInMemoryDoes) {
    const HashCatalog catalog = open();
    EXPECT_EQ(catalog.md5_count(), 20040u);
    EXPECT_EQ(catalog.sha1_count(), 20000u);
    EXPECT_EQ(catalog.sha256_count(), 20000u);
    EXPECT_EQ(catalog.disk_set()->summary(), "hash list a.md5: 60040 hashes");
    ASSERT_GT(header_.tables[0].spill_count, 0u);
    const std::vector<std::string> words = all_words();
    const std::string want = expected(words, hashes_);
    EXPECT_EQ(answers(catalog, words), want);
    drop_from_page_cache(index_);
    EXPECT_EQ(answers(catalog, words), want);
    LookupPool helpers(3);
    drop_from_page_cache(index_);
    EXPECT_EQ(answers(catalog, words, &helpers), want);
    // One kind a query, as hashsift sends them.
    for (std::size_t digits : {32u, 40u, 64u}) {
        std::vector<std::string> one_kind;
        for (const auto& word : words) {
            if (word.size() == digits) one_kind.push_back(word);
        }
        EXPECT_EQ(answers(catalog, one_kind), expected(one_kind, hashes_)) << digits;
    }
    EXPECT_TRUE(log_.empty());
}

// -d on a set served from disk hides the other kinds.
TEST_F(DiskSetTest, KeepOnlyHidesOtherKinds) {
    std::unique_ptr<DiskSet> set = DiskSet::open(index_, *sink_);
    KindSet sha1;
    sha1.add(HashKind::sha1);
    set->keep_only(sha1);
    const HashCatalog catalog(std::move(set));
    EXPECT_EQ(catalog.total(), 20000u);
    std::vector<std::string> sha1_hashes;
    for (const auto& hex : hashes_) {
        if (hex.size() == 40) sha1_hashes.push_back(hex);
    }
    const std::vector<std::string> words = all_words();
    EXPECT_EQ(answers(catalog, words), expected(words, sha1_hashes));
}

// Removed, or another file renamed over it: the set read is the one opened.
TEST_F(DiskSetTest, RemovedOrReplacedTheFileStillAnswers) {
    const HashCatalog catalog = open();
    const std::vector<std::string> words = all_words();
    const std::string want = expected(words, hashes_);
    DigestCollector other;
    other.add_hex(others_.front());
    write_index(other, "", path("other.idx"));
    ASSERT_EQ(std::rename(path("other.idx").c_str(), index_.c_str()), 0);
    drop_from_page_cache(index_);
    EXPECT_EQ(answers(catalog, words), want);
    std::filesystem::remove(index_);
    EXPECT_EQ(answers(catalog, words), want);
    EXPECT_TRUE(log_.empty());
}

// Damage after the start: a query that needs a damaged block is refused,
// one that needs none is answered right, and each damaged block is logged
// once however many queries meet it within the minute.
TEST_F(DiskSetTest, AQueryThatNeedsADamagedBlockIsRefused) {
    const HashCatalog catalog = open();
    const std::string& victim = hashes_[5];  // an MD5 hash
    const std::uint64_t block = block_of_hash(victim);
    // The others of its kind whose home lies in another block.
    std::vector<std::string> elsewhere;
    for (const auto& hex : hashes_) {
        if (hex.size() == 32 && block_of_hash(hex) != block && block_of_hash(hex) + 1 != block &&
            block_of_hash(hex) != block + 1 && elsewhere.size() < 50) {
            elsewhere.push_back(hex);
        }
    }
    std::vector<char> bytes = bytes_;
    bytes[IndexHeader::header_size + block * header_.block_size + 100] ^= 0x01;
    write_in_place(index_, bytes);
    drop_from_page_cache(index_);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answers(catalog, {victim}), "refused");
        EXPECT_EQ(answers(catalog, {elsewhere.front(), victim}), "refused");
    }
    EXPECT_EQ(answers(catalog, elsewhere), std::string(elsewhere.size(), '1'));
    const std::uint64_t first = IndexHeader::header_size + block * header_.block_size;
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], "1970-01-01T00:00:00.000Z error: index " + index_ + ": block " + std::to_string(block) + " (bytes " +
                           std::to_string(first) + " to " + std::to_string(first + 4095) +
                           ") does not match its checksum; queries that need it are answered NOT OK until a reload\n");
    // Mended (a new index renamed over it), a reload answers again.
    write_bytes(path("mended.idx"), bytes_);
    ASSERT_EQ(std::rename(path("mended.idx").c_str(), index_.c_str()), 0);
    EXPECT_EQ(answers(open(), {victim, elsewhere.front()}), "11");
    EXPECT_EQ(log_.size(), 1u);
}

// Cut short, or another index of the same layout written over it in place:
// every query that reads past the cut, or at all, is refused, never
// answered from the other index's bytes.
TEST_F(DiskSetTest, ACutOrAnIndexCopiedOverInPlaceIsRefused) {
    const std::vector<std::string> words = all_words();
    {
        const HashCatalog catalog = open();
        ASSERT_EQ(::truncate(index_.c_str(), static_cast<off_t>(header_.tables[1].buckets_offset)), 0);
        EXPECT_EQ(answers(catalog, words), "refused");
        std::vector<std::string> md5;
        for (const auto& hex : hashes_) {
            if (hex.size() == 32 && md5.size() < 100) md5.push_back(hex);
        }
        EXPECT_EQ(answers(catalog, md5), std::string(md5.size(), '1'));  // before the cut
        ASSERT_FALSE(log_.empty());
        EXPECT_NE(log_[0].find("is cut short: the file ends 0 bytes into it"), std::string::npos) << log_[0];
    }
    // The same number of hashes of each kind, other ones: the same layout.
    std::filesystem::remove(index_);
    write_bytes(index_, bytes_);
    const HashCatalog catalog = open();
    std::mt19937_64 rng(99);
    DigestCollector other;
    std::vector<std::string> other_hashes;
    for (std::size_t digits : {32u, 40u, 64u}) {
        for (int i = 0; i < 20000 + (digits == 32 ? 40 : 0); ++i) {
            other_hashes.push_back(testing::random_hex(rng, digits));
            other.add_hex(other_hashes.back());
        }
    }
    write_index(other, "hash list a.md5: 60040 hashes", path("other.idx"));
    const std::vector<char> other_bytes = read_bytes(path("other.idx"));
    IndexHeader other_header;
    std::memcpy(&other_header, other_bytes.data(), sizeof other_header);
    ASSERT_EQ(other_header.tables[0].buckets, header_.tables[0].buckets);
    write_in_place(index_, std::vector<char>(other_bytes.begin(), other_bytes.begin() +
                                             static_cast<std::ptrdiff_t>(std::min(other_bytes.size(), bytes_.size()))));
    drop_from_page_cache(index_);
    log_.clear();
    EXPECT_EQ(answers(catalog, words), "refused");
    std::vector<std::string> theirs(other_hashes.begin(), other_hashes.begin() + 200);
    EXPECT_EQ(answers(catalog, theirs), "refused");
    EXPECT_FALSE(log_.empty());
}

// At open the header, the checksum table and the summary are checked; a
// version 2 index or a damaged table is refused there.
TEST_F(DiskSetTest, OpenChecksTheHeaderTheTableAndTheSummary) {
    const auto refusal = [&](const std::vector<char>& bytes) -> std::string {
        const std::string file = path("changed.idx");
        write_bytes(file, bytes);
        try {
            DiskSet::open(file, *sink_);
        } catch (const IndexError& error) {
            return error.what();
        }
        return "";
    };
    EXPECT_EQ(refusal(bytes_), "");
    std::vector<char> v2 = bytes_;
    v2[8] = 2;
    EXPECT_EQ(refusal(v2), "format version 2, this server reads version 3; rebuild it from its sources with -o");
    for (const std::uint64_t at : {std::uint64_t{offsetof(IndexHeader, identity)}, header_.sums_offset + 8,
                                   header_.file_size - 1, header_.summary_offset}) {
        std::vector<char> damaged = bytes_;
        damaged[at] ^= 0x10;
        EXPECT_NE(refusal(damaged).find("checksum mismatch"), std::string::npos) << at;
    }
    std::vector<char> cut(bytes_.begin(), bytes_.end() - 8);
    EXPECT_NE(refusal(cut).find("truncated"), std::string::npos);
    EXPECT_EQ(refusal({'x', 'y'}), "not a hashsift index (no magic word)");
}

// A bucket that sends its guests out of the table, in a file whose
// checksums were made to fit: refused, never read outside the table.
TEST_F(DiskSetTest, ABucketPointingOutsideTheTableIsRefused) {
    std::vector<char> bytes = bytes_;
    const std::uint64_t first_bucket = header_.tables[0].buckets_offset;
    BucketHeader bucket = BucketHeader::read(reinterpret_cast<const std::uint8_t*>(bytes.data() + first_bucket));
    bucket.target = -2;
    bucket.threshold = 0;
    std::uint32_t word;
    bucket.write(reinterpret_cast<std::uint8_t*>(&word));
    std::memcpy(bytes.data() + first_bucket, &word, sizeof word);
    testing::reseal(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    write_bytes(index_, bytes);
    const HashCatalog catalog = open();
    // An unknown MD5 hash whose home is bucket 0: the lowest digests.
    EXPECT_EQ(answers(catalog, {"00000000000000000000000000000001"}), "refused");
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("holds a bucket that is not as the server writes one"), std::string::npos) << log_[0];
}

}  // namespace
}  // namespace hashsift_server
