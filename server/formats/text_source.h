// Hash lists: md5sum/sha1sum/sha256sum output, Debian *.md5sums, bare hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/input/parallel_lines.h"
#include "server/input/source.h"
#include "server/input/source_stream.h"

namespace hashsift_server {

// A line's first space-separated word must be a hex MD5, SHA-1 or SHA-256
// hash, optionally behind one backslash (the form md5sum uses for file
// names holding a backslash or a line feed). Blank lines and lines starting
// with '#' are skipped; any other line is rejected as FILE:LINE.
class TextReader final : public LineParser {
public:
    // Reports go to rejections, unless begun with held ones.
    TextReader(DigestCollector& digests, Rejections& rejections) : digests_(digests), rejections_(rejections) {}

    // begin(), any number of feed() calls that may split lines anywhere,
    // end(). Lines are numbered from 1 in reports.
    void begin(std::string_view name);
    // The same for the parallel reader: the first `most` rejected lines are
    // kept in held instead of being reported; all are counted.
    void begin(std::vector<HeldRejection>& held, std::size_t most) override;
    void feed(std::string_view block) override;
    SourceCounts end() override;

    const SourceCounts& counts() const noexcept { return counts_; }
    std::uint64_t rows() const override { return counts_.rows; }

    // Judges from the first block of a file of file_size bytes which kind
    // most of its lines hold and how many there are, and makes room for them.
    void expect(std::string_view first_block, std::uint64_t file_size) override;

private:
    // Only the start of a line matters, so a line split across blocks is kept
    // up to this many bytes; a first word cannot be longer than 65 bytes.
    static constexpr std::size_t carry_limit = 4096;

    void take_line(std::string_view line);

    DigestCollector& digests_;
    Rejections& rejections_;
    std::string name_;
    std::string carry_;
    SourceCounts counts_;
    std::vector<HeldRejection>* held_ = nullptr;
    std::size_t held_most_ = 0;
};

// Reads a whole source, a UTF-8 byte-order mark at its start skipped, never
// all of it in memory: with several threads, a large uncompressed file or a
// stream (a pipe, a compressed file) through read_lines_in_parallel; else
// in large blocks. Throws LoadError.
SourceCounts read_text_source(SourceStream& stream, const SourceContext& context);

}  // namespace hashsift_server
