// CSV files with a header line, and hashdeep / md5deep audit files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/input/block_reader.h"
#include "server/input/source.h"
#include "server/input/source_stream.h"
#include "server/util/hash_kind.h"

namespace hashsift_server {

// CSV: the first row names the columns (quoted or not), after a first
// "#TYPE" line of PowerShell's if there is one; every column whose name
// names a hash kind (column_kind) is loaded, and so is one named "hash"
// (names_any_kind), each of its values of the kind its length tells; the
// others are ignored.
// Fields may be quoted, holding commas, line feeds and doubled quotes. A row
// with another number of fields than the header is rejected, as is a value
// that is not a hex hash of its column's kind; empty values are skipped.
//
// hashdeep: a "%%%% HASHDEEP-1.0" line, a "%%%% size,md5,sha256,filename"
// line naming the columns, "##" comment lines, then rows of those columns
// without quoting, the last column (the file name) taking the rest of the
// line, commas included.
class DelimitedReader final : public BlockFeed {
public:
    enum class Dialect { csv, hashdeep };

    DelimitedReader(DigestCollector& digests, Rejections& rejections);

    // begin(), any number of feed() calls that may split the input anywhere,
    // end(). Throws LoadError when the header names no hash column.
    void begin(std::string_view name, Dialect dialect);
    void feed(std::string_view block) override;
    void end();

    const SourceCounts& counts() const noexcept { return counts_; }
    std::uint64_t rows() const override { return counts_.rows; }

private:
    // Longer values are kept cut: no hash is this long, so they are rejected
    // all the same, and a hostile field cannot make the reader grow.
    static constexpr std::size_t value_limit = 128;
    static constexpr std::size_t line_limit = 64 * 1024;
    static constexpr std::size_t column_limit = 4096;

    struct Column {
        std::string name;
        std::optional<HashKind> kind;
        bool any_kind = false;  // each value's length tells its kind
        bool loaded() const noexcept { return kind || any_kind; }
    };
    enum class State { field_start, unquoted, quoted, quote_seen };

    void feed_csv(std::string_view block);
    void end_field(bool at_line_end);
    void end_csv_row();
    void take_columns(const std::vector<std::string>& names);
    void take_hashdeep_line(std::string_view line);
    void take_value(std::size_t column, std::string_view value, std::uint64_t line);
    void reject_row(std::uint64_t line, std::string_view why, std::string_view text);

    DigestCollector& digests_;
    Rejections& rejections_;
    std::string name_;
    Dialect dialect_ = Dialect::csv;
    std::vector<Column> columns_;  // empty until the header is read
    SourceCounts counts_;
    std::uint64_t line_ = 1;       // the physical line being read
    // CSV: the row being read.
    State state_ = State::field_start;
    std::uint64_t row_line_ = 1;   // where it started
    std::size_t field_ = 0;        // fields ended so far
    bool field_quoted_ = false;
    std::string field_text_;       // the field being read, when it is kept
    std::vector<std::string> row_;  // kept fields by column (header: all)
    std::string row_start_;        // its first bytes, for the report
    // hashdeep: the line being read.
    std::string carry_;
};

// Reads a whole source (its UTF-8 byte-order mark skipped). Throws LoadError.
SourceCounts read_delimited_source(SourceStream& stream, DelimitedReader::Dialect dialect,
                                   const SourceContext& context);

}  // namespace hashsift_server
