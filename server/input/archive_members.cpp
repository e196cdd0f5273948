/*
 * Decides from names, types and sizes alone what happens to an archive's members; nothing here
 * opens an archive or keeps state between calls. member_skip_reason() gives the text for a member
 * to pass over, zip_method() turns libarchive's word for a compression into a name, a number and
 * whether it is read, and the other two functions make names fit for a log line or a shell
 * command. The rules lie in constant tables, so most changes to them are a change of a row.
 */
#include "server/input/archive_members.h"

#include <algorithm>
#include <array>

namespace hashsift_server {

namespace {

// Changes ASCII letters only, whatever the locale; the bytes of a UTF-8 name pass through as they
// are. The tables below are in lower case because they are compared with its result.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Names of what a set's publisher ships beside it, by the start of the name.
constexpr std::array<std::string_view, 3> document_prefixes = {"readme", "license", "licence"};
// By the name before its first dot, with no extension or a text's.
constexpr std::array<std::string_view, 4> text_extensions = {"", ".txt", ".md", ".rst"};
constexpr std::array<std::string_view, 8> document_stems = {"copying", "copyright", "notice",  "authors",
                                                            "changelog", "changes", "news", "history"};
constexpr std::array<std::string_view, 20> document_extensions = {
    ".pdf", ".html", ".htm", ".xhtml", ".md",  ".rtf", ".doc", ".docx", ".odt", ".css",
    ".js",  ".png",  ".jpg", ".jpeg",  ".gif", ".svg", ".ico", ".sig",  ".asc", ".gpg"};
// What archivers and desktops add on their own.
constexpr std::array<std::string_view, 3> desktop_files = {".ds_store", "thumbs.db", "desktop.ini"};

}  // namespace

std::string member_source_name(std::string_view archive, std::string_view member) {
    // A tar's name may run to a megabyte: a log line stays readable.
    constexpr std::size_t shown = 4096;
    // Only the member's part is cleaned and cut; the archive's own name is copied unchanged.
    std::string name(archive);
    name += ':';
    for (const char c : member.substr(0, shown)) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for <
        // 0x20, turning every non-ASCII letter into '?'.
        const auto u = static_cast<unsigned char>(c);
        name += u < 0x20 || u == 0x7F ? '?' : c;
    }
    if (member.size() > shown) name += "...";
    return name;
}

std::optional<std::string> member_skip_reason(std::string_view path, MemberType type,
                                              std::optional<std::uint64_t> size) {
    // The type comes first, so a folder named "readme" is told as a directory; the size comes
    // last, so an empty README is told as a document.
    switch (type) {
    case MemberType::directory: return "a directory";
    case MemberType::symbolic_link: return "a symbolic link";
    case MemberType::hard_link: return "a hard link to another member";
    case MemberType::other: return "not a regular file (a device, pipe or socket)";
    case MemberType::file: break;
    }
    const std::string whole = lower(path);
    const std::string base = whole.substr(whole.rfind('/') + 1);  // npos + 1 is 0
    // The stem ends at the first dot, not the last: "Docs/CHANGES.old.txt" gives the stem
    // "changes" and the extension ".old.txt", which is not a text's, so the member is not passed
    // over by that rule.
    const std::string stem = base.substr(0, base.find('.'));
    const std::string extension = base.substr(stem.size());
    // The slash before the folder's name keeps one that merely ends that way, such as
    // "my__macosx/", from matching.
    if (whole.starts_with("__macosx/") || whole.find("/__macosx/") != std::string::npos || base.starts_with("._") ||
        std::ranges::find(desktop_files, base) != desktop_files.end()) {
        return "what an archiver or desktop adds, not a source";
    }
    for (const std::string_view prefix : document_prefixes) {
        // A prefix is enough here, whatever follows: "readme-hashes.md5" is passed over too.
        if (base.starts_with(prefix)) return "its name is of a document, not a source (" + std::string(prefix) + "*)";
    }
    if (std::ranges::find(document_stems, stem) != document_stems.end() &&
        std::ranges::find(text_extensions, extension) != text_extensions.end()) {
        return "its name is of a document, not a source (" + stem + ")";
    }
    for (const std::string_view extension : document_extensions) {
        // A name that is nothing but the extension, such as ".md", does not count as a document.
        // "list.md5" does not match ".md", as the end of the name is compared.
        if (base.ends_with(extension) && base.size() > extension.size()) {
            return "its name is of a document, not a source (*" + std::string(extension) + ")";
        }
    }
    // An unknown size is not taken for zero: such a member is still loaded.
    if (size && *size == 0) return "empty";
    return std::nullopt;
}

ZipMethod zip_method(std::string_view format_name) {
    // libarchive names a zip member's method in brackets at the end.
    const std::size_t open = format_name.rfind('(');
    const std::size_t close = format_name.rfind(')');
    // For "ZIP 2.0 (deflation)" the brackets are at 8 and 18, so the 9 characters from 9 on are
    // taken. Without a proper pair the whole text is looked up.
    const std::string_view word =
        open != std::string_view::npos && close != std::string_view::npos && close > open
            ? format_name.substr(open + 1, close - open - 1)
            : format_name;
    constexpr std::string_view not_in_libarchive = "which libarchive does not read";
    // libarchive turns liblzma's memory limit off for these: the dictionary
    // the member's own data names would be taken, however large.
    constexpr std::string_view unbounded = "which libarchive reads without a limit on the memory its data asks for";
    struct Known {
        std::string_view name;
        int number;
        bool read;
        std::string_view reason;
        std::string_view tool;
    };
    static constexpr Known methods[] = {
        {"Stored", 0, true, {}, {}},
        {"Deflate", 8, true, {}, {}},
        {"bzip2", 12, true, {}, {}},
        // Within zstd's own window limit (128 MiB), as for zstd sources.
        {"zstd", 93, true, {}, {}},
        // At most 256 MiB: the member's header gives the model's size in MiB, in 8 bits.
        {"PPMd", 98, true, {}, {}},
        {"Deflate64", 9, false, not_in_libarchive, "unzip"},
        {"Shrink", 1, false, not_in_libarchive, "unzip"},
        {"Reduce", 2, false, not_in_libarchive, "unzip"},
        {"Reduce", 3, false, not_in_libarchive, "unzip"},
        {"Reduce", 4, false, not_in_libarchive, "unzip"},
        {"Reduce", 5, false, not_in_libarchive, "unzip"},
        {"Implode", 6, false, not_in_libarchive, "unzip"},
        {"LZMA", 14, false, unbounded, "bsdtar"},
        {"xz", 95, false, unbounded, "bsdtar"},
    };
    // The number joins the two tables: "deflation-64-bit" gives 9, and 9 gives the Deflate64 row.
    // A word whose number has no row in methods would end as unknown.
    static constexpr std::pair<std::string_view, int> words[] = {
        {"uncompressed", 0}, {"deflation", 8}, {"bzip", 12}, {"zstd", 93}, {"ppmd-1", 98},
        {"deflation-64-bit", 9}, {"shrinking", 1}, {"reduced-1", 2}, {"reduced-2", 3}, {"reduced-3", 4},
        {"reduced-4", 5}, {"imploded", 6}, {"lzma", 14}, {"xz", 95},
    };
    for (const auto& [libarchive_word, number] : words) {
        if (word != libarchive_word) continue;
        for (const Known& method : methods) {
            if (method.number == number) {
                // reason and tool are views of string literals, so they stay valid after the
                // return.
                return ZipMethod{std::string(method.name), number, method.read, method.reason, method.tool};
            }
        }
    }
    // An unknown method is marked as not read, so a new word from libarchive leads to a refusal
    // rather than a guess.
    return ZipMethod{std::string(word), -1, false, not_in_libarchive, {}};
}

std::string shell_word(std::string_view word) {
    // all_of is true for an empty word, which would then vanish from the command line; the first
    // test sends it on to become ''.
    const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+,:=@%").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(word);
    std::string quoted = "'";
    // Nothing can be escaped within single quotes, so a quote closes them, adds \' and opens them
    // again: it's becomes 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace hashsift_server
