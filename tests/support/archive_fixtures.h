// Archives for the tests, made with libarchive's writer, as bsdtar and the
// usual zip tools make them.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace hashsift_server::testing {

struct Member {
    std::string path;    // ending in '/' for a directory
    std::string content;
};

enum class ArchiveKind { zip_deflate, zip_stored, tar };

// Bytes of one block a tar header, its data padded to whole blocks.
inline constexpr std::size_t tar_block = 512;

inline std::string archive_of(ArchiveKind kind, const std::vector<Member>& members) {
    struct archive* writer = archive_write_new();
    if (kind == ArchiveKind::tar) {
        // ustar headers alone for plain names: a member's place follows from
        // the sizes before it. Padded to one block, not bsdtar's 10 KiB.
        archive_write_set_format_pax_restricted(writer);
        archive_write_set_bytes_per_block(writer, tar_block);
    } else {
        archive_write_set_format_zip(writer);
        archive_write_set_options(writer, kind == ArchiveKind::zip_stored ? "zip:compression=store"
                                                                          : "zip:compression=deflate");
    }
    archive_write_add_filter_none(writer);
    std::string bytes(1 << 20, '\0');
    for (const Member& member : members) bytes.resize(bytes.size() + member.content.size() + 1024);
    std::size_t used = 0;
    if (archive_write_open_memory(writer, bytes.data(), bytes.size(), &used) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(writer));
    }
    for (const Member& member : members) {
        struct archive_entry* entry = archive_entry_new();
        const bool directory = member.path.ends_with('/');
        archive_entry_set_pathname(entry, member.path.c_str());
        archive_entry_set_filetype(entry, directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, directory ? 0755 : 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (archive_write_header(writer, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer));
        if (!member.content.empty() &&
            archive_write_data(writer, member.content.data(), member.content.size()) !=
                static_cast<la_ssize_t>(member.content.size())) {
            throw std::runtime_error(archive_error_string(writer));
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    bytes.resize(used);
    return bytes;
}

// Where the header of the member at index lies in a tar archive_of made.
inline std::size_t tar_header_at(const std::vector<Member>& members, std::size_t index) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < index; ++i) {
        at += tar_block + (members[i].content.size() + tar_block - 1) / tar_block * tar_block;
    }
    return at;
}

}  // namespace hashsift_server::testing
