// The accepted lines waiting for one query, stored back to back so that a
// batch costs no allocation once the storage has grown to fit.
#pragma once

#include "core/hash_line.h"
#include "wire/protocol_facts.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace hashsift {

class HashBatch {
public:
    static constexpr std::size_t capacity = wire::batch_size;
    static constexpr std::size_t longest_hash = wire::longest_hash;

    HashBatch();
    // Inline: it runs for every accepted line.
    void append(std::string_view line, HashSpan hash) {
        const std::size_t needed = used_ + line.size() + 1;
        if (full() || hash.size > longest_hash || hash.offset > 1 || needed > reserved_)
            make_room(needed, hash);
        entries_[count_++] = {used_ + line.size(), static_cast<std::uint8_t>(hash.offset),
                              static_cast<std::uint8_t>(hash.size)};
        std::memcpy(text_.get() + used_, line.data(), line.size());
        text_[used_ + line.size()] = '\n';
        used_ = needed;
    }
    void clear() {
        count_ = 0;
        used_ = 0;
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == capacity; }

    std::string_view line(std::size_t i) const {
        return {text_.get() + start(i), entries_[i].end - start(i)};
    }
    // The line followed by its line feed, as it is written out. Lines stand
    // back to back, so the output lines of i and i + 1 are adjacent.
    std::string_view output_line(std::size_t i) const {
        return {text_.get() + start(i), entries_[i].end + 1 - start(i)};
    }
    std::string_view hash(std::size_t i) const {
        return {text_.get() + start(i) + entries_[i].hash_offset, entries_[i].hash_size};
    }

private:
    // A line starts right after the one before, so its end is all an entry
    // needs to place it: small entries keep a batch within a core's cache.
    struct Entry {
        std::size_t end;  // of the line, where its line feed stands
        std::uint8_t hash_offset;
        std::uint8_t hash_size;
    };
    std::size_t start(std::size_t i) const { return i == 0 ? 0 : entries_[i - 1].end + 1; }

    // Grows the text to hold needed bytes; throws when the line cannot be added.
    void make_room(std::size_t needed, HashSpan hash);

    std::unique_ptr<char[]> text_;
    std::size_t used_ = 0;
    std::size_t reserved_;
    std::unique_ptr<Entry[]> entries_;
    std::size_t count_ = 0;
};

}  // namespace hashsift
