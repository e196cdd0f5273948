// The rules for an archive's members, apart from the reading: how a member
// is named in the log, which members are passed over, and which of a zip's
// compression methods are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hashsift_server {

// "ARCHIVE:MEMBER", the member's path in the archive as it lies there, its
// control bytes shown as '?' so that a name never breaks a log line, and
// cut, with "...", past 4096 bytes.
std::string member_source_name(std::string_view archive, std::string_view member);

enum class MemberType { file, directory, symbolic_link, hard_link, other };

// Why a member is passed over, or nothing for one to load: a directory,
// a link or a special file; an empty file (size known, 0); or a name of
// the documented list (case-insensitive, of the last part of its path):
// README* and LICENSE* / LICENCE*; COPYING, COPYRIGHT, NOTICE, AUTHORS,
// CHANGELOG, CHANGES, NEWS and HISTORY, bare or as .txt, .md or .rst (so
// that a changes.md5 is still read); documents and
// pictures by their extension (.pdf, .html, .htm, .xhtml, .md, .rtf, .doc,
// .docx, .odt, .css, .js, .png, .jpg, .jpeg, .gif, .svg, .ico), signatures
// (.sig, .asc, .gpg); and what archivers add on their own (anything in a
// __MACOSX folder, ._* files, .DS_Store, Thumbs.db, desktop.ini).
std::optional<std::string> member_skip_reason(std::string_view path, MemberType type,
                                              std::optional<std::uint64_t> size);

// A zip member's compression method, as libarchive names it in the
// archive's format name ("ZIP 2.0 (deflation)").
struct ZipMethod {
    std::string name;         // as the zip format names it: "Deflate64"
    int number = -1;          // -1 where libarchive's word is not known here
    bool read = false;        // this server reads it
    std::string_view reason;  // why not, when not
    std::string_view tool;    // what extracts it instead: "unzip" or "bsdtar"
};
// The method of libarchive's format name; an unknown word is named as it is.
ZipMethod zip_method(std::string_view format_name);

// A word for a shell command line: as it is when it is plain, else in single
// quotes.
std::string shell_word(std::string_view word);

}  // namespace hashsift_server
