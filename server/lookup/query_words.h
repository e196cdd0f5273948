// Where the words of a query lie, as the lookups read them: views of the
// request line, one a word, or, for a query whose words all have one length
// and lie one space apart, the request line itself read at the fixed stride
// of a word and its space (no views made, no word split).
#pragma once

#include <cstddef>
#include <string_view>

namespace hashsift_server {

struct WordViews {
    const std::string_view* views;

    const char* data(std::size_t i) const noexcept { return views[i].data(); }
    std::size_t size(std::size_t i) const noexcept { return views[i].size(); }
    WordViews from(std::size_t first) const noexcept { return {views + first}; }
};

// Word i is the `digits` bytes at text + i * (digits + 1).
struct WordStride {
    const char* text;
    std::size_t digits;

    const char* data(std::size_t i) const noexcept { return text + i * (digits + 1); }
    std::size_t size(std::size_t) const noexcept { return digits; }
    WordStride from(std::size_t first) const noexcept { return {data(first), digits}; }
};

}  // namespace hashsift_server
