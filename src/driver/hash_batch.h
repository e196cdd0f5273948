// The accepted lines waiting for one query, stored back to back so that a
// batch costs no allocation once the buffers have grown to fit.
#pragma once

#include "driver/hash_line.h"

#include <string>
#include <string_view>
#include <vector>

class HashBatch {
public:
    static constexpr std::size_t capacity = 4096;

    HashBatch();
    void append(std::string_view line, HashSpan hash);
    void clear();
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool full() const { return entries_.size() == capacity; }

    std::string_view line(std::size_t i) const;
    // The line followed by its line feed, as it is written out.
    std::string_view output_line(std::size_t i) const;
    std::string_view hash(std::size_t i) const;

private:
    struct Entry {
        std::size_t start;
        std::size_t size;
        HashSpan hash;
    };
    std::string text_;
    std::vector<Entry> entries_;
};
