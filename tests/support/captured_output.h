// An output stream and a message stream whose bytes a test can read back, on
// every system (a temporary file, not a POSIX memory stream).
#pragma once

#include "core/output_stream.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace hashsift {

class CapturedFile {
public:
    CapturedFile() : file_(std::tmpfile()) {
        if (file_ == nullptr) std::abort();
    }
    ~CapturedFile() { std::fclose(file_); }
    CapturedFile(const CapturedFile&) = delete;
    CapturedFile& operator=(const CapturedFile&) = delete;

    std::FILE* file() const { return file_; }
    // Everything written so far, as bytes.
    std::string text() const {
        std::fflush(file_);
        const long end = std::ftell(file_);
        std::string bytes(static_cast<std::size_t>(end), '\0');
        std::rewind(file_);
        const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file_);
        bytes.resize(got);
        std::fseek(file_, 0, SEEK_END);
        return bytes;
    }

private:
    std::FILE* file_;
};

// An OutputStream into a CapturedFile; text() ends the stream and returns all it wrote.
class CapturedOutput {
public:
    CapturedOutput() : stream_(capture_.file(), "captured", false) {}
    OutputStream& stream() { return stream_; }
    std::string text() {
        stream_.finish();
        return capture_.text();
    }

private:
    CapturedFile capture_;
    OutputStream stream_;
};

}  // namespace hashsift
