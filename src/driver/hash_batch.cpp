/*
 * Packs lines into one string and records where each begins; the accessors return views into it,
 * which must not be kept across append or clear.
 */
#include "driver/hash_batch.h"

HashBatch::HashBatch() {
    entries_.reserve(capacity);
    text_.reserve(capacity * 128);
}

void HashBatch::append(std::string_view line, HashSpan hash) {
    // Recorded before the text grows, so text_.size() is still this line's start.
    entries_.push_back({text_.size(), line.size(), hash});
    text_.append(line);
    text_.push_back('\n');
}

void HashBatch::clear() {
    entries_.clear();
    text_.clear();
}

std::string_view HashBatch::line(std::size_t i) const {
    return std::string_view(text_).substr(entries_[i].start, entries_[i].size);
}

std::string_view HashBatch::output_line(std::size_t i) const {
    return std::string_view(text_).substr(entries_[i].start, entries_[i].size + 1);
}

std::string_view HashBatch::hash(std::size_t i) const {
    return line(i).substr(entries_[i].hash.offset, entries_[i].hash.size);
}
