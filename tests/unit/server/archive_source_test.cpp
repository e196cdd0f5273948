/*
 * Writes small archives to a temporary directory and reads them back as the loader would, from
 * file or pipe through decompression to the single members. The first bytes of a SourceStream
 * choose the format, and an ArchiveReader on that stream then hands out each member as a
 * SourceStream of its own. All members draw on the one archive stream, so they are read in order,
 * and asking for the next ends the reading of the one before. Damage and unsupported forms arrive
 * as LoadError, whose text the tests compare because it tells the user what to do.
 */
#include "server/input/archive_source.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_fixtures.h"
#include "compression_fixtures.h"
#include "server/input/source.h"
#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::ArchiveKind;
using testing::Member;
using testing::TempDir;

std::string lines(const std::string& tag, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += tag + " line " + std::to_string(i) + "\n";
    return text;
}

// Reads until a read gives 0, taking only the bytes each read reports, so short reads do no harm.
// The piece must be at least 1, or the loop ends at once with nothing.
std::string read_all(SourceStream& stream, std::size_t piece) {
    std::string all;
    std::string buffer(piece, '\0');
    for (std::size_t got; (got = stream.read(buffer.data(), buffer.size())) > 0;) all.append(buffer, 0, got);
    return all;
}

// What an archive gives, member by member, or the refusal.
struct Outcome {
    // Holds only members read to their end: when reading one throws, its pair is never added,
    // while those before it stay.
    std::vector<std::pair<std::string, std::string>> members;  // name, content
    std::string log;
    std::string error;
};

class Archives : public TempDir {
protected:
    // Reads each member fully before asking for the next. A LoadError becomes the outcome's error
    // instead of leaving the function, and the log is copied after the catch, so lines written
    // before a refusal are kept. The log is declared outside the try block because the stream and
    // the reader write to it and must be gone before it is.
    Outcome read_archive(const std::string& path, std::size_t piece = 4096, unsigned threads = 2) {
        Outcome outcome;
        std::ostringstream log;
        try {
            SourceStream stream(SourceFile::open(path, log), threads);
            const auto format = detect_archive(stream.first_bytes());
            if (!format) throw LoadError("no archive");
            ArchiveReader archive(stream, *format, log, threads);
            while (const auto member = archive.next()) {
                outcome.members.emplace_back(member->path(), read_all(*member, piece));
            }
        } catch (const LoadError& error) {
            outcome.error = error.what();
        }
        outcome.log = log.str();
        return outcome;
    }
};

TEST(DetectArchive, ByMagicBytesOnly) {
    std::string posix_tar(512, '\0');
    posix_tar.replace(0, 5, "a.md5");
    // The literal is split because \000 would be read as one octal escape, leaving it too short
    // for the 8 bytes asked for. The explicit length is needed too, as the string would otherwise
    // stop at the NUL.
    posix_tar.replace(257, 8, std::string("ustar\0" "00", 8));
    std::string gnu_tar = posix_tar;
    gnu_tar.replace(257, 8, std::string("ustar  \0", 8));
    std::string text_like_tar(600, 'x');
    text_like_tar.replace(257, 7, "ustar  ");  // no NUL: a line of text
    EXPECT_EQ(detect_archive(std::string("PK\x03\x04\x14\0", 6)), ArchiveFormat::zip);
    // An empty zip has no member header and is just its end record: 4 bytes of signature and 18
    // more, 22 in all.
    EXPECT_EQ(detect_archive(std::string("PK\x05\x06", 4) + std::string(18, '\0')), ArchiveFormat::zip);
    EXPECT_EQ(detect_archive(posix_tar), ArchiveFormat::tar);
    EXPECT_EQ(detect_archive(gnu_tar), ArchiveFormat::tar);
    // Without a length the literal ends at its NUL, so this passes just the six bytes of the 7z
    // signature, and they are enough.
    EXPECT_EQ(detect_archive("7z\xBC\xAF\x27\x1C\0\x04"), ArchiveFormat::seven_zip);
    EXPECT_EQ(detect_archive(text_like_tar), std::nullopt);
    EXPECT_EQ(detect_archive(posix_tar.substr(0, 262)), std::nullopt);  // cut before its magic's end
    EXPECT_EQ(detect_archive("PK is not a zip\n"), std::nullopt);
    EXPECT_EQ(detect_archive(testing::md5 + "  a\n"), std::nullopt);
    EXPECT_EQ(detect_archive(""), std::nullopt);
}

TEST_F(Archives, MembersComeInOrderNamedArchiveColonMemberOthersPassedOverWithALine) {
    const std::vector<Member> members = {
        {"set/", ""},
        {"set/README.txt", "read me"},
        {"set/a.md5", lines("a", 2000)},
        {"set/empty.md5", ""},
        {"set/b.csv", lines("b", 30000)},
    };
    for (const ArchiveKind kind : {ArchiveKind::zip_deflate, ArchiveKind::zip_stored, ArchiveKind::tar}) {
        const std::string path = write("set.archive", testing::archive_of(kind, members));
        // One byte at a time, a size that does not line up with blocks of 512 or 4096, and one
        // larger than either member (22890 and 378890 bytes): the caller's buffer must not change
        // what is read.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
            const Outcome outcome = read_archive(path, piece);
            ASSERT_EQ(outcome.error, "") << piece;
            ASSERT_EQ(outcome.members.size(), 2u);
            EXPECT_EQ(outcome.members[0].first, path + ":set/a.md5");
            EXPECT_TRUE(outcome.members[0].second == members[2].content);
            EXPECT_EQ(outcome.members[1].first, path + ":set/b.csv");
            EXPECT_TRUE(outcome.members[1].second == members[4].content);
            EXPECT_EQ(outcome.log, "skipped " + path + ":set/: a directory\n" +
                                   "skipped " + path + ":set/README.txt: its name is of a document, not a source (readme*)\n" +
                                   "skipped " + path + ":set/empty.md5: empty\n");
        }
    }
}

TEST_F(Archives, ATarIsReadTheSameCompressedAndThroughAPipe) {
    const std::vector<Member> members = {{"one.md5", lines("one", 50000)}, {"two.md5", lines("two", 7)}};
    const std::string tar = testing::archive_of(ArchiveKind::tar, members);
    for (const Compression compression : {Compression::none, Compression::gzip, Compression::zstd}) {
        const std::string data = compression == Compression::none ? tar : testing::compress(compression, tar);
        const std::string path = write("t", data);
        const Outcome outcome = read_archive(path);
        ASSERT_EQ(outcome.error, "");
        ASSERT_EQ(outcome.members.size(), 2u);
        EXPECT_TRUE(outcome.members[0].second == members[0].content);
        EXPECT_TRUE(outcome.members[1].second == members[1].content);

        const std::string fifo = path + ".fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opening a FIFO for writing waits until a reader opens it, so the writer needs its own
        // thread; on this one the test would hang.
        std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << data; });
        const Outcome piped = read_archive(fifo);
        // Joined before the next ASSERT, which returns from the test on failure: destroying a
        // thread not yet joined ends the whole process.
        writer.join();
        EXPECT_EQ(piped.error, "");
        ASSERT_EQ(piped.members.size(), 2u);
        EXPECT_EQ(piped.members[0].first, fifo + ":one.md5");
        EXPECT_TRUE(piped.members[0].second == members[0].content);
        EXPECT_TRUE(piped.members[1].second == members[1].content);
        // Each round uses the same name, and mkfifo fails if it still exists.
        std::filesystem::remove(fifo);
    }
}

TEST_F(Archives, ATarThatStopsOrGoesOnPastItsEndIsRefused) {
    const std::vector<Member> members = {{"a.md5", lines("a", 100)}, {"b.md5", lines("b", 100)},
                                         {"c.md5", lines("c", 100)}};
    // Each content is 10 * 9 + 90 * 10 = 990 bytes, which tar pads to 1024. With one header block
    // of 512 a member takes 1536 bytes, so the second header lies at 1536 and the third at 3072.
    const std::string tar = testing::archive_of(ArchiveKind::tar, members);
    const std::size_t second = testing::tar_header_at(members, 1);
    const std::size_t third = testing::tar_header_at(members, 2);
    std::string zeroed = tar;  // the second member's header lost
    zeroed.replace(second, testing::tar_block, testing::tar_block, '\0');
    struct Case {
        std::string data;
        std::string reason;
    };
    // The first two stop on a member's boundary, where only the missing zero blocks tell that
    // something was lost. The other two go on after a zero block, and the byte named is where the
    // data after it begins: for a lost header at 1536 that is 2048, one block further.
    const Case cases[] = {
        {tar.substr(0, third), "truncated tar archive: it ends after its member b.md5 without the zero blocks that "
                               "end a tar archive"},
        {tar.substr(0, tar.size() - 1024), "truncated tar archive: it ends after its member c.md5 without the zero "
                                           "blocks that end a tar archive"},
        {zeroed, "damaged tar archive at byte " + std::to_string(second + testing::tar_block) +
                     ": data follows the zero block that ends it, after its member a.md5: a member's header lost, "
                     "or archives one after another"},
        {tar + tar, "damaged tar archive at byte " + std::to_string(tar.size()) +
                        ": data follows the zero block that ends it, after its member c.md5: a member's header "
                        "lost, or archives one after another"},
    };
    for (const Case& one : cases) {
        for (const bool compressed : {false, true}) {
            // Compressed, the archive is read in turn, its end looked at in
            // the blocks kept; as it is, where it lies.
            const std::string path = write("t", compressed ? testing::gzip(one.data) : one.data);
            const Outcome outcome = read_archive(path);
            std::string reason = one.reason;
            if (compressed && reason.starts_with("damaged")) {
                // Only the damaged cases name a byte, and in a compressed file it counts
                // decompressed data. The first colon is the one right after the number, so the
                // words land between the two.
                reason.insert(reason.find(':'), " of its decompressed data");
            }
            EXPECT_EQ(outcome.error, "cannot read hash file " + path + ": " + reason) << compressed;
        }
    }
    // Zeros after the end, as tar pads its last record, are the end still.
    const Outcome padded = read_archive(write("t", tar + std::string(9 * 1024, '\0')));
    EXPECT_EQ(padded.error, "");
    EXPECT_EQ(padded.members.size(), 3u);
}

TEST_F(Archives, AMemberLeftUnreadIsReadAtTheNextSoThatItsDamageIsFound) {
    // Longer than the first bytes a source is told by: read only in part.
    std::string zip = testing::archive_of(ArchiveKind::zip_stored, {{"a.md5", lines("a", 10000)}, {"b.md5", "b"}});
    const std::string good = zip;
    // A byte of a's stored data flipped: its CRC fails at its end.
    zip[zip.find("a line 9000")] ^= 1;
    std::ostringstream log;
    SourceStream stream(SourceFile::open(write("z.zip", zip), log), 1);
    ArchiveReader archive(stream, ArchiveFormat::zip, log, 1);
    const std::unique_ptr<SourceStream> first = archive.next();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->first_bytes().starts_with("a line 0\na line 1\n"));
    // The call for the second member first reads the rest of a.md5 and so reaches its failing CRC.
    // The error must name a.md5, the member left behind, and not the one asked for.
    try {
        archive.next();
        FAIL() << "the damaged member passed";
    } catch (const LoadError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("cannot read hash file " + path("z.zip") +
                                                          ":a.md5: damaged zip archive at byte "))
            << error.what();
    }

    // Undamaged, the next member comes, and what was handed out for the one
    // before reads nothing more.
    SourceStream sound(SourceFile::open(write("good.zip", good), log), 1);
    ArchiveReader again(sound, ArchiveFormat::zip, log, 1);
    const std::unique_ptr<SourceStream> a = again.next();
    const std::unique_ptr<SourceStream> b = again.next();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->path(), path("good.zip") + ":b.md5");
    EXPECT_EQ(again.member_size(), 1u);
    EXPECT_EQ(read_all(*b, 100), "b");
    char bytes[100];
    std::size_t from_a = 0;
    // Reading from a after the archive has moved on gives the first bytes already held and then 0.
    // If it drew on the archive, it would take data belonging to later members.
    for (std::size_t got; (got = a->read(bytes, sizeof bytes)) > 0;) from_a += got;
    EXPECT_EQ(from_a, a->first_bytes().size());  // its first bytes, and no more
    EXPECT_EQ(again.next(), nullptr);
}

TEST_F(Archives, AZipOrA7zThatCannotBeReadWhereItLiesIsRefusedWithWhatToDo) {
    const std::string zip = testing::archive_of(ArchiveKind::zip_deflate, {{"a.md5", "x"}});
    const std::string compressed = write("z.gz", testing::gzip(zip));
    EXPECT_EQ(read_archive(compressed).error,
              "cannot read hash file " + compressed + ": a zip archive compressed with gzip, which must be read "
              "where it lies (its directory is at its end): decompress it first and name the zip file");
    const std::string fifo = path("z.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << zip; });
    EXPECT_EQ(read_archive(fifo).error,
              "cannot read hash file " + fifo + ": a zip archive in a pipe, which must be read where it lies (its "
              "directory is at its end): save it to a file and name that");
    writer.join();
    // The explicit length keeps the NUL and the byte after it. The rest is only filler, since the
    // archive is refused for its format before its content matters.
    const std::string seven = write("s.7z", std::string("7z\xBC\xAF\x27\x1C\0\x04", 8) + std::string(100, '\0'));
    EXPECT_TRUE(read_archive(seven).error.starts_with("cannot read hash file " + seven + ": a 7z archive, which this "
                                                      "server does not read: libarchive decompresses 7z data with no "
                                                      "limit on the memory its header asks for;"));
}

TEST_F(Archives, AZipCutShortHasNoEndRecord) {
    const std::string zip = testing::archive_of(ArchiveKind::zip_deflate, {{"a.md5", lines("a", 5000)}});
    // The first half still begins with a member's signature, so it is detected as a zip, but the
    // end record is gone and no member can be found through the directory.
    const std::string path = write("cut.zip", zip.substr(0, zip.size() / 2));
    EXPECT_EQ(read_archive(path).error,
              "cannot read hash file " + path + ": damaged zip archive: the record at its end that says where its "
              "directory lies is missing (cut short, or damaged at its end)");
}

TEST_F(Archives, TheSourcesOwnFailureIsToldAsItIsWithTheMember) {
    const std::string tar = testing::archive_of(ArchiveKind::tar, {{"a.md5", lines("a", 400000)}});
    std::string gz = testing::gzip(tar);
    gz.resize(gz.size() / 2);
    const std::string path = write("cut.tar.gz", gz);
    // The gzip layer's own message comes through rather than one about a truncated tar. The first
    // "member" in it is a gzip member, the one in parentheses the archive's, and the path is the
    // archive's alone, since the fault lies in the file as a whole.
    EXPECT_EQ(read_archive(path).error,
              "cannot read hash file " + path + ": truncated gzip data: it ends within a member (in its member a.md5)");
}

}  // namespace
}  // namespace hashsift_server
