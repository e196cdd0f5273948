// Hash lists: md5sum/sha1sum/sha256sum output, Debian *.md5sums, bare hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/loading/source.h"

namespace hashsift_server {

// A line's first space-separated word must be a hex MD5, SHA-1 or SHA-256
// hash, optionally behind one backslash (the form md5sum uses for file
// names holding a backslash or a line feed). Blank lines and lines starting
// with '#' are skipped; any other line is rejected as FILE:LINE.
class TextReader {
public:
    TextReader(DigestCollector& digests, Rejections& rejections);

    // begin(), any number of feed() calls that may split lines anywhere,
    // end(). Lines are numbered from first_line + 1 in reports.
    void begin(std::string_view name, std::uint64_t first_line = 0);
    void feed(std::string_view block);
    void end();

    const SourceCounts& counts() const noexcept { return counts_; }

    // Judges from the first block of a file of file_size bytes which kind
    // most of its lines hold and how many there are, and makes room for them.
    void expect(std::string_view first_block, std::uint64_t file_size);

private:
    // Only the start of a line matters, so a line split across blocks is kept
    // up to this many bytes; a first word cannot be longer than 65 bytes.
    static constexpr std::size_t carry_limit = 4096;

    void take_line(std::string_view line);

    DigestCollector& digests_;
    Rejections& rejections_;
    std::string name_;
    std::string carry_;
    std::uint64_t first_line_ = 0;
    SourceCounts counts_;
};

// Reads a whole file, a UTF-8 byte-order mark at its start skipped: in
// large blocks, or, when it is large, mapped and cut into parts at line
// ends that are read on all cores at once. Throws LoadError.
SourceCounts read_text_source(const std::string& path, const SourceContext& context);

}  // namespace hashsift_server
