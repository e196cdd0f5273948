// Reads standard input (or any byte source) as lines of any length, in big
// blocks, keeping memory to the longest line seen.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>

namespace hashsift {

class LineReader {
public:
    // Bytes read (> 0), 0 at the end of the input, negative on a read error.
    using Source = std::function<long(char* buffer, std::size_t size)>;
    // True when a read of the source would not wait: bytes have come, or
    // its end, or an error.
    using Ready = std::function<bool()>;
    // nul: the next line holds a NUL byte. Text lines never do, so the input
    // is no text (UTF-16, or NUL-separated records): that line is not handed
    // out, nor any after it.
    enum class Status { line, end, error, later, nul };

    struct Line {
        char* data;  // the caller's to change until the next call
        std::size_t size;
        // True when the line holds no carriage return, so it needs no
        // cleaning: whole blocks are searched once instead of each line.
        bool plain;
    };

    static constexpr std::size_t initial_capacity = 128 * 1024;

    // Without ready, next_at_hand() never reads.
    explicit LineReader(Source source, Ready ready = nullptr);

    // On Status::line, the next line without its line feed. A last line
    // without a line feed counts; after a read error, what was read of the
    // current line comes as a line first, then Status::error.
    // On Status::nul, line holds the bytes of that line before its first NUL,
    // and every later call gives Status::nul again. It comes as soon as the
    // NUL is read, whether or not the rest of its line has come: the reader
    // never waits for, or holds, more of input that is no text.
    Status next(Line& line);
    // The same without waiting for input: Status::later when no whole line is
    // at hand and the source has nothing ready.
    Status next_at_hand(Line& line);

private:
    Status next_line(Line& line, bool wait);
    bool fill();
    std::size_t find(char c, std::size_t from) const;
    void take(std::size_t stop, Line& line);

    Source source_;
    Ready ready_;
    struct Release {
        void operator()(char* block) const { std::free(block); }
    };
    // Grown with realloc rather than held in a vector: a vector would fill the
    // doubled block with zeros while the old one is still held, so a huge line
    // would cost twice its size; realloc leaves the new room untouched (and on
    // Linux moves a big block's pages without copying them).
    std::unique_ptr<char, Release> buffer_;
    std::size_t capacity_ = initial_capacity;
    std::size_t begin_ = 0;    // start of the unread text
    std::size_t scanned_ = 0;  // [begin_, scanned_) holds no line feed
    std::size_t end_ = 0;      // end of the bytes read
    // The first carriage return and NUL at or after begin_, or end_ for none.
    // Each block read is searched for both once; lines are never handed out
    // past the NUL, so that search is not repeated line by line.
    std::size_t next_cr_ = 0;
    std::size_t next_nul_ = 0;
    bool at_end_ = false;
    bool read_error_ = false;
};

}  // namespace hashsift
