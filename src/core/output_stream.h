// A buffered output for standard output and the -K/-U files that remembers
// whether any write failed, so a lost line never passes for success.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace hashsift {

class OutputStream {
public:
    // Most batches (4096 lines) fit whole, so each is written out in one or two calls.
    static constexpr std::size_t buffer_size = 256 * 1024;

    // The stream for a -K/-U file, created or emptied by create (the system's
    // way to open a file by its UTF-8 name: platform::create_text_file);
    // nullptr when it cannot be opened.
    static std::unique_ptr<OutputStream> open_file(const std::string& path,
                                                   std::FILE* (*create)(const char* path));
    // Turns off the C library's buffering of a file (before its first use),
    // so each block this stream delivers is one system call.
    static void write_through(std::FILE* file);
    // label names the destination in the write-failure message.
    OutputStream(std::FILE* file, std::string label, bool owns_file);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    void write(std::string_view bytes);
    // Hands everything written so far to the system. Returns false when any
    // write so far has failed.
    bool flush();
    // Delivers everything buffered (and closes an owned file). Returns false when
    // any write so far has failed; later calls do nothing more.
    bool finish();
    bool failed() const { return failed_; }
    std::FILE* file() const { return file_; }
    std::string failure_message() const;

private:
    void flush_buffer();

    std::FILE* file_;
    std::string label_;
    bool owns_file_;
    bool failed_ = false;
    bool finished_ = false;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

}  // namespace hashsift
