// The server's log: each line reaches standard error whole, behind the UTC
// time it was written, however many threads log at once. Code that logs only
// writes `log << ... << "\n"` to a LogStream.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace hashsift_server {

// "2026-01-31T12:34:56.789Z": ISO 8601, UTC, to the millisecond.
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// Where the lines of every LogStream go, one at a time.
class LogSink {
public:
    using Clock = std::chrono::system_clock;
    using Writer = std::function<void(std::string_view)>;

    // By default to standard error, stamped with the current time.
    LogSink();
    LogSink(Writer write, std::function<Clock::time_point()> now);

    // Writes "TIMESTAMP line\n" in one piece.
    void write_line(std::string_view line);
    // A line rewritten in place on a terminal (a load's progress): writes
    // "\rTIMESTAMP text" with no line feed; end_in_place() ends that line.
    void write_in_place(std::string_view text);
    void end_in_place();

private:
    std::mutex lock_;
    Writer write_;
    std::function<Clock::time_point()> now_;
};

// Collects one line at a time and hands it to the sink at its line feed.
// A line that starts with a carriage return is one rewritten in place: it
// goes out as soon as it is flushed. One per thread: the sink is shared, a
// LineBuffer is not.
class LogLineBuffer : public std::streambuf {
public:
    // A line longer than this (no message of the server's is) goes out in parts.
    static constexpr std::size_t max_line = 64 * 1024;

    explicit LogLineBuffer(LogSink& sink) : sink_(sink) {}
    ~LogLineBuffer() override;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    void put(char c);
    bool rewrites_in_place() const { return !line_.empty() && line_[0] == '\r'; }

    LogSink& sink_;
    std::string line_;
    bool in_place_ = false;  // an in-place line is on the terminal, not yet ended
};

class LogStream : public std::ostream {
public:
    explicit LogStream(LogSink& sink) : std::ostream(nullptr), buffer_(sink) { rdbuf(&buffer_); }

private:
    LogLineBuffer buffer_;
};

}  // namespace hashsift_server
