/*
 * Collects small writes in one buffer and passes them to the C library in large blocks. A failure
 * at any step sets failed_, which is never cleared, and later writes are then dropped. finish()
 * runs its steps once, whether called directly or by the destructor.
 */
#include "core/output_stream.h"

#include <cstring>

namespace hashsift {

std::unique_ptr<OutputStream> OutputStream::open_file(const std::string& path,
                                                      std::FILE* (*create)(const char* path)) {
    std::FILE* file = create(path.c_str());
    if (file == nullptr) return nullptr;
    write_through(file);
    return std::make_unique<OutputStream>(file, path, true);
}

OutputStream::OutputStream(std::FILE* file, std::string label, bool owns_file)
    : file_(file), label_(std::move(label)), owns_file_(owns_file),
      buffer_(new char[buffer_size]) {}

void OutputStream::write_through(std::FILE* file) {
    // The stream buffers on its own; the C library's buffer would only cut
    // each block into more system calls.
    std::setvbuf(file, nullptr, _IONBF, 0);
}

OutputStream::~OutputStream() { finish(); }

void OutputStream::write(std::string_view bytes) {
    if (finished_ || failed_) return;
    if (bytes.size() > buffer_size - used_) {
        flush_buffer();
        // The buffer was emptied just above, so a block too big for it can go straight out without
        // overtaking earlier bytes.
        if (bytes.size() >= buffer_size) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
            return;
        }
    }
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
}

void OutputStream::flush_buffer() {
    if (used_ > 0 && !failed_ && std::fwrite(buffer_.get(), 1, used_, file_) != used_)
        failed_ = true;
    // Reset even after a failure, so the copy in write() has room again.
    used_ = 0;
}

bool OutputStream::flush() {
    if (finished_) return !failed_;
    flush_buffer();
    if (!failed_ && std::fflush(file_) != 0) failed_ = true;
    return !failed_;
}

bool OutputStream::finish() {
    if (finished_) return !failed_;
    // Set first, so that a later call, such as the destructor's, cannot close the file a second
    // time.
    finished_ = true;
    flush_buffer();
    if (std::fflush(file_) != 0) failed_ = true;
    // An owned file is closed even when an earlier write failed; the close can itself report an
    // error, which counts as a failed write.
    if (owns_file_ && std::fclose(file_) != 0) failed_ = true;
    return !failed_;
}

std::string OutputStream::failure_message() const {
    return "Error: couldn't write to " + label_ + ".\n";
}

}  // namespace hashsift
