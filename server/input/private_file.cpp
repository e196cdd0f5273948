/*
 * Copies a stream into an unnamed temporary file, so that what could be read only in order can be
 * read at random places. copy_of() runs the whole path: folder() picks and measures a directory,
 * create() opens the file in it, and write() appends block after block. The directory's figures
 * are taken once, before copying, and bound the copy from then on; space that others use up
 * meanwhile shows as a failed write. Failures of the directory or the file become a LoadError that
 * starts with the caller's refusal text.
 */
#include "server/input/private_file.h"
#include "server/util/error_text.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace hashsift_server {

namespace {

constexpr std::size_t copy_block = std::size_t{1} << 20;

// MemAvailable of /proc/meminfo: what the kernel can give without swapping.
std::uint64_t memory_available() {
    std::ifstream info("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    // Reads a key and a number per turn, then drops the rest of the line: "MemAvailable: 2048 kB"
    // returns 2097152. A line without a number ends the loop, and the result is 0.
    while (info >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024;
        info.ignore(64, '\n');
    }
    return 0;
}

std::string folder_path() {
    for (const char* variable : {"TMPDIR", "CACHE_DIRECTORY"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        // systemd gives every folder of CacheDirectory=, separated by colons.
        const std::string all(value);
        // "/a:/b" gives "/a"; without a colon find() returns npos and the whole value is kept.
        return all.substr(0, all.find(':'));
    }
    return "/tmp";
}

}  // namespace

PrivateFile::Folder PrivateFile::folder(const std::string& refusal) {
    Folder folder;
    folder.path = folder_path();
    struct statvfs space {};
    struct statfs kind {};
    // The second call is skipped when the first fails, so errno belongs to the one that failed.
    if (::statvfs(folder.path.c_str(), &space) != 0 || ::statfs(folder.path.c_str(), &kind) != 0) {
        throw LoadError(refusal + "it is read at random places, so it is copied into a private file first, and the " +
                        "folder for it, " + folder.path + ", cannot be used: " + error_text(errno));
    }
    // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
    // 4096 are 4096000 bytes.
    folder.free = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    folder.in_memory = kind.f_type == TMPFS_MAGIC || kind.f_type == RAMFS_MAGIC;
    // A ramfs tells of no limit: memory is all there is.
    if (kind.f_type == RAMFS_MAGIC) folder.free = UINT64_MAX;
    if (folder.in_memory) folder.memory = memory_available();
    return folder;
}

PrivateFile PrivateFile::create(const Folder& folder, const std::string& refusal) {
    // Without a name the file vanishes when its last descriptor closes, even after a crash; O_EXCL
    // here keeps it from being linked to a name later.
    FileDescriptor file(::open(folder.path.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without O_TMPFILE: a name for a moment, never
        // written through.
        std::string name = folder.path + "/hashsift-member-XXXXXX";
        // mkostemp writes the chosen letters over the X's, so name then holds the path to unlink.
        file.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (file.valid()) ::unlink(name.c_str());
    }
    if (!file.valid()) {
        throw LoadError(refusal + "it is read at random places, so it is copied into a private file first, which " +
                        "cannot be made in " + folder.path + ": " + error_text(errno));
    }
    return PrivateFile(std::move(file), folder, refusal);
}

// Always throws, and write() relies on that. at_least is for a total not known yet, as when a
// stream is still being read.
void PrivateFile::refuse_size(std::uint64_t needed, bool at_least) const {
    std::string where = folder_.path + ", which has " + std::to_string(folder_.free) + " bytes free";
    if (folder_.in_memory) {
        where = folder_.path + ", a tmpfs, whose files are held in memory: " +
                (folder_.free == UINT64_MAX ? std::string() : std::to_string(folder_.free) + " bytes free, ") +
                std::to_string(folder_.memory) + " bytes of memory available";
    }
    throw LoadError(refusal_ + "it is read at random places, so it is copied into a private file first, and " +
                    (at_least ? "at least " : "its ") + std::to_string(needed) + " bytes do not fit in " + where +
                    "; set TMPDIR to a folder with room" + (folder_.in_memory ? " on a disk" : "") +
                    ", or extract it and name the extracted file");
}

void PrivateFile::write(std::string_view bytes) {
    // Checked before writing: with room for 100 bytes and 90 written, a block of 20 is refused
    // whole, as "at least 110".
    if (size_ + bytes.size() > folder_.room()) refuse_size(size_ + bytes.size(), true);
    while (!bytes.empty()) {
        const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) refuse_size(size_ + bytes.size(), true);
        if (n <= 0) {
            throw LoadError(refusal_ + "its private copy in " + folder_.path + " cannot be written: " +
                            error_text(n < 0 ? errno : EIO));
        }
        // A short write moves n bytes from the rest to size_, so their sum, which a refusal
        // reports, stays the same.
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
}

// Works only while this object holds the descriptor open; opening it gives a separate file offset
// that starts at 0.
std::string PrivateFile::path() const { return "/proc/self/fd/" + std::to_string(file_.get()); }

PrivateFile PrivateFile::copy_of(SourceStream& source, std::uint64_t size, const std::string& refusal,
                                 const LoadSettings& settings, std::ostream& log) {
    const Folder where = folder(refusal);
    PrivateFile copy = create(where, refusal);
    // A size of 0 means unknown: it passes here, and the check in write() alone bounds the copy.
    if (size > where.room()) copy.refuse_size(size, false);
    log << "extracting " << source.path() << " into a private file in " << where.path
        << (size > 0 ? " (" + std::to_string(size) + " bytes)" : std::string()) << ", as it is read at random places\n";
    const std::unique_ptr<char[]> block(new char[copy_block]);
    // The copy of a large member takes a while: whoever waits is told the
    // load lives, as a progress line would.
    auto next_sign = std::chrono::steady_clock::now() + settings.progress_interval;
    for (std::size_t got; (got = source.read(block.get(), copy_block)) > 0;) {
        copy.write(std::string_view(block.get(), got));
        if (settings.on_progress && std::chrono::steady_clock::now() >= next_sign) {
            settings.on_progress();
            next_sign = std::chrono::steady_clock::now() + settings.progress_interval;
        }
    }
    return copy;
}

}  // namespace hashsift_server
