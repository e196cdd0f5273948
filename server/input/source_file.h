// One source as a load opens it: once, and only when it is a regular file or
// a pipe; its first bytes kept for telling its kind and then handed to its
// reader again; and what it looked like when it was opened, so that a file
// that changed while it was read is not trusted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "server/util/file_descriptor.h"

namespace hashsift_server {

// One version of a regular file: which file it is, its size and its times.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    // Of a regular file; nullopt for anything else.
    static std::optional<FileVersion> of(const struct stat& info) noexcept;
    bool same_file(const FileVersion& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
    bool operator==(const FileVersion& other) const noexcept;
};

class SourceFile {
public:
    // Opens path. A character or block device (but the null device, an
    // empty source), a socket or a directory is refused; a named pipe
    // without a writer logs "waiting for a writer on PATH" once and waits for
    // one, for ever or, with a writer_wait, that long at most for its first
    // bytes. Reads the first bytes (up to first_size, fewer only at the end).
    // Throws LoadError: "cannot read hash file PATH: REASON".
    static SourceFile open(const std::string& path, std::ostream& log, std::size_t first_size = 64 * 1024,
                           std::chrono::milliseconds writer_wait = std::chrono::milliseconds::zero());

    // Where the bytes of a source that is no file come from (an archive's
    // member): up to room of them, 0 at the end; throws LoadError.
    using Reader = std::function<std::size_t(char* into, std::size_t room)>;
    // A stream read through `reader`, `name` in every message; size is its
    // length where known (from its archive's header), else 0. Reads the
    // first bytes as open() does.
    static SourceFile of_reader(std::string name, Reader reader, std::uint64_t size,
                                std::size_t first_size = 64 * 1024);

    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return file_.get(); }
    // A regular file, which can be read at any offset; otherwise a stream (a
    // pipe, the null device), read once from its start to its end.
    bool is_regular() const noexcept { return S_ISREG(opened_.st_mode); }
    // A regular file's size when it was opened; a pipe's is not known (0),
    // a reader's is what it was made with. A regular file is read up to this
    // size and no further.
    std::uint64_t size() const noexcept {
        return is_regular() ? static_cast<std::uint64_t>(opened_.st_size) : reader_size_;
    }
    // The source's first bytes, all of it when it is shorter.
    std::string_view first_bytes() const noexcept { return first_; }

    // The source from its start: the first bytes again, then the rest, in
    // pieces of at most room bytes; 0 at its end. Throws LoadError.
    std::size_t read(char* into, std::size_t room);

    // Whether a regular file's size, modification or change time now differ
    // from those it had when it was opened. A stream has none to compare.
    bool changed() const;

    // A regular file's version when it was opened; nullopt for a stream.
    std::optional<FileVersion> version() const noexcept { return FileVersion::of(opened_); }

private:
    SourceFile(std::string path, FileDescriptor file, const struct stat& opened)
        : path_(std::move(path)), file_(std::move(file)), opened_(opened) {}

    std::string path_;
    FileDescriptor file_;
    struct stat opened_ {};
    std::string first_;
    std::size_t first_handed_ = 0;  // of first_, already handed out by read()
    std::uint64_t position_ = 0;    // bytes of the file read from it so far
    Reader reader_;                 // of_reader's, in place of the descriptor
    std::uint64_t reader_size_ = 0;
};

// What wait_until_still found of one path.
struct SettledFile {
    std::optional<FileVersion> version;  // last seen; nullopt: no regular file
    bool still = false;                  // it stood still for the time asked
};

// Waits, once for all paths, until each regular file among them has stood
// still for `still`: its modification time older than that by more than
// the coarsest file system's time step (FAT's 2 s), or its version seen
// unchanged for that long. Sleeps only while some file has not, and at most
// `longest` in all; one that never stands still meanwhile is told so. Other
// paths (missing, pipes) are still at once: opening them tells the rest.
std::vector<SettledFile> wait_until_still(const std::vector<std::string>& paths, std::chrono::milliseconds still,
                                          std::chrono::milliseconds longest);

}  // namespace hashsift_server
