/*
 * Builds log lines per stream and sends them through one shared sink. LogLineBuffer gathers
 * characters without a lock until a line feed, a flush of a line that starts with a carriage
 * return, or the length limit. LogSink then stamps the text under its mutex and passes it to the
 * writer as a single string. A buffer therefore belongs to one thread, while the sink may serve
 * many.
 */
#include "server/util/log_stream.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace hashsift_server {

namespace {

void write_to_standard_error(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        // A signal that arrives before any byte is written costs only a retry; a short write
        // continues with the remainder.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere left to report it
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
    const auto since_epoch =
        std::chrono::floor<std::chrono::milliseconds>(when).time_since_epoch();
    // Floor rather than truncation keeps the millisecond part within 0 to 999 even before 1970: -1
    // ms becomes second -1 plus 999 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>((since_epoch - seconds).count()));
    return text;
}

LogSink::LogSink() : LogSink(write_to_standard_error, Clock::now) {}

LogSink::LogSink(Writer write, std::function<Clock::time_point()> now)
    : write_(std::move(write)), now_(std::move(now)) {}

void LogSink::write_line(std::string_view line) {
    // Under the lock, so lines from two threads neither mix nor swap their times.
    std::lock_guard hold(lock_);
    std::string stamped = utc_timestamp(now_());
    stamped += ' ';
    stamped += line;
    stamped += '\n';
    write_(stamped);
}

void LogSink::write_in_place(std::string_view text) {
    std::lock_guard hold(lock_);
    std::string stamped(1, '\r');
    stamped += utc_timestamp(now_());
    stamped += ' ';
    stamped += text;
    write_(stamped);
}

void LogSink::end_in_place() {
    std::lock_guard hold(lock_);
    write_("\n");
}

LogLineBuffer::~LogLineBuffer() {
    if (!line_.empty()) sink_.write_line(line_);
}

LogLineBuffer::int_type LogLineBuffer::overflow(int_type c) {
    // An eof argument carries no character to store, and not_eof turns it into another value so
    // that the stream does not take the call for a failure.
    if (!traits_type::eq_int_type(c, traits_type::eof())) put(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
}

std::streamsize LogLineBuffer::xsputn(const char* text, std::streamsize count) {
    for (std::streamsize i = 0; i < count; ++i) put(text[i]);
    return count;
}

int LogLineBuffer::sync() {
    // Only a line rewritten in place leaves on a flush. An ordinary partial line stays in the
    // buffer, so flushing halfway cannot split it.
    if (rewrites_in_place()) {
        sink_.write_in_place(std::string_view(line_).substr(1));
        line_.clear();
        in_place_ = true;
    }
    return 0;
}

void LogLineBuffer::put(char c) {
    if (c == '\n') {
        // True when the line feed merely ends an in-place line. After "\rA", a flush and "\n",
        // line_ is empty and in_place_ is set, so just the line feed goes out. After "\rA", a
        // flush and "B\n", the in-place line is ended first and B then gets a stamped line of its
        // own.
        const bool in_place_only = rewrites_in_place() || (in_place_ && line_.empty());
        if (rewrites_in_place()) sink_.write_in_place(std::string_view(line_).substr(1));
        // A line in place ends here; a normal line after it starts on a line of its own.
        if (in_place_ || rewrites_in_place()) sink_.end_in_place();
        in_place_ = false;
        if (!in_place_only) sink_.write_line(line_);
        line_.clear();
        return;
    }
    line_ += c;
    if (line_.size() >= max_line) {
        sink_.write_line(line_);
        line_.clear();
    }
}

}  // namespace hashsift_server
