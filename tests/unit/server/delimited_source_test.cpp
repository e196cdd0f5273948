/*
 * Feeds made-up CSV and hashdeep lists to the delimited reader and checks which values become
 * hashes, which rows are reported and which headers are refused. In-memory text goes through
 * `read`, which drives a `DelimitedReader` by hand and can cut its input into small pieces. The
 * last test goes through `read_file`, which opens a real file, plain or gzip, as a `SourceStream`.
 * Both helpers return the counts, the log text and a catalog built from the collected digests, so
 * a test can compare what was counted, what was said and what a lookup finds.
 */
#include "server/formats/delimited_source.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <sstream>
#include <string>

#include "compression_fixtures.h"
#include "server/formats/column_names.h"
#include "server/lookup/catalog.h"
#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::md5;
using testing::md5b;
using testing::sha1;
using testing::sha256;

// What one run leaves behind, kept past the reader and collector that are local to the helpers. A
// refused file yields no `Read` at all: the `LoadError` passes through to the test.
struct Read {
    SourceCounts counts;
    std::string log;
    std::shared_ptr<HashCatalog> catalog;
};

// With the default `piece` the whole text goes in as one feed: `substr` clamps the length and `at`
// becomes npos, which ends the loop. A `piece` of 0 would loop for ever. Empty text is not fed at
// all and meets just `begin` and `end`.
Read read(const std::string& text, DelimitedReader::Dialect dialect, std::size_t piece = std::string::npos,
          KindSet kinds = KindSet::all()) {
    DigestCollector digests(kinds);
    std::ostringstream log;
    Rejections rejections(log, LoadSettings::default_shown);
    DelimitedReader reader(digests, rejections);
    // The name given here is the prefix of each report, which is why expected logs start with
    // "f:".
    reader.begin("f", dialect);
    for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(std::string_view(text).substr(at, piece));
    // A last row without a line feed is complete only once the input is known to be over, so the
    // counts and digests are taken after this call.
    reader.end();
    return {reader.counts(), log.str(), std::make_shared<HashCatalog>(KnownSet::build(digests, ""))};
}

TEST(ColumnKind, NamingRule) {
    // Case, quotes, blanks and punctuation make no difference, and one trailing "hash" is allowed:
    // "sha256_hash" is SHA-256. A second one ("md5hashhash"), one in front ("hashmd5") or another
    // ending ("md5sum") leaves the column without a kind.
    const std::pair<const char*, std::optional<HashKind>> cases[] = {
        {"md5", HashKind::md5},       {"MD5", HashKind::md5},         {"\"SHA-1\"", HashKind::sha1},
        {"sha256_hash", HashKind::sha256}, {"Sha256", HashKind::sha256}, {"SHA 1", HashKind::sha1},
        {"md5hash", HashKind::md5},   {"`sha1`", HashKind::sha1},     {"MD5_HASH", HashKind::md5},
        {"md5sum", std::nullopt},     {"sha", std::nullopt},          {"sha512", std::nullopt},
        {"hash", std::nullopt},       {"", std::nullopt},             {"filename", std::nullopt},
        {"hashmd5", std::nullopt},    {"md5hashhash", std::nullopt},  {"a very long column name indeed", std::nullopt},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(column_kind(name), kind) << name;
}

std::string upper(std::string hex) {
    // The cast to unsigned char matters because `toupper` is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// What PowerShell's Get-FileHash | Export-Csv writes: a column named Hash
// whichever the algorithm, its values in capitals, every field quoted, CR LF;
// Windows PowerShell puts a #TYPE line first.
const std::string get_filehash_header = "\"Algorithm\",\"Hash\",\"Path\"\r\n";
// Quotes inside the arguments are not doubled, so a hash or path containing one would give a
// malformed row.
std::string get_filehash_row(const char* algorithm, const std::string& hash, const char* path) {
    return "\"" + std::string(algorithm) + "\",\"" + hash + "\",\"" + path + "\"\r\n";
}
// Three lengths in one column, so no single kind can be fixed from the header. The comma in the
// last path must stay inside its quotes, or that row would have four fields under a header of
// three.
const std::string get_filehash_rows = get_filehash_row("SHA256", upper(sha256), "C:\\evidence\\empty.txt") +
                                      get_filehash_row("MD5", upper(md5b), "C:\\evidence\\Sz?l?.txt") +
                                      get_filehash_row("SHA1", upper(sha1), "C:\\evidence\\a, b.txt");

// CSV's column named "hash", whatever the kind: the rule above says no to it.
TEST(ColumnKind, CsvAlsoTakesAColumnNamedHash) {
    // Each name is put to both functions, since a plain "hash" column must be accepted without
    // being taken for one particular kind.
    for (const char* name : {"Hash", "hash", "HASH", "\"Hash\"", " hash ", "_hash-"}) {
        EXPECT_TRUE(names_any_kind(name)) << name;
        EXPECT_EQ(column_kind(name), std::nullopt) << name;
    }
    // The whole name has to be "hash": "has h x" fails even with its blanks removed, as "hashx",
    // and names that do tell a kind, such as "md5", belong to the other rule.
    for (const char* name : {"hashes", "hashhash", "filehash", "md5", "md5 hash", "sha256_hash", "", "has h x"}) {
        EXPECT_FALSE(names_any_kind(name)) << name;
    }
}

TEST(CsvReader, ColumnsQuotingAndBadValues) {
    using Dialect = DelimitedReader::Dialect;
    // `hashes` counts values and `rejected` counts reports, so one row with three good columns
    // adds 3 to the first.
    struct Case {
        const char* what;
        std::string text;
        std::uint64_t hashes, rejected;
    };
    // Absence is not an error: an empty value or a blank line adds to neither count, so "md5,sha1"
    // followed by a row with just a SHA-1, a blank line and a row with just an MD5 gives 2 and 0.
    // A wrong length, a non-hex character, a wrong number of fields or text after a closing quote
    // costs one rejection.
    const Case cases[] = {
        {"plain", "name,MD5,size\na," + md5 + ",3\nb," + md5b + ",4\n", 2, 0},
        {"quoted header and fields", "\"name\",\"SHA-1\"\n\"x, y\"," + sha1 + "\n", 1, 0},
        {"doubled quotes and a line feed in a name",
         "name,md5\n\"say \"\"hi\"\",\nnew line\"," + md5 + "\n", 1, 0},
        {"quoted hash", "md5\n\"" + md5 + "\"\n", 1, 0},
        {"three kinds side by side", "md5,sha1,sha256\n" + md5 + "," + sha1 + "," + sha256 + "\n", 3, 0},
        {"CR LF and no final line feed", "md5,name\r\n" + md5 + ",a\r\n" + md5b + ",b", 2, 0},
        {"empty value and blank line skipped", "md5,sha1\n," + sha1 + "\n\n" + md5 + ",\n", 2, 0},
        {"wrong length in its column", "md5\n" + sha1 + "\n", 0, 1},
        {"non-hex", "md5\n" + std::string(32, 'z') + "\n", 0, 1},
        {"too few fields", "name,md5,size\na," + md5 + "\n", 0, 1},
        {"too many fields", "md5,name\n" + md5 + ",a,b\n", 0, 1},
        {"very long field cut, still rejected", "md5\n" + std::string(1000, 'a') + "\n", 0, 1},
        {"text after a closing quote", "md5\n\"" + md5 + "\"x\n", 0, 1},
        {"header only", "md5,sha256\n", 0, 0},
        {"BOM-less spaces around values", "md5 , name\n " + md5 + " ,a\n", 1, 0},
        // A column named Hash: each value of the kind its length tells.
        {"Get-FileHash, Windows PowerShell's #TYPE first",
         "#TYPE Microsoft.Powershell.Utility.FileHash\r\n" + get_filehash_header + get_filehash_rows, 3, 0},
        {"Get-FileHash, PowerShell 7's -IncludeTypeInformation",
         "#TYPE Microsoft.PowerShell.Commands.FileHashInfo\r\n" + get_filehash_header + get_filehash_rows, 3, 0},
        {"Get-FileHash, no #TYPE", get_filehash_header + get_filehash_rows, 3, 0},
        {"SHA384, and a length of no kind",
         get_filehash_header + get_filehash_row("SHA384", std::string(96, 'A'), "x") + get_filehash_row("MD5", "ABC", "y"),
         0, 2},
        {"hash: unquoted, lower case, another order", "path,hash\nx," + md5 + "\n", 1, 0},
        {"hash beside a column of one kind", "md5,hash\n" + md5b + "," + sha1 + "\n", 2, 0},
    };
    for (const auto& c : cases) {
        // The uncut read is checked against the table first and then serves as the reference for
        // the cut ones.
        const Read got = read(c.text, Dialect::csv);
        EXPECT_EQ(got.counts.hashes, c.hashes) << c.what << "\n" << got.log;
        EXPECT_EQ(got.counts.rejected, c.rejected) << c.what << "\n" << got.log;
        // Pieces may end anywhere, inside quotes and between CR and LF.
        for (std::size_t piece : {1u, 2u, 7u}) {
            // Pieces of one byte put a boundary at every position, so state such as "inside
            // quotes" or "CR just seen" has to survive from one feed to the next. Comparing whole
            // logs also compares line numbers and quoted excerpts.
            const Read split = read(c.text, Dialect::csv, piece);
            EXPECT_EQ(split.counts.hashes, c.hashes) << c.what << " in pieces of " << piece;
            EXPECT_EQ(split.log, got.log) << c.what << " in pieces of " << piece;
        }
    }
}

TEST(CsvReader, AnswersHoldWhatWasRead) {
    // The second row leaves its SHA-256 field empty, so two rows with two hash columns give three
    // digests, not four.
    const Read got = read("Name,\"MD5\",Sha256_Hash\n\"a,b\"," + md5 + "," + sha256 + "\nc," + md5b + ",\n",
                          DelimitedReader::Dialect::csv);
    EXPECT_TRUE(testing::contains_hex(*got.catalog, md5));
    EXPECT_TRUE(testing::contains_hex(*got.catalog, md5b));
    EXPECT_TRUE(testing::contains_hex(*got.catalog, sha256));
    EXPECT_EQ(got.catalog->total(), 3u);
}

TEST(CsvReader, ReportsRowsByTheirFirstLine) {
    const Read got = read("name,md5\n\"two\nlines\",bad\nx,y,z\n", DelimitedReader::Dialect::csv);
    EXPECT_EQ(got.log,
              "f:2: not an MD5 value in column \"md5\", skipped: \"bad\"\n"
              "f:4: a row of 3 fields under a header of 2, skipped: \"x,y,z\"\n");
}

TEST(CsvReader, AHeaderWithoutHashColumnsIsRefused) {
    // A list without a hash column would otherwise load as an empty one and answer every lookup
    // with "unknown".
    EXPECT_THROW(read("name,size\na,1\n", DelimitedReader::Dialect::csv), LoadError);
    // The "#TYPE" line is passed over only as the first line, and names nothing.
    EXPECT_THROW(read("#TYPE Microsoft.Powershell.Utility.FileHash\nPath\nC:\\a\n", DelimitedReader::Dialect::csv),
                 LoadError);
    // Here "Path" is already the header, so a "#TYPE" line after it cannot rescue the file.
    EXPECT_THROW(read("Path\n#TYPE x\n", DelimitedReader::Dialect::csv), LoadError);
}

TEST(CsvReader, AColumnNamedHashTakesEachValueByItsLength) {
    const std::string text = "#TYPE Microsoft.Powershell.Utility.FileHash\r\n" + get_filehash_header + get_filehash_rows;
    const Read got = read(text, DelimitedReader::Dialect::csv);
    // Together with the total of 3 this shows that each value was stored under its own kind and
    // that nothing else was stored.
    for (const std::string& hex : {sha256, md5b, sha1}) EXPECT_TRUE(testing::contains_hex(*got.catalog, hex)) << hex;
    EXPECT_EQ(got.catalog->total(), 3u);
    // Lines count from the #TYPE line; the kinds a value may be are named.
    EXPECT_EQ(read("#TYPE x\r\n" + get_filehash_header + get_filehash_row("MD5", "ABC", "y"),
                   DelimitedReader::Dialect::csv).log,
              "f:3: not an MD5, SHA-1 or SHA-256 value in column \"Hash\", skipped: \"ABC\"\n");
}

// -d keeps the kinds it names out value by value: the others are judged,
// counted as of kinds not loaded, and not held.
TEST(CsvReader, KindsLeftOutOfAColumnNamedHashValueByValue) {
    // A default `KindSet` is the empty starting point here; the one `add` makes it hold MD5 alone.
    KindSet md5_only;
    md5_only.add(HashKind::md5);
    const Read got = read("Hash\n" + md5b + "\n" + sha256 + "\n" + sha1 + "\nnothex\n", DelimitedReader::Dialect::csv,
                          std::string::npos, md5_only);
    // The SHA-1 and SHA-256 values still count as hashes, giving 3, while the catalog below holds
    // 1. "nothex" fits no kind, so it is a rejection and not a value left out.
    EXPECT_EQ(got.counts.hashes, 3u);
    EXPECT_EQ(got.counts.rejected, 1u);
    EXPECT_TRUE(testing::contains_hex(*got.catalog, md5b));
    EXPECT_FALSE(testing::contains_hex(*got.catalog, sha256));
    EXPECT_EQ(got.catalog->total(), 1u);
}

// hashdeep names its columns itself: "hash" is no column of it.
TEST(HashdeepReader, AColumnNamedHashIsNoneOfIts) {
    // The columns line is well formed apart from naming no kind, so the refusal comes from "hash"
    // alone; the CSV dialect accepts that same name.
    EXPECT_THROW(read("%%%% HASHDEEP-1.0\n%%%% size,hash,filename\n", DelimitedReader::Dialect::hashdeep), LoadError);
}

TEST(HashdeepReader, ColumnOrdersAndNamesWithCommas) {
    using Dialect = DelimitedReader::Dialect;
    const std::string preamble = "%%%% HASHDEEP-1.0\n";
    // Comment lines stand between the columns line and the rows, one of them a bare "##", and must
    // be neither parsed as rows nor reported.
    const std::string comments = "## Invoked from: /home/x\n## $ hashdeep -r .\n##\n";
    struct Case {
        const char* what;
        std::string text;
        std::uint64_t hashes, rejected;
    };
    // The file name is the last column and takes the rest of the line: "/a,b,c.txt" under
    // "sha1,size,filename" is one name, not three fields too many. Quotes have no meaning in this
    // dialect. A row that comes before any columns line is rejected as a row, without refusing the
    // file.
    const Case cases[] = {
        {"size,md5,sha256,filename",
         preamble + "%%%% size,md5,sha256,filename\n" + comments + "12," + md5 + "," + sha256 + ",/a/b\n", 2, 0},
        {"sha1 first, name with commas",
         preamble + "%%%% sha1,size,filename\n" + comments + sha1 + ",3,/a,b,c.txt\n", 1, 0},
        {"md5 only", preamble + "%%%% md5,size,filename\n" + md5 + ",0,x\r\n" + md5b + ",1,y\n", 2, 0},
        {"hash columns only", preamble + "%%%% md5,sha1\n" + md5 + "," + sha1 + "\n", 2, 0},
        {"row before the columns line", preamble + md5 + ",1,x\n", 0, 1},
        {"short row", preamble + "%%%% size,md5,sha256,filename\n12," + md5 + "\n", 0, 1},
        {"bad value", preamble + "%%%% size,md5,filename\n1,xyz,a\n", 0, 1},
        {"quotes are part of the name", preamble + "%%%% md5,filename\n" + md5 + ",\"a\"\n", 1, 0},
    };
    for (const auto& c : cases) {
        const Read got = read(c.text, Dialect::hashdeep);
        EXPECT_EQ(got.counts.hashes, c.hashes) << c.what << "\n" << got.log;
        EXPECT_EQ(got.counts.rejected, c.rejected) << c.what << "\n" << got.log;
        // Five bytes is shorter than the preamble, the columns line and a digest, so each of them
        // arrives split over several feeds.
        for (std::size_t piece : {1u, 5u}) {
            const Read split = read(c.text, Dialect::hashdeep, piece);
            EXPECT_EQ(split.counts.hashes, c.hashes) << c.what << " in pieces of " << piece;
            EXPECT_EQ(split.log, got.log) << c.what << " in pieces of " << piece;
        }
    }
}

TEST(HashdeepReader, ReportsFileAndLine) {
    // The preamble, the columns line and the comment all count as lines, which puts the bad row at
    // 4.
    const Read got = read("%%%% HASHDEEP-1.0\n%%%% size,md5,filename\n## c\n5,nothex,a\n",
                          DelimitedReader::Dialect::hashdeep);
    EXPECT_EQ(got.log, "f:4: not an MD5 value in column \"md5\", skipped: \"nothex\"\n");
}

using testing::TempDir;

// Reads a file as the server does, on `threads` threads; the log's name of
// the file written "F".
Read read_file(const std::string& path, unsigned threads) {
    DigestCollector digests;
    std::ostringstream log;
    LoadSettings settings;
    // The thread count goes both into the settings and to the stream below, so the two agree on
    // how many threads the run may use.
    settings.threads = threads;
    Rejections rejections(log, settings.max_shown);
    SourceStream stream(SourceFile::open(path, log), threads);
    const SourceCounts counts =
        read_delimited_source(stream, DelimitedReader::Dialect::csv, {digests, rejections, log, settings});
    std::string text = log.str();
    // The plain and the compressed file have different paths, so their logs can be compared only
    // after this. The loop ends because each replacement shortens the text, the path being longer
    // than one character.
    for (std::size_t at; (at = text.find(path)) != std::string::npos;) text = text.substr(0, at) + "F" + text.substr(at + path.size());
    return {counts, text, std::make_shared<HashCatalog>(KnownSet::build(digests, ""))};
}

// A compressed file is decompressed on a thread of its own, blocks ahead of
// the parsing: the same rows, values and reports as the plain file; damage
// comes out where the data ends; a reader that stops early stops it.
TEST_F(TempDir, ACompressedFileIsDecompressedAheadOfTheParsing) {
    // A fixed seed gives the same rows on each run.
    std::mt19937_64 rng(9);
    std::string text = "name,md5,size\n";
    for (int i = 0; i < 150000; ++i) {
        // The bad value falls on rows 3, 20014, 40025 and so on up to 140080, eight in all, spread
        // over the file so that reports come from early and late blocks alike.
        const std::string value = i % 20011 == 3 ? "not a hash" : testing::random_hex(rng, 32);
        text += "\"file, " + std::to_string(i) + "\"," + value + "," + std::to_string(i) + "\n";
    }
    const Read plain = read_file(write("plain.csv", text), 1);
    // An assertion, since the comparisons below mean little if the plain file itself was misread.
    ASSERT_EQ(plain.counts.rejected, 8u);
    for (const unsigned threads : {1u, 2u}) {
        const Read zipped = read_file(write("list.csv.gz", testing::gzip(text)), threads);
        EXPECT_EQ(zipped.counts.rows, plain.counts.rows) << threads;
        EXPECT_EQ(zipped.counts.hashes, plain.counts.hashes) << threads;
        EXPECT_EQ(zipped.counts.rejected, plain.counts.rejected) << threads;
        EXPECT_EQ(zipped.log, plain.log) << threads;
        EXPECT_EQ(zipped.catalog->count(HashKind::md5), plain.catalog->count(HashKind::md5)) << threads;

        std::string damaged = testing::gzip(text);
        // One flipped bit three quarters of the way in: the header and many rows decompress well
        // before the damage is met.
        damaged[damaged.size() * 3 / 4] ^= 0x20;
        const std::string path = write("damaged.csv.gz", damaged);
        EXPECT_THROW(
            {
                try {
                    read_file(path, threads);
                } catch (const LoadError& error) {
                    // `rfind` with position 0 tests for a prefix, so the message may go on with
                    // details after these words.
                    EXPECT_EQ(std::string(error.what()).rfind("cannot read hash file " + path + ": corrupt gzip data", 0), 0u)
                        << error.what();
                    // Thrown again so that the enclosing EXPECT_THROW still sees a `LoadError`;
                    // swallowing it here would fail the test.
                    throw;
                }
            },
            LoadError);
        // The header names no hash column: refused at once, many blocks before the end.
        const std::string headless = write("nohash.csv.gz", testing::gzip("name,size\n" + text));
        EXPECT_THROW(read_file(headless, threads), LoadError);
    }
}

}  // namespace
}  // namespace hashsift_server
