// Log lines that one cause could repeat without end (peers refused by -A,
// clients asking for a kind the set holds none of): at most ten in a window
// of a second that opens with the first of them; the rest are counted, and
// the count is logged as one line, "... and N more WHAT not logged", once
// the window has passed: before the next such line, or when the timer of
// whoever counted comes due. Shared by threads; the lines go out under its
// lock, so a count never follows a line of a later window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "server/util/mutex.h"

namespace hashsift_server {

class LineLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t lines_per_window = 10;
    static constexpr Clock::duration window = std::chrono::seconds(1);

    // what: the count line's name for the lines it stands for, a string
    // literal (it is kept, not copied).
    explicit LineLimit(std::string_view what) : what_(what) {}
    LineLimit(const LineLimit&) = delete;
    LineLimit& operator=(const LineLimit&) = delete;

    // Writes the line (write_line(log)) when its window has room, else
    // counts it. Returns, for a line counted, when the count is due: the
    // caller's timer must come by then (set there, or moved).
    template <typename WriteLine>
    std::optional<Clock::time_point> write(std::ostream& log, Clock::time_point now, WriteLine&& write_line)
        EXCLUDES(lock_) {
        const MutexLock hold(lock_);
        if (now >= window_end_) {
            write_count(log);
            window_end_ = now + window;
            in_window_ = 0;
        }
        if (in_window_++ < lines_per_window) {
            write_line(log);
            return std::nullopt;
        }
        ++unlogged_;
        return window_end_;
    }

    // The caller's timer came due: writes the count of a window that has
    // passed. Returns when to come again for a window still open whose
    // lines were counted (by anyone: the earliest timer writes the count).
    std::optional<Clock::time_point> at_timer(std::ostream& log, Clock::time_point now) EXCLUDES(lock_) {
        const MutexLock hold(lock_);
        if (now < window_end_) return unlogged_ > 0 ? std::optional(window_end_) : std::nullopt;
        write_count(log);
        return std::nullopt;
    }

private:
    void write_count(std::ostream& log) REQUIRES(lock_) {
        if (unlogged_ == 0) return;
        log << "... and " << unlogged_ << " more " << what_ << " not logged\n";
        unlogged_ = 0;
    }

    const std::string_view what_;
    Mutex lock_;
    Clock::time_point window_end_ GUARDED_BY(lock_);
    std::uint64_t in_window_ GUARDED_BY(lock_) = 0;
    std::uint64_t unlogged_ GUARDED_BY(lock_) = 0;
};

}  // namespace hashsift_server
