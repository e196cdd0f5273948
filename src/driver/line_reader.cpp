#include "driver/line_reader.h"

#include <cstring>
#include <utility>

LineReader::LineReader(Source source) : source_(std::move(source)), buffer_(initial_capacity) {}

std::size_t LineReader::find(char c, std::size_t from) const {
    const void* found = std::memchr(buffer_.data() + from, c, end_ - from);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data()) : end_;
}

bool LineReader::fill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ -= begin_;
        next_cr_ -= begin_;
        next_nul_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const long got = source_(buffer_.data() + end_, buffer_.size() - end_);
    if (got <= 0) {
        at_end_ = true;
        read_error_ = got < 0;
        return false;
    }
    const std::size_t old_end = end_;
    end_ += static_cast<std::size_t>(got);
    if (next_cr_ == old_end) next_cr_ = find('\r', old_end);
    if (next_nul_ == old_end) next_nul_ = find('\0', old_end);
    return true;
}

LineReader::Line LineReader::take(std::size_t stop) {
    Line line{buffer_.data() + begin_, stop - begin_, next_cr_ >= stop && next_nul_ >= stop};
    begin_ = scanned_ = stop < end_ ? stop + 1 : end_;
    if (next_cr_ < begin_) next_cr_ = find('\r', begin_);
    if (next_nul_ < begin_) next_nul_ = find('\0', begin_);
    return line;
}

LineReader::Status LineReader::next(Line& line) {
    for (;;) {
        const std::size_t stop = find('\n', scanned_);
        if (stop < end_) {
            line = take(stop);
            return Status::line;
        }
        scanned_ = end_;
        if (!at_end_ && fill()) continue;
        if (begin_ < end_) {
            line = take(end_);
            return Status::line;
        }
        return read_error_ ? Status::error : Status::end;
    }
}
