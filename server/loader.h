// Reading hash files (md5sum/sha1sum/sha256sum output, dpkg *.md5sums).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/catalog.h"

namespace hashsift_server {

// A hash file could not be opened or read; what() names it and the reason.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LoadCounts {
    std::uint64_t files = 0;
    std::uint64_t lines = 0;      // every line read, blank and comment lines too
    std::uint64_t hashes = 0;     // lines whose hash went into the catalog
    std::uint64_t rejected = 0;   // lines that are neither hash, blank nor comment
};

// Feeds hash files into a catalog. A line's first space-separated word must be
// a hex MD5, SHA-1 or SHA-256 hash, optionally behind one backslash (the form
// md5sum uses for file names holding a backslash or a line feed). Blank lines
// and lines starting with '#' are skipped; any other line is rejected, and the
// first few rejected lines are reported on log with file and line number.
class HashFileLoader {
public:
    static constexpr std::size_t default_shown = 10;

    HashFileLoader(HashCatalog& catalog, std::ostream& log,
                   std::size_t max_shown = default_shown);

    // Reads a whole file in large blocks. Throws LoadError.
    void load_file(const std::string& path);

    // The same parser, fed by the caller: begin(), any number of feed() calls
    // that may split lines anywhere, then end().
    void begin(std::string_view name);
    void feed(std::string_view block);
    void end();

    // Reports how many rejected lines were not shown; call after the last file.
    void report_unshown() const;

    const LoadCounts& counts() const noexcept { return counts_; }

private:
    // Only the start of a line matters, so a line split across blocks is kept
    // up to this many bytes; a first word cannot be longer than 65 bytes.
    static constexpr std::size_t carry_limit = 4096;

    void take_line(std::string_view line);
    void reject(std::string_view line);

    HashCatalog& catalog_;
    std::ostream& log_;
    std::size_t max_shown_;
    std::string name_;
    std::unique_ptr<char[]> block_;  // read buffer, shared by all files
    std::string carry_;
    std::uint64_t line_number_ = 0;
    LoadCounts counts_;
};

}  // namespace hashsift_server
