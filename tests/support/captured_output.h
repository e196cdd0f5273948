// An output stream and a message stream whose bytes a test can read back, on
// every system (a temporary file, not a POSIX memory stream). The file has a
// random name of its own: Windows' tmpfile() names can collide between test
// processes that run at once.
#pragma once

#include "core/output_stream.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace hashsift {

class CapturedFile {
public:
    CapturedFile() : path_(unique_path()), file_(std::fopen(path_.string().c_str(), "wb+")) {
        if (file_ == nullptr) std::abort();
    }
    ~CapturedFile() {
        std::fclose(file_);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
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
    static std::filesystem::path unique_path() {
        std::random_device random;
        const unsigned long long id = (static_cast<unsigned long long>(random()) << 32) | random();
        return std::filesystem::temp_directory_path() / ("hashsift-capture-" + std::to_string(id));
    }

    std::filesystem::path path_;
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
