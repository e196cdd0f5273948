/*
 * Checks how a source's format is told from its leading bytes, with no file name involved.
 * `detect_format` gets the bytes and either returns a `SourceFormat` or throws `LoadError`. The
 * tests cover the formats it tells apart, the encodings and binary data it refuses, and an index
 * cut off inside its magic word.
 */
#include "server/formats/detect.h"

#include <gtest/gtest.h>

#include <string>

#include "server/input/source.h"

namespace hashsift_server {
namespace {

TEST(DetectFormat, ByContentAlone) {
    const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
    // Strings with NUL bytes need an explicit length, or they would end at the first NUL. A line
    // that starts with a digest stays text even when the path after it ends in ",sha1", which
    // alone would look like a column name. Of the lines starting with "#", just a "#TYPE" first
    // line is looked past for a header.
    const std::pair<std::string, SourceFormat> cases[] = {
        {std::string("SQLite format 3\0\x10\0", 19), SourceFormat::sqlite},
        {std::string("\x89HSIDX\r\n\1\0\0\0", 12), SourceFormat::index},
        {"%%%% HASHDEEP-1.0\n%%%% size,md5,filename\n", SourceFormat::hashdeep},
        {"name,MD5,size\n", SourceFormat::csv},
        {"\"file name\",\"SHA-256\"\r\n", SourceFormat::csv},
        {"\xEF\xBB\xBFsha1,name\n", SourceFormat::csv},
        {md5 + "  usr/bin/md5,sha1\n", SourceFormat::text},
        {"# md5\n" + md5 + "\n", SourceFormat::text},
        {"\xEF\xBB\xBF" + md5 + "  a\n", SourceFormat::text},
        {"", SourceFormat::text},
        {"name,size\n", SourceFormat::text},
        // PowerShell's Get-FileHash | Export-Csv, with its #TYPE line or without.
        {"\"Algorithm\",\"Hash\",\"Path\"\r\n", SourceFormat::csv},
        {"#TYPE Microsoft.Powershell.Utility.FileHash\r\n\"Algorithm\",\"Hash\",\"Path\"\r\n", SourceFormat::csv},
        {"\xEF\xBB\xBF#TYPE Microsoft.PowerShell.Commands.FileHashInfo\r\n\"Hash\"\r\n", SourceFormat::csv},
        {"#TYPE x\r\nname,size\r\n", SourceFormat::text},
        {"#TYPE x", SourceFormat::text},
        {"# a list\nHash\n", SourceFormat::text},
        {"hash,name\n", SourceFormat::csv},
    };
    for (const auto& [bytes, format] : cases) EXPECT_EQ(detect_format(bytes), format) << bytes;
}

TEST(DetectFormat, RefusesUtf16AndBinary) {
    // UTF-16 is refused in both byte orders by its mark, and without a mark by its NUL bytes. The
    // third literal is split because "\05" would be read as one octal escape.
    for (const std::string& bytes : {std::string("\xFF\xFEm\0d\0", 6), std::string("\xFE\xFF\0m", 4),
                                     std::string("m\0d\0" "5\0", 6), std::string("\x89HSIDY\r\n\0", 9)}) {
        EXPECT_THROW(detect_format(bytes), LoadError);
    }
}

// All of a file that is the start of an index's magic word is an index cut
// short, not an empty hash list; a file that only starts with such bytes is
// told by the rest.
TEST(DetectFormat, ACutMagicWordIsATruncatedIndex) {
    const std::string magic("\x89HSIDX\r\n", 8);
    // Sizes 1 to 7 of the 8 bytes; the whole word is no longer a cut one and is checked after the
    // loop.
    for (std::size_t size = 1; size < magic.size(); ++size) {
        try {
            detect_format(magic.substr(0, size));
            // Reached only if nothing was thrown, and names the size that was let through.
            ADD_FAILURE() << size;
        } catch (const LoadError& error) {
            EXPECT_NE(std::string(error.what()).find("a truncated index: " + std::to_string(size) + " bytes"),
                      std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(detect_format(magic + std::string(8, '\0')), SourceFormat::index);
    // The first four bytes match the magic word but the fifth does not, so the line is judged as
    // text.
    EXPECT_EQ(detect_format("\x89HSI d41d8cd98f00b204e9800998ecf8427e\n"), SourceFormat::text);
}

}  // namespace
}  // namespace hashsift_server
