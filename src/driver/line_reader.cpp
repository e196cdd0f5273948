/*
 * Serves lines in place from one growing buffer. next_line searches the unread bytes for a line
 * feed, take hands out the line found, and fill moves the unread bytes to the front and reads more
 * behind them. A handed-out pointer is therefore good only until the next call.
 */
#include "driver/line_reader.h"

#include <cstring>
#include <new>
#include <utility>

namespace hashsift {

LineReader::LineReader(Source source, Ready ready)
    : source_(std::move(source)), ready_(std::move(ready)),
      buffer_(static_cast<char*>(std::malloc(initial_capacity))) {
    if (!buffer_) throw std::bad_alloc();
}

// Gives end_ when c is absent, so callers can compare positions directly: anything below end_ is a
// real hit.
std::size_t LineReader::find(char c, std::size_t from) const {
    const void* found = std::memchr(buffer_.get() + from, c, end_ - from);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.get()) : end_;
}

bool LineReader::fill() {
    // Every offset moves down with the text: with begin_ 100 and end_ 150, the 50 unread bytes
    // land at 0 and end_ becomes 50.
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ -= begin_;
        next_cr_ -= begin_;
        next_nul_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity_) {
        // If realloc fails, the old block is untouched and buffer_ still frees it; if it succeeds,
        // the old pointer is dead and must be released, not freed.
        char* grown = static_cast<char*>(std::realloc(buffer_.get(), capacity_ * 2));
        if (grown == nullptr) throw std::bad_alloc();
        (void)buffer_.release();
        buffer_.reset(grown);
        capacity_ *= 2;
    }
    const long got = source_(buffer_.get() + end_, capacity_ - end_);
    if (got <= 0) {
        at_end_ = true;
        read_error_ = got < 0;
        return false;
    }
    const std::size_t old_end = end_;
    end_ += static_cast<std::size_t>(got);
    // A mark at the old end meant none found, so just the new bytes are searched; an earlier hit
    // stands.
    if (next_cr_ == old_end) next_cr_ = find('\r', old_end);
    if (next_nul_ == old_end) next_nul_ = find('\0', old_end);
    return true;
}

// Fills the caller's line field by field: a Line returned whole and copied
// costs a stalled load for every line.
void LineReader::take(std::size_t stop, Line& line) {
    line.data = buffer_.get() + begin_;
    line.size = stop - begin_;
    line.plain = next_cr_ >= stop;
    begin_ = scanned_ = stop < end_ ? stop + 1 : end_;
    if (next_cr_ < begin_) next_cr_ = find('\r', begin_);
}

LineReader::Status LineReader::next(Line& line) { return next_line(line, true); }

LineReader::Status LineReader::next_at_hand(Line& line) { return next_line(line, false); }

LineReader::Status LineReader::next_line(Line& line, bool wait) {
    for (;;) {
        const std::size_t stop = find('\n', scanned_);
        if (next_nul_ < stop) {
            line.data = buffer_.get() + begin_;
            line.size = next_nul_ - begin_;
            line.plain = next_cr_ >= next_nul_;
            return Status::nul;
        }
        if (stop < end_) {
            take(stop, line);
            return Status::line;
        }
        // These bytes hold no line feed, so the search after a fill starts at the new ones.
        scanned_ = end_;
        if (!at_end_) {
            if (!wait && !(ready_ && ready_())) return Status::later;
            if (fill()) continue;
        }
        if (begin_ < end_) {
            take(end_, line);
            return Status::line;
        }
        return read_error_ ? Status::error : Status::end;
    }
}

}  // namespace hashsift
