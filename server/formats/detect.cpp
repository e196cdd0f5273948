/*
 * Sorts the first bytes of a source into one of the formats the server reads. Magic words are
 * tested first, then bytes that cannot be text are refused with a LoadError, and what is left is
 * judged by its first line, or by the second after a type line. Two helpers settle CSV against
 * hash list, which is also the answer when nothing else fits.
 */
#include "server/formats/detect.h"

#include <string>

#include "server/known_set/index_format.h"
#include "server/formats/column_names.h"
#include "server/input/source.h"

namespace hashsift_server {

namespace {

// The length is given because the magic word ends in a NUL, which a view made from the bare
// literal would leave out.
constexpr std::string_view sqlite_magic{"SQLite format 3\0", 16};

// Whether some field of this line, read as CSV, names a column the CSV
// reader loads.
bool names_a_hash_column(std::string_view line) {
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        // One step past the end acts as a comma, so that the last field is tested too.
        const char c = i < line.size() ? line[i] : ',';
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            if (column_kind(field) || names_any_kind(field)) return true;
            // Blanks outside quotes are dropped, so a carriage return at the end of the line does
            // not cling to the last name.
            field.clear();
        } else if (c != ' ' && c != '\t' && c != '\r') {
            field += c;
        }
    }
    return false;
}

// Whether a line starts the way a hash list's line does: a hash (after
// spaces and md5sum's escaping backslash) followed by a space or nothing.
bool starts_with_hash(std::string_view line) {
    while (line.starts_with(' ')) line.remove_prefix(1);
    if (line.starts_with('\\')) line.remove_prefix(1);
    const std::string_view word = line.substr(0, line.find_first_of(" \r"));
    if (word.size() != 32 && word.size() != 40 && word.size() != 64) return false;
    return word.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

bool starts_like_sqlite(std::string_view bytes) noexcept { return bytes.starts_with(sqlite_magic); }

SourceFormat detect_format(std::string_view bytes) {
    if (starts_like_sqlite(bytes)) return SourceFormat::sqlite;
    if (starts_like_index(bytes)) return SourceFormat::index;
    // An index cut short within its magic word is no empty hash list.
    const std::string_view magic(IndexHeader::magic_word, sizeof IndexHeader::magic_word);
    // The empty view is a prefix of every string: without the first test an empty source would be
    // called truncated.
    if (!bytes.empty() && magic.starts_with(bytes)) {
        throw LoadError("a truncated index: " + std::to_string(bytes.size()) +
                        " bytes, the start of an index's magic word; rebuild it with -o");
    }
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        throw LoadError("UTF-16 text; convert it to UTF-8 first (iconv -f UTF-16 -t UTF-8)");
    }
    // Comes after the test for SQLite, whose magic word itself holds a NUL, and after the
    // byte-order marks, which earn a more exact message.
    if (bytes.find('\0') != std::string_view::npos) {
        throw LoadError("binary data of no kind this server reads (hash list, CSV, hashdeep file, "
                        "SQLite database, hashsift index), or UTF-16 without a byte-order mark");
    }
    if (bytes.starts_with(utf8_mark)) bytes.remove_prefix(utf8_mark.size());
    const std::size_t line_end = bytes.find('\n');
    const std::string_view first_line = bytes.substr(0, line_end);
    if (first_line.starts_with("%%%% HASHDEEP")) return SourceFormat::hashdeep;
    std::string_view header = first_line;
    if (first_line.starts_with(csv_type_line)) {
        header = line_end == std::string_view::npos ? std::string_view() : bytes.substr(line_end + 1);
        header = header.substr(0, header.find('\n'));
    }
    // The hash test goes first: 32 hex digits, two spaces and a file named "x,md5" would split at
    // the comma into a field "md5" and pass for CSV.
    if (!starts_with_hash(header) && names_a_hash_column(header)) return SourceFormat::csv;
    return SourceFormat::text;
}

std::string_view format_name(SourceFormat format) noexcept {
    switch (format) {
    case SourceFormat::text: return "hash list";
    case SourceFormat::csv: return "CSV";
    case SourceFormat::hashdeep: return "hashdeep";
    case SourceFormat::sqlite: return "SQLite";
    case SourceFormat::index: return "index";
    }
    return "?";
}

}  // namespace hashsift_server
