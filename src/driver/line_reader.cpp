#include "driver/line_reader.h"

#include <cstring>
#include <utility>

LineReader::LineReader(Source source) : source_(std::move(source)), buffer_(initial_capacity) {}

bool LineReader::fill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const long got = source_(buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
        end_ += static_cast<std::size_t>(got);
        return true;
    }
    at_end_ = true;
    read_error_ = got < 0;
    return false;
}

LineReader::Status LineReader::next(char*& data, std::size_t& size) {
    for (;;) {
        char* base = buffer_.data();
        if (void* found = std::memchr(base + scanned_, '\n', end_ - scanned_)) {
            const std::size_t stop = static_cast<std::size_t>(static_cast<char*>(found) - base);
            data = base + begin_;
            size = stop - begin_;
            begin_ = scanned_ = stop + 1;
            return Status::line;
        }
        scanned_ = end_;
        if (!at_end_ && fill()) continue;
        if (begin_ < end_) {
            data = buffer_.data() + begin_;
            size = end_ - begin_;
            begin_ = scanned_ = end_;
            return Status::line;
        }
        return read_error_ ? Status::error : Status::end;
    }
}
