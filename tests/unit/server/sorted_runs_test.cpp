/*
 * Checks that hash digests collected within a memory budget, spilled to disk as sorted runs and
 * merged again come out as every distinct digest once, in ascending order. Words from a seeded
 * generator go into collectors, which count their room against a shared budget; when that is full,
 * runs are written, and RunMerge reads them back for comparison with a std::set of the same words.
 * Runs, budget and collector are made in that order, since each is handed a pointer to the one
 * before. Other tests cover budgets without runs, threads sharing one budget, and whole index
 * files, which must be equal byte for byte whatever memory they were built in.
 */
#include "server/known_set/sorted_runs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/known_set/index_file.h"
#include "server/input/source_stream.h"
#include "server/formats/text_source.h"
#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::TempDir;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = KiB * KiB;

// A file that cannot be opened gives an empty vector and no error, so a caller has to check the
// size before comparing two results.
std::vector<char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Hashes of the three kinds, a quarter of them given twice, some crowded
// into one region of the table (leading bits shared), so that buckets
// overflow into guests and the spill too.
std::vector<std::string> hash_words(std::size_t distinct, unsigned seed) {
    // With 60,000 distinct hashes, every fourth is added again, which makes 75,000 words. Every
    // fiftieth gets the same first 12 digits, that is 48 equal leading bits. The shuffle parts the
    // two copies of a word, so that they can land in different runs and only the merge can drop
    // one.
    std::mt19937_64 rng(seed);
    std::vector<std::string> words;
    for (std::size_t i = 0; i < distinct; ++i) {
        const std::size_t digits = i % 3 == 0 ? 32 : i % 3 == 1 ? 40 : 64;
        std::string word = testing::random_hex(rng, digits);
        if (i % 50 == 0) word.replace(0, 12, "5a5a5a5a5a5a");
        words.push_back(word);
        if (i % 4 == 0) words.push_back(word);
    }
    std::shuffle(words.begin(), words.end(), rng);
    return words;
}

// The distinct digests of one kind, ascending, as bytes.
std::set<std::string> distinct_of(const std::vector<std::string>& words, std::size_t digits) {
    // std::string compares its characters as unsigned bytes, so the set's order is the byte order
    // expected of the merge, with 0xFF last.
    std::set<std::string> digests;
    for (const auto& word : words) {
        if (word.size() == digits) digests.insert(testing::reference_bytes(word));
    }
    return digests;
}

// Files in the folder, names only.
std::vector<std::string> files_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory is listed in no particular order, so the names are sorted to be compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The descriptors of this process open on files that no longer have a name
// in the folder (O_TMPFILE's show as "FOLDER/#INODE (deleted)").
std::size_t unnamed_files_in(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be gone by the time its link is read, so an error skips the entry
        // instead of throwing. The slash added to the folder keeps out a neighbour whose name
        // merely starts the same.
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)")) ++count;
    }
    return count;
}

template <std::size_t N>
std::vector<std::string> merged(const SortedRuns& runs, HashKind kind, std::size_t buffer) {
    // Merges all runs for one kind. The buffer size changes how much is read at a time and must
    // not change the result, which is why callers pass odd and tiny ones.
    RunMerge<N> merge(runs, kind, 0, runs.count(), buffer);
    std::vector<std::string> out;
    while (const auto* digest = merge.next()) out.emplace_back(reinterpret_cast<const char*>(digest->data()), N);
    return out;
}

// Collectors for reading threads' parts of a source, absorbed into whole.
std::vector<DigestCollector> parts_of(const DigestCollector& whole, std::size_t count) {
    std::vector<DigestCollector> parts;
    for (std::size_t i = 0; i < count; ++i) parts.push_back(DigestCollector::part_of(whole));
    return parts;
}

class SortedRunsTest : public TempDir {
protected:
    std::string index() const { return path("known.idx"); }
};

TEST_F(SortedRunsTest, ACollectorPastItsBudgetSpillsRunsWhoseMergeIsEveryDistinctDigestOnce) {
    const std::vector<std::string> words = hash_words(60'000, 1);
    SortedRuns runs(index());
    constexpr std::uint64_t budget_bytes = 256 * KiB;
    DigestBudget budget(budget_bytes, &runs, 2);
    {
        DigestCollector digests(KindSet::all(), &budget);
        for (const auto& word : words) ASSERT_EQ(digests.add_hex(word), DigestCollector::Added::added);
        // Repeats are counted as well: add_hex() reports added for the second copy of a word, and
        // it is the merge that leaves one.
        EXPECT_EQ(digests.added(), words.size());
        runs.spill(digests, 2);  // what it still holds
        EXPECT_EQ(digests.held(), 0u);
    }
    // 2.3 MB of digests in a quarter of a MiB: many runs, none of them named.
    EXPECT_GE(runs.count(), 8u);
    // The budget may be passed for a moment, by a quarter at most: 320 KiB for the 256 KiB given
    // here. The held count below is back at 0 because the collector was emptied and has gone out
    // of scope.
    EXPECT_LE(budget.peak(), budget_bytes + budget_bytes / 4);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{});
    // All runs share a single file without a name, so the system frees its space once the
    // descriptor is closed, even if the process dies.
    EXPECT_EQ(unnamed_files_in(dir_), 1u);

    const std::set<std::string> md5 = distinct_of(words, 32), sha1 = distinct_of(words, 40),
                                sha256 = distinct_of(words, 64);
    // The three buffers differ on purpose: 4 KiB, 100 bytes, which is five SHA-1 digests, and 1
    // byte, which is less than a single digest and must still work.
    EXPECT_EQ(merged<16>(runs, HashKind::md5, 4 * KiB), std::vector<std::string>(md5.begin(), md5.end()));
    EXPECT_EQ(merged<20>(runs, HashKind::sha1, 100), std::vector<std::string>(sha1.begin(), sha1.end()));
    EXPECT_EQ(merged<32>(runs, HashKind::sha256, 1), std::vector<std::string>(sha256.begin(), sha256.end()));
    EXPECT_EQ(runs.distinct(64 * KiB), (std::array<std::uint64_t, 3>{md5.size(), sha1.size(), sha256.size()}));
}

TEST_F(SortedRunsTest, MergesInPassesUntilFewEnoughRunsAreLeftGivingTheSameDigests) {
    const std::vector<std::string> words = hash_words(30'000, 2);
    SortedRuns runs(index());
    DigestBudget budget(64 * KiB, &runs, 1);
    DigestCollector digests(KindSet::all(), &budget);
    for (const auto& word : words) digests.add_hex(word);
    runs.spill(digests, 1);
    const std::size_t before = runs.count();
    ASSERT_GE(before, 10u);
    // Taken before reduce(), which replaces the runs by fewer and longer ones, so that the digests
    // can be compared across it.
    const std::vector<std::string> md5 = merged<16>(runs, HashKind::md5, 4 * KiB);
    const std::vector<std::string> sha256 = merged<32>(runs, HashKind::sha256, 4 * KiB);
    const auto counts = runs.distinct(4 * KiB);

    // Three at a time: ceil(log3(runs)) - 1 passes leave at most three.
    unsigned expected_passes = 0;
    // Rounds up at each pass: 10 runs become 4 and then 2, which makes two passes. That is why at
    // least 10 are asked for above; with 9 or fewer a single pass could do.
    for (std::size_t left = before; left > 3; left = (left + 2) / 3) ++expected_passes;
    EXPECT_EQ(runs.reduce(3, 8 * KiB), expected_passes);
    EXPECT_GE(expected_passes, 2u);
    EXPECT_LE(runs.count(), 3u);
    EXPECT_EQ(merged<16>(runs, HashKind::md5, 4 * KiB), md5);
    EXPECT_EQ(merged<32>(runs, HashKind::sha256, 4 * KiB), sha256);
    EXPECT_EQ(runs.distinct(4 * KiB), counts);
    EXPECT_EQ(runs.reduce(3, 8 * KiB), 0u);  // nothing more to do
}

TEST_F(SortedRunsTest, TakeBelowStopsAtTheBoundAndHandsTheNextOutLater) {
    SortedRuns runs(index());
    DigestBudget budget(MiB, &runs, 1);
    DigestCollector digests(KindSet::all(), &budget);
    // The bound of take_below() is compared with the first 8 bytes of a digest, read as a
    // big-endian number. These words have 1, 2, 3 and the largest possible value there.
    std::vector<std::string> words = {"00000000000000010000000000000000", "00000000000000020000000000000000",
                                      "00000000000000030000000000000000", "ffffffffffffffffffffffffffffffff"};
    for (const auto& word : words) digests.add_hex(word);
    runs.spill(digests, 1);
    digests.add_hex(words[1]);  // a second run, sharing one
    runs.spill(digests, 1);
    ASSERT_EQ(runs.count(), 2u);
    RunMerge<16> merge(runs, HashKind::md5, 0, 2, 16);
    std::vector<std::array<std::uint8_t, 16>> out;
    // Appends to out and excludes the bound itself, so 2 yields only the digest of value 1. The
    // merge keeps its place between the calls.
    merge.take_below(2, out);
    EXPECT_EQ(out.size(), 1u);
    merge.take_below(3, out);  // the second once, though both runs hold it
    EXPECT_EQ(out.size(), 2u);
    // 2 to the power of 64 is the one bound above every digest, the all-ones one included. It does
    // not fit in 64 bits, hence the wider type.
    merge.take_below(static_cast<unsigned __int128>(1) << 64, out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out.back()[0], 0xFF);
    EXPECT_EQ(merge.next(), nullptr);
}

TEST_F(SortedRunsTest, AReadingThreadsPartsShareTheBudgetAndSpillThemselves) {
    const std::vector<std::string> words = hash_words(40'000, 3);
    SortedRuns runs(index());
    constexpr std::uint64_t budget_bytes = 512 * KiB;
    DigestBudget budget(budget_bytes, &runs, 4);
    DigestCollector whole(KindSet::all(), &budget);
    std::vector<DigestCollector> parts = parts_of(whole, 4);
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        // The place p is captured by value because the loop changes it while the threads run. Each
        // thread fills its own part with every fourth word, so the parts need no lock of the
        // test's; only the budget and the runs behind it are shared.
        threads.emplace_back([&, p] {
            for (std::size_t i = p; i < words.size(); i += parts.size()) parts[p].add_hex(words[i]);
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<DigestCollector*> gathered;
    for (auto& part : parts) gathered.push_back(&part);
    // Runs after the join, when no thread touches a part any more. The whole then counts the words
    // of all parts, repeats included.
    whole.absorb(gathered, 4);
    EXPECT_EQ(whole.added(), words.size());
    runs.spill(whole, 4);
    EXPECT_GE(runs.count(), 4u);
    EXPECT_LE(budget.peak(), budget_bytes + budget_bytes / 4);
    const std::set<std::string> sha1 = distinct_of(words, 40);
    EXPECT_EQ(merged<20>(runs, HashKind::sha1, 4 * KiB), std::vector<std::string>(sha1.begin(), sha1.end()));
}

// Reading threads start at once and each hints how many digests its part
// holds: together they take no more than half the budget, each about its
// share, so that no thread fills room the budget never saw it take.
TEST_F(SortedRunsTest, HintsOfReadingThreadsAtOnceTakeAFairShareEach) {
    constexpr std::uint64_t budget_bytes = 64 * MiB;
    DigestBudget budget(budget_bytes);
    DigestCollector whole(KindSet::all(), &budget);
    std::vector<DigestCollector> parts = parts_of(whole, 8);
    std::vector<std::thread> threads;
    // Each hint asks for 16 GB of MD5 digests, far more than the 64 MiB there are, so every part
    // would take the lot if it were let.
    for (auto& part : parts) threads.emplace_back([&] { part.reserve(HashKind::md5, 1'000'000'000); });
    for (auto& thread : threads) thread.join();
    EXPECT_LE(budget.held(), budget_bytes / 2);
    for (const auto& part : parts) {
        EXPECT_GT(part.held(), budget_bytes / 9 / 4) << "a share far below the others'";
        // A ninth of half the budget is 3,728,270 bytes, and 4096 digests of 16 bytes add 65,536
        // to it. Eight parts at that most still stay below the 33,554,432 bytes of the half.
        EXPECT_LE(part.held(), budget_bytes / 9 / 2 + 4096 * 16);
    }
}

TEST_F(SortedRunsTest, ABudgetWithoutRunsRefusesWhatPassesIt) {
    DigestBudget budget(64 * KiB);
    DigestCollector digests(KindSet::all(), &budget);
    std::mt19937_64 rng(5);
    // Declared outside the try block so that the handler can tell how many digests went in before
    // the refusal.
    std::uint64_t added = 0;
    try {
        for (; added < 100'000; ++added) digests.add_hex(testing::random_hex(rng, 32));
        ADD_FAILURE() << "never refused";
    } catch (const DigestBudget::Exceeded& exceeded) {
        // The exception carries the amount that would have been held, while the budget itself
        // stays within its limit: room that was refused is not counted.
        EXPECT_GT(exceeded.held(), 64 * KiB);
        EXPECT_LE(budget.held(), 64 * KiB);
        // At most what 64 KiB of MD5 digests are: 4096.
        EXPECT_GT(added, 100u);
        EXPECT_LE(added, 4096u);
    }
    // A hint to make room is held within the budget, never refused.
    DigestBudget small(64 * KiB);
    DigestCollector hinted(KindSet::all(), &small);
    hinted.reserve(HashKind::md5, 1'000'000'000);
    EXPECT_LE(small.held(), 64 * KiB);
}

TEST_F(SortedRunsTest, AnUnbudgetedCollectorMovesAndABudgetedOneCountsItsRoomAfterAMove) {
    DigestBudget budget(MiB);
    DigestCollector first(KindSet::all(), &budget);
    first.add_hex(testing::md5);
    const std::uint64_t held = budget.held();
    EXPECT_GT(held, 0u);
    DigestCollector second = std::move(first);
    // The move hands the counted room on with the digests. Counted twice, it would exhaust the
    // budget early; given back, the digests would take memory nobody counts.
    EXPECT_EQ(budget.held(), held);
    EXPECT_EQ(second.held(), held);
    EXPECT_EQ(second.md5.size(), 1u);
    // Assigning an empty collector drops the digests and gives their room back to the budget.
    second = DigestCollector();
    EXPECT_EQ(budget.held(), 0u);
}

// What a budget changes in an index: nothing, byte for byte, however small
// (spilled runs merged in several passes) and whichever way the hashes are
// read (a file in parts on several threads, a stream in chunks).
TEST_F(SortedRunsTest, AnIndexBuiltWithinABudgetIsTheSameBytesAsOneBuiltInMemory) {
    const std::vector<std::string> words = hash_words(150'000, 6);
    std::string text;
    for (const auto& word : words) text += word + "  some/file\n";
    const std::string list = write("list.txt", text);
    std::ostringstream log;
    const auto build = [&](const std::string& index, std::uint64_t memory, bool in_parts) {
        // Destruction runs in reverse: the collector gives its room back to the budget, and the
        // budget goes before the runs it points to.
        SortedRuns runs(index);
        std::optional<DigestBudget> budget;
        // The collector gets three quarters of the memory, 786,432 bytes of 1 MiB. Even a quarter
        // more than that is 983,040, so the peak checked below stays within the whole. A memory of
        // 0 stands for no budget at all.
        if (memory != 0) budget.emplace(memory / 4 * 3, &runs, 4);
        DigestCollector digests(KindSet::all(), budget ? &*budget : nullptr);
        LoadSettings settings;
        settings.threads = 4;
        // A threshold of 1 has any list read in parts by several threads, and the largest possible
        // value keeps it in one stream.
        settings.parallel_size = in_parts ? 1 : UINT64_MAX;
        Rejections rejections(log, settings.max_shown);
        SourceStream stream(SourceFile::open(list, log), settings.threads);
        read_text_source(stream, {digests, rejections, log, settings});
        // Counted before the index is written, so the number returned is that of the runs made by
        // reading alone.
        const std::size_t spilled = runs.count();
        write_index(digests, "hash list list.txt", index, 4, nullptr, memory);
        if (budget) {
            EXPECT_LE(budget->peak(), memory) << index;
        }
        return spilled;
    };
    build(path("memory.idx"), 0, true);
    // The 187,500 words are 4.25 MB of digests, several times what the two small budgets hold, so
    // both must spill. The 64 MiB build has room for them all and must give the same index without
    // a single run.
    EXPECT_GE(build(path("parts.idx"), MiB, true), 8u);
    EXPECT_GE(build(path("blocks.idx"), 2 * MiB, false), 2u);
    EXPECT_EQ(build(path("roomy.idx"), 64 * MiB, true), 0u);
    const std::vector<char> expected = read_bytes(path("memory.idx"));
    ASSERT_GT(expected.size(), 3 * MiB);
    // The crowded digests went to the spill, which the merged layout makes too.
    IndexHeader header;
    // Copied out because a char buffer need not be aligned for the header. The size check above
    // makes sure that there are enough bytes.
    std::memcpy(&header, expected.data(), sizeof header);
    EXPECT_GT(header.tables[0].spill_count + header.tables[1].spill_count + header.tables[2].spill_count, 100u);
    for (const char* name : {"parts.idx", "blocks.idx", "roomy.idx"}) {
        EXPECT_TRUE(read_bytes(path(name)) == expected) << name;
    }
    EXPECT_EQ(files_in(dir_), (std::vector<std::string>{"blocks.idx", "list.txt", "memory.idx", "parts.idx",
                                                        "roomy.idx"}));
    EXPECT_EQ(unnamed_files_in(dir_), 0u);
    // And it is an index that serves every hash.
    const KnownSet set = read_index(path("parts.idx"), 2);
    EXPECT_EQ(set.count(HashKind::md5), distinct_of(words, 32).size());
    EXPECT_EQ(set.count(HashKind::sha256), distinct_of(words, 64).size());
}

TEST_F(SortedRunsTest, AFolderThatTakesNoFileIsRefusedAsTheIndexIs) {
    // Making the runs touches no folder yet; the missing one is noticed at the first spill, which
    // is why only that call stands in the try block.
    SortedRuns runs(path("missing/known.idx"));
    DigestBudget budget(MiB, &runs, 1);
    DigestCollector digests(KindSet::all(), &budget);
    digests.add_hex(testing::md5);
    try {
        runs.spill(digests, 1);
        ADD_FAILURE() << "no refusal";
    } catch (const IndexError& error) {
        EXPECT_EQ(std::string(error.what()), "cannot write index " + path("missing/known.idx") +
                                                 ": cannot make a file for its sorted runs in " + path("missing") +
                                                 ": No such file or directory");
    }
}

TEST(FreeDiskBytes, IsWhatStatvfsSaysAndTheMostThereIsWhenUnknown) {
    EXPECT_GT(free_disk_bytes(STDIN_FILENO), 0u);
    // -1 is never an open descriptor, so the question fails. The largest number is given then, so
    // that a failed question cannot pass for a full disk.
    EXPECT_EQ(free_disk_bytes(-1), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace hashsift_server
