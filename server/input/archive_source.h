// Archives read as they come, through libarchive: a zip, a tar (as it is,
// or compressed with gzip, xz, zstd or bzip2, which SourceStream undoes),
// each member handed out as a source of its own, named ARCHIVE:MEMBER, its
// kind told by its content as a file's is, compressed once more or not.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "server/input/source_stream.h"

struct archive;
struct archive_entry;

namespace hashsift_server {

enum class ArchiveFormat { zip, tar, seven_zip };

// By the content's first bytes (decompressed, where it is compressed): a
// zip's local header ("PK\3\4") or, for an empty zip, its end record; the
// "ustar" magic of a tar header (POSIX and GNU); 7z's signature.
std::optional<ArchiveFormat> detect_archive(std::string_view first_bytes) noexcept;

// "zip", "tar", "7z".
std::string_view format_name(ArchiveFormat format) noexcept;

class ArchiveReader {
public:
    // Reads the archive `archive` holds, of the format detect_archive found
    // there. A zip or a 7z, whose directory at its end tells what it holds,
    // is read where it lies, and so must be a regular file, not compressed.
    // Throws LoadError.
    ArchiveReader(SourceStream& archive, ArchiveFormat format, std::ostream& log, unsigned threads);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // The next member to load, its content decompressed where it is
    // compressed; each member passed over (member_skip_reason) logged as
    // "skipped ARCHIVE:MEMBER: REASON". What the previous member did not
    // read is read first, so that every member's check is made. nullptr
    // after the last, once the archive's end is checked (a tar's end blocks,
    // then nothing but zeros, and a compressed archive's data to its end).
    // Throws LoadError: a member refused (encrypted, compressed by a method
    // this server does not read, an archive itself), damage, with the
    // member and the byte where it was met.
    std::unique_ptr<SourceStream> next();

    std::uint64_t skipped() const noexcept { return skipped_; }
    // Of the member last handed out: the size its header gives, where it
    // gives one.
    std::optional<std::uint64_t> member_size() const noexcept { return member_size_; }

private:
    class Input;
    struct Free {
        void operator()(::archive* reader) const noexcept;
    };

    std::size_t read_member(std::uint64_t number, char* into, std::size_t room);
    void read_rest_of_member();
    std::unique_ptr<SourceStream> member_stream(archive_entry* entry);
    void check_tar_end();
    // The byte of the archive's content (decompressed) reached so far.
    std::uint64_t position() const;
    [[noreturn]] void fail(const std::string& where, const std::string& reason) const;
    [[noreturn]] void damaged(const std::string& where, int status) const;

    SourceStream& archive_;
    ArchiveFormat format_;
    std::ostream& log_;
    unsigned threads_;
    std::unique_ptr<Input> input_;
    std::unique_ptr<::archive, Free> owned_;  // freed also when the constructor throws
    ::archive* reader_ = nullptr;             // owned_'s
    std::string member_;             // the member being read: its source's name, for messages
    std::string member_path_;        // and its path in the archive
    std::string last_member_;        // of the one before, for damage between members
    std::uint64_t member_number_ = 0;  // of members handed out; 0: none yet
    std::optional<std::uint64_t> member_size_;
    bool member_ended_ = true;       // its data was read to its end
    bool ended_ = false;
    std::uint64_t skipped_ = 0;
};

}  // namespace hashsift_server
