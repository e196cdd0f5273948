// The accepted lines waiting for one query, stored back to back so that a
// batch costs no allocation once the storage has grown to fit.
#pragma once

#include "core/hash_line.h"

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

    std::string_view line(std::size_t i) const {
        return {text_.get() + entries_[i].start, entries_[i].size};
    }
    // The line followed by its line feed, as it is written out. Lines stand
    // back to back, so the output lines of i and i + 1 are adjacent.
    std::string_view output_line(std::size_t i) const {
        return {text_.get() + entries_[i].start, entries_[i].size + 1};
    }
    std::string_view hash(std::size_t i) const {
        return {text_.get() + entries_[i].start + entries_[i].hash.offset, entries_[i].hash.size};
    }
    // Every hash in order, each after one space: the words of the batch's
    // query, gathered while the lines come in so the query needs no pass of its own.
    std::string_view hash_words() const { return {words_.get(), words_used_}; }

private:
    struct Entry {
        std::size_t start;
        std::size_t size;
        HashSpan hash;
    };
    std::unique_ptr<char[]> text_;
    std::size_t used_ = 0;
    std::size_t reserved_;
    std::vector<Entry> entries_;
    // A hash is at most 64 digits, so this never grows.
    std::unique_ptr<char[]> words_;
    std::size_t words_used_ = 0;
};

}  // namespace hashsift
