// The byte-to-line half of the connection, kept apart from the socket so it can
// be fed bytes directly.
#pragma once

#include <cstddef>
#include <optional>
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
    std::string pending_;
};

}  // namespace hashsift
