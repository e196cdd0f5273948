/*
 * Collects received bytes in one string and cuts it at the first line feed, so a line may arrive
 * over several feeds and one feed may bring several lines.
 */
#include "net/line_buffer.h"

#include "net/network_errors.h"

#include <algorithm>

namespace hashsift {

void LineBuffer::feed(std::string_view bytes) {
    pending_.append(bytes);
    // Exactly 1048576 bytes without a line feed still pass; one more throws, with the bytes
    // already appended.
    if (pending_.size() > max_pending && bytes.find('\n') == std::string_view::npos && !has_line())
        throw NetworkError();
}

bool LineBuffer::has_line() const { return pending_.find('\n') != std::string::npos; }

std::string LineBuffer::take_line() {
    const std::size_t end = pending_.find('\n');
    if (end == std::string::npos) return take_rest();
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
}

std::string LineBuffer::take_rest() {
    std::string rest;
    rest.swap(pending_);
    return rest;
}

std::string LineBuffer::take_after_close() {
    if (pending_.empty()) throw EOFException();
    std::string rest = take_rest();
    std::erase(rest, '\r');
    std::erase(rest, '\n');
    return rest;
}

}  // namespace hashsift
