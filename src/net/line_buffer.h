// The byte-to-line half of the connection, kept apart from the socket so it can
// be fed bytes directly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hashsift {

class LineBuffer {
public:
    // Received text without a line feed may not grow beyond this: a server that
    // never ends its line must not exhaust our memory.
    static constexpr std::size_t max_pending = 1024 * 1024;

    // Appends received bytes (NUL bytes included). Throws NetworkError when the
    // text pending without a line feed exceeds max_pending.
    void feed(std::string_view bytes);
    bool has_line() const;
    // The text before the first line feed; its carriage return, if any, stays.
    std::string take_line();
    // Everything pending, as is, for the read that meets the end of the stream.
    std::string take_rest();
    // For a read on a closed connection: what is still pending, with every
    // carriage return and line feed removed; EOFException once nothing is left.
    std::string take_after_close();

private:
    // The offset of the first line feed pending, or npos. Each byte is
    // searched once however many receives a line takes.
    std::size_t line_end() const;
    std::size_t pending_size() const { return text_.size() - head_; }

    // Lines are taken by moving head_, not by erasing each one (a read
    // position with lazy compaction): the text taken is dropped only once
    // it is as long as what is left, so each byte is moved at most once
    // more, however many lines one receive holds.
    std::string text_;
    std::size_t head_ = 0;             // where the text not yet taken begins
    mutable std::size_t scanned_ = 0;  // no line feed in text_[head_, scanned_)
};

}  // namespace hashsift
