/*
 * Checks the catalog of known MD5, SHA-1 and SHA-256 hashes: which hex words it accepts, how it
 * counts and names what it holds, and whether its lookups of many words at once can be relied on.
 * A TestCatalog is filled through add_hex, closed with finish, and only then asked for its totals,
 * its kind or a lookup. The grouped lookups are compared word by word with testing::contains_hex,
 * so they prove agreement with the single lookup, while the tests on letter case and on kinds
 * check that single lookup against known answers. The generators have constant seeds, so a failure
 * comes back with the same words on the next run.
 */
#include "server/lookup/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::random_hex;
using testing::TestCatalog;

// The cast to unsigned char comes first because std::toupper is undefined for a negative value
// other than EOF, which a plain char may hold. Decimal digits pass through unchanged, so only a to
// f differ in the result.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(HashCatalog, AcceptsOnlyTheThreeHashLengths) {
    std::mt19937_64 rng(10);
    // Running from 0 to 70 takes in the empty word and both neighbours of each accepted length,
    // such as 31 and 33 around 32. Each length gets a fresh catalog, so added() can only be 0 or
    // 1.
    for (std::size_t digits = 0; digits <= 70; ++digits) {
        TestCatalog catalog;
        const bool hash_length = digits == 32 || digits == 40 || digits == 64;
        EXPECT_EQ(catalog.add_hex(random_hex(rng, digits)), hash_length) << digits;
        EXPECT_EQ(catalog.added(), hash_length ? 1u : 0u) << digits;
    }
}

TEST(HashCatalog, RejectsNonHexWords) {
    TestCatalog catalog;
    // The first three words are 32 characters long, so their length passes and only the bad
    // character, at the end or at the start, can get them refused. The last is 40 good digits and
    // a carriage return, as a line with a CRLF ending would leave it.
    for (const char* word : {"0123456789abcdef0123456789abcdeg", " 123456789abcdef0123456789abcdef",
                             "0123456789abcdef0123456789abcde-",
                             "0123456789abcdef0123456789abcdef01234567\r"}) {
        EXPECT_FALSE(catalog.add_hex(word)) << word;
    }
    EXPECT_EQ(catalog.added(), 0u);
    // A word found bad halfway through decoding leaves nothing behind.
    catalog.finish();
    EXPECT_EQ(catalog.total(), 0u);
    // This is the first refused word with a 0 in place of its bad last digit: a decoder that
    // stored what it had so far, with zero for the rest, would be caught here.
    EXPECT_FALSE(testing::contains_hex(catalog, "0123456789abcdef0123456789abcde0"));
}

TEST(HashCatalog, LetterCaseDoesNotMatter) {
    std::mt19937_64 rng(11);
    TestCatalog catalog;
    const std::string md5 = random_hex(rng, 32), sha1 = random_hex(rng, 40),
                      sha256 = random_hex(rng, 64);
    // Two hashes go in as upper case and one as lower, and each is then asked for in both cases,
    // so folding is checked on the way in and at lookup.
    catalog.add_hex(upper(md5));
    catalog.add_hex(sha1);
    catalog.add_hex(upper(sha256));
    catalog.finish();
    for (const auto& word : {md5, sha1, sha256}) {
        EXPECT_TRUE(testing::contains_hex(catalog, word)) << word;
        EXPECT_TRUE(testing::contains_hex(catalog, upper(word))) << word;
    }
}

TEST(HashCatalog, KindsAreKeptApart) {
    // A SHA-256 hash's first 32 or 40 digits are not an MD5 or SHA-1 it holds.
    std::mt19937_64 rng(12);
    TestCatalog catalog;
    const std::string sha256 = random_hex(rng, 64);
    catalog.add_hex(sha256);
    catalog.finish();
    EXPECT_TRUE(testing::contains_hex(catalog, sha256));
    EXPECT_FALSE(testing::contains_hex(catalog, sha256.substr(0, 32)));
    EXPECT_FALSE(testing::contains_hex(catalog, sha256.substr(0, 40)));
    // 63 digits is no hash length at all, so the word has to be answered as not held even though
    // every digit matches the start of a held hash.
    EXPECT_FALSE(testing::contains_hex(catalog, sha256.substr(0, 63)));
}

TEST(HashCatalog, CountsAndKindName) {
    struct Case {
        int md5, sha1, sha256;
        const char* kind;
    };
    // A kind is named only when exactly one of the three counts is above zero. An empty catalog is
    // therefore MIXED too, just like one with two or three kinds.
    const Case cases[] = {
        {0, 0, 0, "MIXED"},  {3, 0, 0, "MD5"},    {0, 2, 0, "SHA-1"},   {0, 0, 5, "SHA-256"},
        {1, 1, 0, "MIXED"},  {1, 0, 1, "MIXED"},  {0, 1, 1, "MIXED"},   {2, 2, 2, "MIXED"},
    };
    std::mt19937_64 rng(13);
    for (const auto& c : cases) {
        TestCatalog catalog;
        for (int i = 0; i < c.md5; ++i) catalog.add_hex(random_hex(rng, 32));
        for (int i = 0; i < c.sha1; ++i) catalog.add_hex(random_hex(rng, 40));
        for (int i = 0; i < c.sha256; ++i) catalog.add_hex(random_hex(rng, 64));
        catalog.finish();
        EXPECT_EQ(catalog.md5_count(), static_cast<std::size_t>(c.md5));
        EXPECT_EQ(catalog.sha1_count(), static_cast<std::size_t>(c.sha1));
        EXPECT_EQ(catalog.sha256_count(), static_cast<std::size_t>(c.sha256));
        EXPECT_EQ(catalog.total(), static_cast<std::size_t>(c.md5 + c.sha1 + c.sha256));
        EXPECT_EQ(catalog.kind_name(), c.kind) << c.md5 << " " << c.sha1 << " " << c.sha256;
    }
}

TEST(HashCatalog, DuplicatesAcrossCaseCountOnce) {
    std::mt19937_64 rng(14);
    TestCatalog catalog;
    const std::string word = random_hex(rng, 40);
    catalog.add_hex(word);
    catalog.add_hex(upper(word));
    catalog.add_hex(word);
    catalog.finish();
    // added() counts accepted words, repeats included, while total() counts the distinct hashes
    // left after finish: 3 against 1 here.
    EXPECT_EQ(catalog.added(), 3u);
    EXPECT_EQ(catalog.total(), 1u);
    EXPECT_EQ(catalog.kind_name(), "SHA-1");
}

// 3000 random hashes, the three kinds in turn, in a finished catalog.
std::vector<std::string> fill_with_random_hashes(TestCatalog& catalog, std::mt19937_64& rng) {
    std::vector<std::string> known;
    for (int i = 0; i < 3000; ++i) {
        // The order matters to callers: known[i] is an MD5 when i % 3 is 0, a SHA-1 when it is 1
        // and a SHA-256 when it is 2, with 1000 of each.
        known.push_back(random_hex(rng, std::vector<std::size_t>{32, 40, 64}[i % 3]));
        catalog.add_hex(known.back());
    }
    catalog.finish();
    return known;
}

// The grouped lookup must agree with one-by-one lookups for every mix of
// kinds, malformed words and group boundaries, also when split over threads.
TEST(HashCatalog, GroupedLookupAgreesWithSingleLookups) {
    std::mt19937_64 rng(15);
    TestCatalog catalog;
    const std::vector<std::string> known = fill_with_random_hashes(catalog, rng);

    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) {
        // Two of the five cases give held words. A random word of a valid length is almost surely
        // not held, lengths from 0 to 69 are mostly no hash length, and "zz" replaces two digits
        // so that the length stays right and only the digits are wrong.
        switch (rng() % 5) {
        case 0: words.push_back(upper(known[rng() % known.size()])); break;
        case 1: words.push_back(known[rng() % known.size()]); break;
        case 2: words.push_back(random_hex(rng, std::vector<std::size_t>{32, 40, 64}[rng() % 3])); break;
        case 3: words.push_back(random_hex(rng, rng() % 70)); break;
        default: words.push_back("zz" + known[rng() % known.size()].substr(2)); break;
        }
    }
    for (unsigned threads : {1u, 3u, 4u}) {
    // One thread is tested as no pool at all: the null pointer makes lookup run on the calling
    // thread.
    const auto helpers = threads > 1 ? std::make_unique<LookupPool>(threads) : nullptr;
    for (std::size_t count : {0u, 1u, 15u, 16u, 17u, 511u, 512u, 1001u, 4096u, 5000u}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads, " << count << " words");
        std::vector<std::string_view> views(words.begin(), words.begin() + count);
        // The '?' is neither answer, so a position that lookup leaves unwritten fails the
        // comparison below.
        std::string answers(count, '?');
        const std::size_t hits = catalog.lookup(views.data(), count, answers.data(), helpers.get());
        std::size_t expected_hits = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const bool expected = testing::contains_hex(catalog, words[i]);
            expected_hits += expected;
            ASSERT_EQ(answers[i], expected ? '1' : '0') << i << " " << words[i];
        }
        EXPECT_EQ(hits, expected_hits);
        if (count == 1001) {
            // About two fifths of the words are held, some 400 of 1001, so 300 leaves room for
            // chance. Without this check, a mix without hits would let a lookup that always says
            // no pass.
            EXPECT_GT(hits, 300u);  // the mix really holds known words
        }
    }
    }
}

// Groups of one length take a pipeline of their own; it answers the same,
// bad digits and all.
TEST(HashCatalog, GroupsOfOneKindAgreeWithSingleLookups) {
    std::mt19937_64 rng(16);
    TestCatalog catalog;
    const std::vector<std::string> known = fill_with_random_hashes(catalog, rng);
    for (std::size_t digits : {32u, 40u, 64u}) {
        std::vector<std::string> words;
        for (int i = 0; i < 2000; ++i) {
            // Picks a held hash of the wanted length by its place in known: digits / 20 - 1 is 0
            // for 32, 1 for 40 and 2 for 64. For 40 digits and a draw of 7 the index is 3 * 7 + 1
            // = 22, a SHA-1; the largest index is 3 * 999 + 2 = 2999, the last one.
            std::string word = known[(3 * (rng() % 1000) + digits / 20 - 1) % known.size()];
            if (word.size() != digits) word = random_hex(rng, digits);
            switch (rng() % 4) {
            case 0: words.push_back(upper(word)); break;
            case 1: words.push_back(random_hex(rng, digits)); break;
            case 2:
                words.push_back(word);
                words.back()[0] = 'z';
                break;
            default: words.push_back(word); break;
            }
        }
        const std::vector<std::string_view> views(words.begin(), words.end());
        std::string answers(words.size(), '?');
        const std::size_t hits = catalog.lookup(views.data(), views.size(), answers.data());
        // The same words one space apart, looked up where they lie.
        std::string text;
        // Word i starts at i * (digits + 1): with 32 digits, word 2 is at byte 66. The words must
        // all have the same length for this to hold.
        for (const std::string& word : words) text += word + " ";
        std::string answers_at_stride(words.size(), '?');
        EXPECT_EQ(catalog.lookup_at_stride(text.data(), digits, words.size(), answers_at_stride.data()), hits);
        std::size_t expected_hits = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const bool expected = testing::contains_hex(catalog, words[i]);
            expected_hits += expected;
            ASSERT_EQ(answers[i], expected ? '1' : '0') << digits << " " << words[i];
            ASSERT_EQ(answers_at_stride[i], answers[i]) << digits << " " << words[i];
        }
        EXPECT_EQ(hits, expected_hits);
        EXPECT_GT(hits, 500u) << digits;  // the group really holds known words
    }
}

// The pipeline of each shape a set's size gives (entries of 8, 7 and 6
// offset bytes; 5 takes tens of millions of hashes) answers as single
// lookups do, through views and at the words' stride, on one thread and
// shared over three, for groups that end in every part of a chunk.
TEST(HashCatalog, EveryTableShapeAgreesWithSingleLookups) {
    std::mt19937_64 rng(29);
    const auto helpers = std::make_unique<LookupPool>(3);
    for (std::size_t digits : {32u, 40u, 64u}) {
        for (std::size_t held : {400u, 20000u, 300000u}) {
            TestCatalog catalog;
            std::vector<std::string> known;
            for (std::size_t i = 0; i < held; ++i) {
                known.push_back(random_hex(rng, digits));
                catalog.add_hex(known.back());
            }
            catalog.finish();
            const HashKind kind = *kind_of_hex_length(digits);
            const std::size_t offset_bytes = catalog.known_set().table(kind).shape.offset_bytes;
            // Makes sure that the three sizes still reach three different table shapes; if the
            // thresholds moved, the comparisons below could pass while testing one shape several
            // times.
            EXPECT_EQ(offset_bytes, held == 400 ? 8u : held == 20000 ? 7u : 6u) << digits << " " << held;
            std::vector<std::string> words;
            std::string text;
            for (int i = 0; i < 1500; ++i) {
                words.push_back(rng() % 2 ? known[rng() % known.size()] : random_hex(rng, digits));
                if (rng() % 5 == 0) words.back() = upper(words.back());
                if (rng() % 50 == 0) words.back()[rng() % digits] = 'x';
                // The word is appended only after its case and bad digit are settled, so the text
                // and the views made from words hold the same characters.
                text += words.back() + " ";
            }
            const std::vector<std::string_view> views(words.begin(), words.end());
            // The cast gives both elements of the braced list one type; a bare nullptr beside a
            // LookupPool* would not compile.
            for (LookupPool* pool : {static_cast<LookupPool*>(nullptr), helpers.get()}) {
                for (std::size_t count : {1u, 17u, 47u, 48u, 49u, 1500u}) {
                    SCOPED_TRACE(::testing::Message() << digits << " digits, " << held << " held, " << count
                                                      << " words" << (pool ? ", shared" : ""));
                    std::string by_views(count, '?'), at_stride(count, '?');
                    const std::size_t hits = catalog.lookup(views.data(), count, by_views.data(), pool);
                    EXPECT_EQ(catalog.lookup_at_stride(text.data(), digits, count, at_stride.data(), pool), hits);
                    std::size_t expected_hits = 0;
                    for (std::size_t i = 0; i < count; ++i) {
                        const bool expected = testing::contains_hex(catalog, words[i]);
                        expected_hits += expected;
                        ASSERT_EQ(by_views[i], expected ? '1' : '0') << i << " " << words[i];
                        ASSERT_EQ(at_stride[i], by_views[i]) << i << " " << words[i];
                    }
                    EXPECT_EQ(hits, expected_hits);
                    if (count == 1500) {
                        // About half of the 1500 words are drawn from the held ones, and about one
                        // in fifty is then spoilt, so some 735 hits are expected.
                        EXPECT_GT(hits, 500u);
                    }
                }
            }
        }
    }
}

// A small group is never shared, nor a large one while the set fits the
// caches; once it does not, a large one is shared over every thread.
TEST(HashCatalog, SharingThreadsFollowTheGroupAndTheSet) {
    std::mt19937_64 rng(7);
    TestCatalog small;
    ASSERT_TRUE(small.add_hex(random_hex(rng, 32)));
    small.finish();
    EXPECT_FALSE(small.worth_sharing(HashCatalog::shared_from - 1));
    EXPECT_FALSE(small.worth_sharing(HashCatalog::shared_from));
    EXPECT_FALSE(small.worth_sharing(4096));

    DigestCollector digests;
    // An MD5 digest has 16 bytes, and the added one makes up for the division rounding down, so
    // the digests together exceed the limit: a limit of 100 bytes would give 7 digests, 112 bytes.
    const std::uint64_t count = HashCatalog::cached_set_bytes / 16 + 1;
    std::uint8_t digest[16] = {};
    for (std::uint64_t i = 0; i < count; ++i) {
        // Distinct and spread over the whole range, as real digests are.
        const std::uint64_t spread = i * 0x9E3779B97F4A7C15u;
        std::memcpy(digest, &spread, sizeof spread);
        std::memcpy(digest + 8, &i, sizeof i);
        digests.add(HashKind::md5, digest);
    }
    const HashCatalog large(KnownSet::build(digests, "built by hand"));
    // Had any digests been merged as duplicates, the set could fall below the limit and the checks
    // on sharing would mean nothing, hence the assert.
    ASSERT_EQ(large.md5_count(), count);
    EXPECT_GE(large.digest_bytes(), HashCatalog::cached_set_bytes);
    // Both conditions are needed: the set is now large enough, yet a group one word short of
    // shared_from is still not shared, and shared_from itself is the first size that is.
    EXPECT_FALSE(large.worth_sharing(HashCatalog::shared_from - 1));
    EXPECT_TRUE(large.worth_sharing(HashCatalog::shared_from));
    EXPECT_TRUE(large.worth_sharing(4096));
}

}  // namespace
}  // namespace hashsift_server
