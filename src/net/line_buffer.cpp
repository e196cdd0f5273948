/*
 * Splits received bytes into lines: feed appends them, take_line cuts from head_, and line_end
 * keeps in scanned_ how far the search has come.
 */
#include "net/line_buffer.h"

#include "net/network_errors.h"

#include <algorithm>
#include <cstring>

namespace hashsift {

void LineBuffer::feed(std::string_view bytes) {
    // With 6 bytes taken and 4 pending, the 6 are dropped; scanned_ is never below head_, so its
    // subtraction cannot wrap.
    if (head_ > 0 && head_ >= pending_size()) {
        text_.erase(0, head_);
        scanned_ -= head_;
        head_ = 0;
    }
    text_.append(bytes);
    if (pending_size() > max_pending && !has_line()) throw NetworkError();
}

std::size_t LineBuffer::line_end() const {
    const char* const base = text_.data();
    const void* found = std::memchr(base + scanned_, '\n', text_.size() - scanned_);
    if (found == nullptr) {
        scanned_ = text_.size();
        return std::string::npos;
    }
    // Stays on the line feed, not past it, so take_line after has_line finds the same one at once.
    scanned_ = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    return scanned_;
}

bool LineBuffer::has_line() const { return line_end() != std::string::npos; }

std::string LineBuffer::take_line() {
    const std::size_t end = line_end();
    if (end == std::string::npos) return take_rest();
    std::string line = text_.substr(head_, end - head_);
    head_ = end + 1;
    scanned_ = head_;
    if (head_ == text_.size()) {
        text_.clear();
        head_ = scanned_ = 0;
    }
    return line;
}

std::string LineBuffer::take_rest() {
    text_.erase(0, head_);
    head_ = scanned_ = 0;
    std::string rest;
    rest.swap(text_);
    return rest;
}

std::string LineBuffer::take_after_close() {
    // A pending CR LF alone gives an empty string; the next call throws.
    if (pending_size() == 0) throw EOFException();
    std::string rest = take_rest();
    std::erase(rest, '\r');
    std::erase(rest, '\n');
    return rest;
}

}  // namespace hashsift
