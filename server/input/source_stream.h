// What a reader reads of one source: the bytes of its file, or, when they
// are compressed, what they decompress to; the first of them kept for
// telling the source's kind and then handed to the reader again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/input/decompress.h"
#include "server/input/first_bytes.h"
#include "server/input/source_file.h"

namespace hashsift_server {

class SourceStream {
public:
    // Tells from the file's first bytes whether it is compressed, and if so
    // decompresses the first detect_size bytes of its content (xz on up to
    // `threads` threads). Throws LoadError when the compressed data is
    // damaged already there.
    SourceStream(SourceFile file, unsigned threads);
    // The decompressor reads through file_ where it lies.
    SourceStream(const SourceStream&) = delete;
    SourceStream& operator=(const SourceStream&) = delete;
    ~SourceStream();

    SourceFile& file() noexcept { return file_; }
    const SourceFile& file() const noexcept { return file_; }
    const std::string& path() const noexcept { return file_.path(); }
    Compression compression() const noexcept { return compression_; }
    bool compressed() const noexcept { return compression_ != Compression::none; }
    // A regular file that is not compressed: one that can be read in parts
    // at any offset.
    bool seekable() const noexcept { return !compressed() && file_.is_regular(); }

    // The content's first bytes (up to detect_size), all of it when shorter.
    std::string_view first_bytes() const noexcept { return compressed() ? std::string_view(first_) : file_.first_bytes(); }

    // The content from its start, a UTF-8 byte-order mark there skipped, in
    // pieces of at most room bytes; 0 at its end. Throws LoadError.
    std::size_t read(char* into, std::size_t room);

    // For a reader that parses on the thread that reads: a compressed
    // regular file is decompressed from now on by a thread of its own, a
    // few blocks ahead of read(). (Not a pipe: a read from one may wait
    // for ever, and a reader that stops early must not wait for it.)
    void read_ahead();

    // How far reading has come in the file, of file().size() (0 for a pipe):
    // a share for the progress line, compressed or not.
    std::uint64_t file_done() const noexcept;

private:
    class ReadAhead;

    SourceFile file_;
    Compression compression_;
    std::unique_ptr<Decompressor> decompressor_;
    std::unique_ptr<ReadAhead> ahead_;  // stopped before the decompressor goes
    std::string first_;              // decompressed, when compressed
    std::size_t first_handed_ = 0;   // of first_, already handed out by read()
    std::uint64_t handed_ = 0;       // bytes of an uncompressed file handed out
};

}  // namespace hashsift_server
