#include "server/formats/delimited_source.h"

#include <cstring>

#include "server/formats/column_names.h"

namespace hashsift_server {

namespace {

constexpr std::size_t row_excerpt = 48;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

DelimitedReader::DelimitedReader(DigestCollector& digests, Rejections& rejections)
    : digests_(digests), rejections_(rejections) {}

SourceCounts read_delimited_source(SourceStream& stream, DelimitedReader::Dialect dialect,
                                   const SourceContext& context) {
    DelimitedReader reader(context.digests, context.rejections);
    reader.begin(stream.path(), dialect);
    read_stream_blocks(stream, context, reader);
    reader.end();
    return reader.counts();
}

void DelimitedReader::begin(std::string_view name, Dialect dialect) {
    name_.assign(name);
    dialect_ = dialect;
    columns_.clear();
    counts_ = SourceCounts();
    line_ = 1;
    state_ = State::field_start;
    row_line_ = 1;
    field_ = 0;
    field_quoted_ = false;
    field_text_.clear();
    row_.clear();
    row_start_.clear();
    carry_.clear();
}

void DelimitedReader::feed(std::string_view block) {
    if (dialect_ == Dialect::csv) {
        feed_csv(block);
        return;
    }
    while (!block.empty()) {
        const std::size_t newline = block.find('\n');
        const std::string_view part = block.substr(0, newline);
        // A line is kept up to line_limit bytes: the hashes come before the
        // file name, which alone can make a line long.
        carry_.append(part.substr(0, line_limit - std::min(carry_.size(), line_limit)));
        if (newline == std::string_view::npos) return;
        take_hashdeep_line(carry_);
        carry_.clear();
        block.remove_prefix(newline + 1);
    }
}

void DelimitedReader::end() {
    if (dialect_ == Dialect::hashdeep) {
        if (!carry_.empty()) take_hashdeep_line(carry_);
        carry_.clear();
        return;
    }
    // A last row without its line feed still counts.
    if (state_ != State::field_start || field_ > 0) {
        end_field(true);
        end_csv_row();
    }
    state_ = State::field_start;
}

void DelimitedReader::feed_csv(std::string_view block) {
    for (const char c : block) {
        if (row_start_.size() < row_excerpt) row_start_ += c;
        switch (state_) {
        case State::field_start:
            if (c == '"') {
                state_ = State::quoted;
                field_quoted_ = true;
                continue;
            }
            state_ = State::unquoted;
            [[fallthrough]];
        case State::unquoted:
            if (c == ',') {
                end_field(false);
            } else if (c == '\n') {
                end_field(true);
                end_csv_row();
            } else if (field_text_.size() < value_limit) {
                field_text_ += c;
            }
            break;
        case State::quoted:
            if (c == '"') {
                state_ = State::quote_seen;
            } else {
                if (c == '\n') ++line_;
                if (field_text_.size() < value_limit) field_text_ += c;
            }
            break;
        case State::quote_seen:
            if (c == '"') {
                if (field_text_.size() < value_limit) field_text_ += '"';
                state_ = State::quoted;
            } else if (c == ',') {
                end_field(false);
            } else if (c == '\n') {
                end_field(true);
                end_csv_row();
            } else if (c != '\r') {
                // Text after a closing quote: kept, so the value is judged
                // (and rejected) as written.
                if (field_text_.size() < value_limit) field_text_ += c;
                state_ = State::unquoted;
            }
            break;
        }
    }
}

void DelimitedReader::end_field(bool at_line_end) {
    std::string_view text = field_text_;
    if (at_line_end && !field_quoted_ && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (columns_.empty()) {
        if (row_.size() < column_limit) row_.emplace_back(text);
    } else if (field_ < columns_.size() && columns_[field_].loaded()) {
        row_[field_].assign(text);
    }
    ++field_;
    field_text_.clear();
    field_quoted_ = false;
    state_ = State::field_start;
}

void DelimitedReader::end_csv_row() {
    ++counts_.rows;
    const std::uint64_t row_line = row_line_;
    const std::size_t fields = field_;
    ++line_;
    row_line_ = line_;
    field_ = 0;
    std::string start;
    start.swap(row_start_);
    if (columns_.empty()) {
        if (row_line == 1 && start.starts_with(csv_type_line)) {
            row_.clear();
            return;
        }
        std::vector<std::string> names;
        names.swap(row_);
        if (fields > column_limit) {
            throw LoadError("cannot read " + name_ + ": a header of more than " +
                            std::to_string(column_limit) + " columns");
        }
        take_columns(names);
        row_.assign(columns_.size(), std::string());
        return;
    }
    const bool blank = fields == 1 && (start == "\n" || start == "\r\n");
    if (blank) return;
    while (!start.empty() && (start.back() == '\n' || start.back() == '\r')) start.pop_back();
    if (fields != columns_.size()) {
        reject_row(row_line, "a row of " + std::to_string(fields) + " fields under a header of " +
                                 std::to_string(columns_.size()),
                   start);
    } else {
        for (std::size_t column = 0; column < columns_.size(); ++column) {
            if (columns_[column].loaded()) take_value(column, trim(row_[column]), row_line);
        }
    }
    for (auto& value : row_) value.clear();
}

void DelimitedReader::take_columns(const std::vector<std::string>& names) {
    columns_.clear();
    bool any = false;
    for (const auto& name : names) {
        const Column column{std::string(trim(name)), column_kind(trim(name)),
                            dialect_ == Dialect::csv && names_any_kind(trim(name))};
        any = any || column.loaded();
        columns_.push_back(column);
    }
    if (!any) {
        throw LoadError("cannot read " + name_ + ": its header names no md5, sha1 or sha256 column: \"" +
                        excerpt(names.empty() ? std::string() : names.front()) + "\"");
    }
}

void DelimitedReader::take_hashdeep_line(std::string_view line) {
    ++counts_.rows;
    const std::uint64_t number = line_++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (line.starts_with("%%%%")) {
        const std::string_view rest = trim(line.substr(4));
        if (rest.starts_with("HASHDEEP")) return;
        std::vector<std::string> names;
        for (std::string_view list = rest; names.size() < column_limit;) {
            const std::size_t comma = list.find(',');
            names.emplace_back(list.substr(0, comma));
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        take_columns(names);
        return;
    }
    if (line.front() == '#') return;
    row_.resize(columns_.size());
    if (columns_.empty()) {
        reject_row(number, "a row before the %%%% line that names the columns", line);
        return;
    }
    // Every column but the last ends at a comma; the last takes the rest.
    std::string_view rest = line;
    for (std::size_t column = 0; column < columns_.size(); ++column) {
        std::string_view value = rest;
        if (column + 1 < columns_.size()) {
            const std::size_t comma = rest.find(',');
            if (comma == std::string_view::npos) {
                reject_row(number, "a row of " + std::to_string(column + 1) + " fields under a header of " +
                                       std::to_string(columns_.size()),
                           line);
                return;
            }
            value = rest.substr(0, comma);
            rest.remove_prefix(comma + 1);
        }
        row_[column].assign(value);
    }
    for (std::size_t column = 0; column < columns_.size(); ++column) {
        if (columns_[column].loaded()) take_value(column, trim(row_[column]), number);
    }
}

void DelimitedReader::take_value(std::size_t column, std::string_view value, std::uint64_t line) {
    if (value.empty()) return;
    const Column& of = columns_[column];
    const std::optional<HashKind> kind = of.any_kind ? kind_of_hex_length(value.size()) : of.kind;
    if (kind && value.size() == 2 * digest_size(*kind) &&
        digests_.add_hex(*kind, value.data()) != DigestCollector::Added::not_a_hash) {
        ++counts_.hashes;
        return;
    }
    ++counts_.rejected;
    if (!rejections_.next_shown()) return rejections_.count_unshown();
    const std::string wanted = of.any_kind ? "an MD5, SHA-1 or SHA-256" : "an " + std::string(kind_label(*of.kind));
    rejections_.reject(name_ + ":" + std::to_string(line),
                       "not " + wanted + " value in column \"" + excerpt(of.name) + "\"", value);
}

void DelimitedReader::reject_row(std::uint64_t line, std::string_view why, std::string_view text) {
    ++counts_.rejected;
    if (!rejections_.next_shown()) return rejections_.count_unshown();
    rejections_.reject(name_ + ":" + std::to_string(line), why, text);
}

}  // namespace hashsift_server
