// The accepted lines waiting for one query, stored back to back so that a
// batch costs no allocation once the storage has grown to fit.
#pragma once

#include "core/hash_line.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace hashsift {

class HashBatch {
public:
    static constexpr std::size_t capacity = 4096;
    static constexpr std::size_t longest_hash = 64;  // SHA-256 in hex

    HashBatch();
    void append(std::string_view line, HashSpan hash);
    void clear();
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool full() const { return entries_.size() == capacity; }

    std::string_view line(std::size_t i) const { return {text_.get() + start(i), entries_[i].end - start(i)}; }
    // The line followed by its line feed, as it is written out. Lines stand
    // back to back, so the output lines of i and i + 1 are adjacent.
    std::string_view output_line(std::size_t i) const {
        return {text_.get() + start(i), entries_[i].end + 1 - start(i)};
    }
    std::string_view hash(std::size_t i) const {
        return {text_.get() + start(i) + entries_[i].hash_offset, entries_[i].hash_size};
    }

private:
    // Kept small: the reading thread writes these and the run reads them, so
    // every byte crosses between cores. A line starts after the one before.
    struct Entry {
        std::size_t end;  // of the line, where its line feed stands
        std::uint8_t hash_offset;
        std::uint8_t hash_size;
    };
    std::size_t start(std::size_t i) const { return i == 0 ? 0 : entries_[i - 1].end + 1; }

    std::unique_ptr<char[]> text_;
    std::size_t used_ = 0;
    std::size_t reserved_;
    std::vector<Entry> entries_;
};

}  // namespace hashsift
