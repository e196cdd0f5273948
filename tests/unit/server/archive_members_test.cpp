/*
 * Fixes the text rules for an archive's members: how one is named, whether it is loaded, which ZIP
 * methods are read and how a word is quoted for a shell. The functions get plain strings, types
 * and sizes, so no archive is opened. The two longer tests are tables of one input and its
 * expected result per row. Skip reasons are compared whole, so a change of their wording needs the
 * rows changed too.
 */
#include "server/input/archive_members.h"

#include <gtest/gtest.h>

#include <string>

namespace hashsift_server {
namespace {

TEST(MemberNaming, IsArchiveColonPathWithControlBytesShownAsQuestionMarks) {
    EXPECT_EQ(member_source_name("/srv/set.zip", "reference/hashes.csv"), "/srv/set.zip:reference/hashes.csv");
    // A line feed or an escape in a name never breaks or colours a log line;
    // UTF-8 stays as it is.
    EXPECT_EQ(member_source_name("a.tar", "x\ny\x1b[31m\x7f.md5"), "a.tar:x?y?[31m?.md5");
    // The bytes C5 91 are one letter in UTF-8, though 91 alone would be a control code in Latin-1.
    // Only ASCII controls may be replaced, or such a letter would be broken.
    EXPECT_EQ(member_source_name("a.tar", "Sz\xC5\x91l\xC5\x91.md5"), "a.tar:Sz\xC5\x91l\xC5\x91.md5");
    EXPECT_EQ(member_source_name("a.zip", ""), "a.zip:");
    // The cap of 4096 bytes counts the member's path alone, without the archive's name and colon:
    // 4096 bytes pass whole, while of 5000 the last 904 give way to three dots.
    EXPECT_EQ(member_source_name("a.tar", std::string(4096, 'n')), "a.tar:" + std::string(4096, 'n'));
    EXPECT_EQ(member_source_name("a.tar", std::string(5000, 'n')), "a.tar:" + std::string(4096, 'n') + "...");
}

struct SkipCase {
    const char* path;
    MemberType type;
    std::optional<std::uint64_t> size;
    const char* reason;  // nullptr: loaded
};

TEST(MemberSkipping, OnlyByNameOrTypeAndEmptyFiles) {
    // Near misses show how far each pattern reaches. The pattern readme* takes whatever follows,
    // even README.md5, while news and changes need a document's extension or none: NEWS.md is
    // skipped, news-2024.csv and changes.md5 are loaded. Case does not count, as manual.PDF shows.
    // Document names are looked for in the last part of the path, but __MACOSX counts as a folder
    // too.
    const SkipCase cases[] = {
        // Sources, whatever their names say.
        {"hashes.csv", MemberType::file, 100, nullptr},
        {"reference/hashes.md5", MemberType::file, std::nullopt, nullptr},
        {"changes.md5", MemberType::file, 10, nullptr},
        {"news-2024.csv", MemberType::file, 10, nullptr},
        {"history.db", MemberType::file, 10, nullptr},
        {"data.json", MemberType::file, 10, nullptr},
        {"readme/list.md5", MemberType::file, 10, nullptr},  // only the last part counts
        {"x.md5", MemberType::file, std::nullopt, nullptr},  // a size not given is not empty
        {"README.md5", MemberType::file, 10, "its name is of a document, not a source (readme*)"},
        // The documented list.
        {"README", MemberType::file, 10, "its name is of a document, not a source (readme*)"},
        {"set/ReadMe.txt", MemberType::file, 10, "its name is of a document, not a source (readme*)"},
        {"LICENSE-2.0.txt", MemberType::file, 10, "its name is of a document, not a source (license*)"},
        {"Licence", MemberType::file, 10, "its name is of a document, not a source (licence*)"},
        {"COPYING", MemberType::file, 10, "its name is of a document, not a source (copying)"},
        {"doc/NEWS.md", MemberType::file, 10, "its name is of a document, not a source (news)"},
        {"Changes.rst", MemberType::file, 10, "its name is of a document, not a source (changes)"},
        {"AUTHORS.txt", MemberType::file, 10, "its name is of a document, not a source (authors)"},
        {"manual.PDF", MemberType::file, 10, "its name is of a document, not a source (*.pdf)"},
        {"docs/index.html", MemberType::file, 10, "its name is of a document, not a source (*.html)"},
        {"logo.png", MemberType::file, 10, "its name is of a document, not a source (*.png)"},
        {"set.zip.asc", MemberType::file, 10, "its name is of a document, not a source (*.asc)"},
        {".pdf", MemberType::file, 10, nullptr},  // an extension alone is no document's name
        {"__MACOSX/._hashes.csv", MemberType::file, 10, "what an archiver or desktop adds, not a source"},
        {"set/__MACOSX/x.md5", MemberType::file, 10, "what an archiver or desktop adds, not a source"},
        {"set/._x.md5", MemberType::file, 10, "what an archiver or desktop adds, not a source"},
        {".DS_Store", MemberType::file, 10, "what an archiver or desktop adds, not a source"},
        {"pics/Thumbs.db", MemberType::file, 10, "what an archiver or desktop adds, not a source"},
        // Types and empty files.
        {"set/", MemberType::directory, 0, "a directory"},
        {"link.md5", MemberType::symbolic_link, 0, "a symbolic link"},
        {"again.md5", MemberType::hard_link, 0, "a hard link to another member"},
        {"fifo", MemberType::other, 0, "not a regular file (a device, pipe or socket)"},
        {"empty.md5", MemberType::file, 0, "empty"},
    };
    for (const SkipCase& one : cases) {
        const auto reason = member_skip_reason(one.path, one.type, one.size);
        // A null reason cannot be compared as text, so loaded members take their own branch. In
        // the other, "(loaded)" stands for a missing reason and keeps the failure readable.
        if (one.reason == nullptr) {
            EXPECT_FALSE(reason.has_value()) << one.path << ": " << reason.value_or("");
        } else {
            EXPECT_EQ(reason.value_or("(loaded)"), one.reason) << one.path;
        }
    }
}

TEST(ZipMethods, ReadOnlyThoseOfBoundedMemoryAndNameTheOthers) {
    struct Case {
        const char* format_name;
        const char* name;
        // The method's number in the ZIP format, or -1 for an unknown word. It is not the digit in
        // the word: reduction factors 1 to 4 are methods 2 to 5, so reduced-3 gives 4.
        int number;
        bool read;
        const char* tool;
    };
    const Case cases[] = {
        {"ZIP 1.0 (uncompressed)", "Stored", 0, true, ""},
        {"ZIP 2.0 (deflation)", "Deflate", 8, true, ""},
        {"ZIP 4.6 (bzip)", "bzip2", 12, true, ""},
        {"ZIP 6.3 (zstd)", "zstd", 93, true, ""},
        {"ZIP 6.3 (ppmd-1)", "PPMd", 98, true, ""},
        {"ZIP 2.0 (deflation-64-bit)", "Deflate64", 9, false, "unzip"},
        {"ZIP 1.0 (shrinking)", "Shrink", 1, false, "unzip"},
        {"ZIP 1.0 (reduced-3)", "Reduce", 4, false, "unzip"},
        {"ZIP 1.0 (imploded)", "Implode", 6, false, "unzip"},
        {"ZIP 6.3 (lzma)", "LZMA", 14, false, "bsdtar"},
        {"ZIP 6.3 (xz)", "xz", 95, false, "bsdtar"},
        // A word not known here is named as libarchive says it.
        {"ZIP 6.3 (wav-pack)", "wav-pack", -1, false, ""},
        {"ZIP 2.0 (\?\?)", "\?\?", -1, false, ""},
    };
    for (const Case& one : cases) {
        const ZipMethod method = zip_method(one.format_name);
        EXPECT_EQ(method.name, one.name) << one.format_name;
        EXPECT_EQ(method.number, one.number) << one.format_name;
        EXPECT_EQ(method.read, one.read) << one.format_name;
        EXPECT_EQ(method.tool, one.tool) << one.format_name;
        EXPECT_EQ(method.reason.empty(), one.read) << one.format_name;
    }
}

TEST(ShellWords, PlainWordsStayAndOthersAreQuoted) {
    EXPECT_EQ(shell_word("/srv/reference_2024.03.1.zip"), "/srv/reference_2024.03.1.zip");
    EXPECT_EQ(shell_word("reference/hashes.csv"), "reference/hashes.csv");
    EXPECT_EQ(shell_word("my set.zip"), "'my set.zip'");
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again. The dollar sign and semicolon stay inside quotes, where
    // the shell takes them literally.
    EXPECT_EQ(shell_word("it's $HOME;rm"), "'it'\\''s $HOME;rm'");
    // Left bare, an empty word would vanish from the command line and shift the arguments after
    // it.
    EXPECT_EQ(shell_word(""), "''");
}

}  // namespace
}  // namespace hashsift_server
