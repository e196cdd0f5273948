// Reads standard input (or any byte source) as lines of any length, in big
// blocks, keeping memory to the longest line seen.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

class LineReader {
public:
    // Bytes read (> 0), 0 at the end of the input, negative on a read error.
    using Source = std::function<long(char* buffer, std::size_t size)>;
    enum class Status { line, end, error };

    static constexpr std::size_t initial_capacity = 256 * 1024;

    explicit LineReader(Source source);

    // On Status::line, [data, data + size) is the next line without its line
    // feed; the bytes are the caller's to change until the next call. A last
    // line without a line feed counts; after a read error, what was read of the
    // current line comes as a line first, then Status::error.
    Status next(char*& data, std::size_t& size);

private:
    bool fill();

    Source source_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;    // start of the unread text
    std::size_t scanned_ = 0;  // [begin_, scanned_) holds no line feed
    std::size_t end_ = 0;      // end of the bytes read
    bool at_end_ = false;
    bool read_error_ = false;
};
