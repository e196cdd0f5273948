#include "server/loader.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "server/file_descriptor.h"

namespace hashsift_server {

namespace {

constexpr std::size_t block_size = std::size_t{1} << 20;
constexpr std::size_t excerpt_size = 40;

LoadError read_error(const std::string& path, int error) {
    return LoadError("cannot read hash file " + path + ": " + std::strerror(error));
}

}  // namespace

HashFileLoader::HashFileLoader(HashCatalog& catalog, std::ostream& log, std::size_t max_shown)
    : catalog_(catalog), log_(log), max_shown_(max_shown) {}

void HashFileLoader::load_file(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw read_error(path, errno);

    // Left uninitialised: clearing a megabyte per file costs more than
    // reading a small dpkg list.
    if (!block_) block_.reset(new char[block_size]);
    begin(path);
    for (;;) {
        const ssize_t got = ::read(file.get(), block_.get(), block_size);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw read_error(path, errno);
        }
        if (got == 0) break;
        feed(std::string_view(block_.get(), static_cast<std::size_t>(got)));
    }
    end();
}

void HashFileLoader::begin(std::string_view name) {
    name_.assign(name);
    carry_.clear();
    line_number_ = 0;
    ++counts_.files;
}

void HashFileLoader::feed(std::string_view block) {
    const char* pos = block.data();
    const char* const stop = pos + block.size();
    while (pos != stop) {
        const auto* newline = static_cast<const char*>(std::memchr(pos, '\n', stop - pos));
        const char* line_end = newline ? newline : stop;
        if (!newline || !carry_.empty()) {
            // Part of a line that spans blocks: keep its start only. Leading
            // spaces shrink to one, so that however many there are, the hash
            // after them is kept; one stays so that the line is still judged
            // as one that does not start with its hash or a '#'.
            std::string_view part(pos, static_cast<std::size_t>(line_end - pos));
            if (carry_.find_first_not_of(' ') == std::string::npos) {
                std::size_t spaces = std::min(part.size(), part.find_first_not_of(' '));
                if (carry_.empty() && spaces > 0) --spaces;
                part.remove_prefix(spaces);
            }
            const std::size_t room = carry_limit - std::min(carry_.size(), carry_limit);
            carry_.append(part.substr(0, room));
            if (!newline) return;
            take_line(carry_);
            carry_.clear();
        } else {
            take_line(std::string_view(pos, line_end - pos));
        }
        pos = newline + 1;
    }
}

void HashFileLoader::end() {
    // A last line without its line feed still counts; an empty file has none.
    if (!carry_.empty()) take_line(carry_);
    carry_.clear();
}

void HashFileLoader::take_line(std::string_view line) {
    ++line_number_;
    ++counts_.lines;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') return;

    std::string_view rest = line;
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return;  // blank
    rest.remove_prefix(start);
    std::string_view word = rest.substr(0, rest.find(' '));
    if (word.front() == '\\') word.remove_prefix(1);

    if (catalog_.add_hex(word)) {
        ++counts_.hashes;
    } else {
        reject(line);
    }
}

void HashFileLoader::reject(std::string_view line) {
    if (counts_.rejected++ >= max_shown_) return;
    std::string excerpt(line.substr(0, excerpt_size));
    for (char& c : excerpt) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    log_ << name_ << ":" << line_number_ << ": not a hash line, skipped: \"" << excerpt
         << (line.size() > excerpt_size ? "...\"" : "\"") << "\n";
}

void HashFileLoader::report_unshown() const {
    if (counts_.rejected > max_shown_) {
        log_ << "... and " << counts_.rejected - max_shown_ << " more rejected lines not shown\n";
    }
}

}  // namespace hashsift_server
