// A private copy of a source that must be read at random places (an SQLite
// database, an index) but lies in an archive, which is read from its start
// to its end: a file of no name (O_TMPFILE; where the file system has
// none, made with O_EXCL and unlinked at once), mode 0600, that no other
// process can open by a name, and that the kernel removes as the last
// descriptor to it closes: on every way out, an exception, an exit on a
// signal or a kill included.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "server/input/source.h"
#include "server/input/source_stream.h"
#include "server/util/file_descriptor.h"

namespace hashsift_server {

class PrivateFile {
public:
    // Where private files go: $TMPDIR, else the first folder of the unit's
    // CacheDirectory= ($CACHE_DIRECTORY), else /tmp.
    struct Folder {
        std::string path;
        bool in_memory = false;  // a tmpfs (or ramfs): its files are held in memory
        std::uint64_t free = 0;  // bytes free there (statvfs)
        std::uint64_t memory = 0;  // for one in memory: the memory available (MemAvailable)
        // What may be written there: its free space, and in memory no more
        // than the memory available.
        std::uint64_t room() const noexcept { return in_memory && memory < free ? memory : free; }
    };
    // Throws LoadError, refusal its start, when the folder cannot be used.
    static Folder folder(const std::string& refusal);

    // Copies what source reads, to its end, into a new private file, after
    // one log line. What does not fit the folder's room is refused before
    // it is copied, by `size` (the member's header's; 0 where not known),
    // and as it is copied, by what came. Throws LoadError, `refusal` its
    // start ("cannot read database ARCHIVE:MEMBER: ").
    static PrivateFile copy_of(SourceStream& source, std::uint64_t size, const std::string& refusal,
                               const LoadSettings& settings, std::ostream& log);

    // A name that opens it again (/proc/self/fd/N), for a reader that opens
    // what it reads itself.
    std::string path() const;
    int fd() const noexcept { return file_.get(); }
    std::uint64_t size() const noexcept { return size_; }

    // Made with no name, in folder: the file this class holds. Throws
    // LoadError.
    static PrivateFile create(const Folder& folder, const std::string& refusal);
    // Appends bytes; refuses, with both figures, what passes the folder's
    // room. Throws LoadError.
    void write(std::string_view bytes);

private:
    PrivateFile(FileDescriptor file, Folder folder, std::string refusal)
        : file_(std::move(file)), folder_(std::move(folder)), refusal_(std::move(refusal)) {}

    [[noreturn]] void refuse_size(std::uint64_t needed, bool at_least) const;

    FileDescriptor file_;
    Folder folder_;
    std::string refusal_;
    std::uint64_t size_ = 0;
};

}  // namespace hashsift_server
