/*
 * Formats what a load writes to its log. Rejected values pass through excerpt() on their way
 * there, and one counter decides both which are printed and what the closing line sums up.
 * Progress keeps a deadline on a steady clock: update() returns after one clock read until it has
 * passed.
 */
#include "server/input/source.h"

#include <cstdio>

namespace hashsift_server {

// The dots come on top of limit: 41 bytes at limit 40 give 43.
std::string excerpt(std::string_view value, std::size_t limit) {
    std::string shown(value.substr(0, limit));
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    if (value.size() > limit) shown += "...";
    return shown;
}

void Rejections::reject(std::string_view where, std::string_view why, std::string_view value) {
    // Counts even when nothing is printed; with max_shown_ 10, the eleventh is the first left out.
    if (count_++ >= max_shown_) return;
    log_ << where << ": " << why << ", skipped: \"" << excerpt(value) << "\"\n";
}

void Rejections::report_unshown() const {
    if (count_ > max_shown_) log_ << "... and " << count_ - max_shown_ << " more rejected not shown\n";
}

Progress::Progress(std::ostream& log, const LoadSettings& settings, std::string_view name,
                   std::uint64_t total, Unit unit)
    : log_(log), settings_(settings), name_(name), total_(total), unit_(unit),
      started_(Clock::now()), next_(started_ + settings.progress_interval) {
    if (settings_.on_progress) settings_.on_progress();
}

Progress::~Progress() {
    // Ends the rewritten line, so that later log text starts on its own.
    if (in_place_) log_ << "\n";
}

void Progress::update(std::uint64_t rows, std::uint64_t done) {
    const Clock::time_point now = Clock::now();
    if (now < next_) return;
    next_ = now + settings_.progress_interval;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    char line[256];
    int n = std::snprintf(line, sizeof line, "loading %s: %.1fM rows", name_.c_str(), rows / 1e6);
    // snprintf returns the length it wanted, not what fitted: after a 300-byte name n exceeds the
    // buffer, and sizeof line - n would wrap.
    if (total_ > 0 && n > 0 && static_cast<std::size_t>(n) < sizeof line) {
        const double share = 100.0 * static_cast<double>(done) / static_cast<double>(total_);
        n += unit_ == Unit::bytes
                 ? std::snprintf(line + n, sizeof line - n, ", %.0f%% of %.0f MB", share, total_ / 1e6)
                 : std::snprintf(line + n, sizeof line - n, ", about %.0f%% of %.1fM rows", share, total_ / 1e6);
    }
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
        std::snprintf(line + n, sizeof line - n, ", %.2fM rows/s", seconds > 0 ? rows / seconds / 1e6 : 0.0);
    }
    if (settings_.log_is_terminal) {
        // Erase to the end of the line: the new text may be shorter.
        log_ << '\r' << line << "\x1b[K" << std::flush;
        in_place_ = true;
    } else {
        log_ << line << "\n";
    }
    if (settings_.on_progress) settings_.on_progress();
}

}  // namespace hashsift_server
