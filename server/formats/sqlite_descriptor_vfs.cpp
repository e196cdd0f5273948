/*
 * Gives SQLite a read-only view of a file known only by its descriptor number. descriptor_vfs
 * registers a copy of the default VFS with its file operations replaced; open_file then parses the
 * number out of the name, duplicates the descriptor and attaches the method table through which
 * SQLite reads, sizes and closes the file. Each open file owns its duplicate, so the caller's
 * descriptor must be open when the database is opened but may be closed afterwards.
 */
#include "server/formats/sqlite_descriptor_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace hashsift_server {

namespace {

constexpr std::string_view descriptor_prefix = "/proc/self/fd/";

struct DescriptorFile {
    sqlite3_file base;  // first: SQLite sees this part alone
    int fd;
};

// The cast holds because base is the first member, so both structs start at the same address.
int fd_of(sqlite3_file* file) { return reinterpret_cast<DescriptorFile*>(file)->fd; }

int close_file(sqlite3_file* file) {
    ::close(fd_of(file));
    return SQLITE_OK;
}

// pread may return less than was asked, so it is repeated until the buffer is full or the file
// ends. It takes an explicit offset because duplicated descriptors share one file position, which
// this leaves alone. With 100 bytes asked and 40 left, the last 60 are zeroed and the short read
// is reported.
int read_file(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
    auto* at = static_cast<char*>(into);
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(amount)) {
        const ssize_t n = ::pread(fd_of(file), at + got, static_cast<std::size_t>(amount) - got,
                                  static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SQLITE_IOERR_READ;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == static_cast<std::size_t>(amount)) return SQLITE_OK;
    // SQLite wants the rest zeroed when it reads past the end.
    std::memset(at + got, 0, static_cast<std::size_t>(amount) - got);
    return SQLITE_IOERR_SHORT_READ;
}

int refuse_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int refuse_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
// Nothing is ever written here, so there is nothing to flush and success is the true answer.
int sync_nothing(sqlite3_file*, int) { return SQLITE_OK; }

int file_size(sqlite3_file* file, sqlite3_int64* size) {
    struct stat info {};
    if (::fstat(fd_of(file), &info) != 0) return SQLITE_IOERR_FSTAT;
    *size = info.st_size;
    return SQLITE_OK;
}

// The copy is this reader's alone: no locks are needed.
int lock_nothing(sqlite3_file*, int) { return SQLITE_OK; }
int no_reserved_lock(sqlite3_file*, int* reserved) {
    *reserved = 0;
    return SQLITE_OK;
}
// SQLITE_NOTFOUND is how a VFS tells SQLite that it does not handle an operation.
int no_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int sector_size(sqlite3_file*) { return 4096; }
// On this promise SQLite skips locking and checks for change, so the file's content must stay as
// it is while the database is open.
int immutable(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

constexpr sqlite3_io_methods descriptor_methods = {
    .iVersion = 1,
    .xClose = close_file,
    .xRead = read_file,
    .xWrite = refuse_write,
    .xTruncate = refuse_truncate,
    .xSync = sync_nothing,
    .xFileSize = file_size,
    .xLock = lock_nothing,
    .xUnlock = lock_nothing,
    .xCheckReservedLock = no_reserved_lock,
    .xFileControl = no_file_control,
    .xSectorSize = sector_size,
    .xDeviceCharacteristics = immutable,
    // Version 1: none of the shared memory or memory mapping of later ones.
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    file->pMethods = nullptr;  // SQLite closes nothing of a failed open
    const std::string_view whole = name != nullptr ? name : "";
    // Journals and temporary files come without the main database flag and are turned away here.
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || !whole.starts_with(descriptor_prefix)) return SQLITE_CANTOPEN;
    const std::string_view number = whole.substr(descriptor_prefix.size());
    int fd = -1;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
    // The whole rest of the name must be a number: "7x" stops early, an empty rest is a parse
    // error, and "-1" parses but is negative.
    if (error != std::errc() || end != number.data() + number.size() || fd < 0) return SQLITE_CANTOPEN;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return SQLITE_CANTOPEN;
    reinterpret_cast<DescriptorFile*>(file)->fd = copy;
    // Set only once the duplicate exists, since from here on SQLite will call close_file, which
    // closes it.
    file->pMethods = &descriptor_methods;
    if (out_flags != nullptr) *out_flags = SQLITE_OPEN_READONLY;
    return SQLITE_OK;
}

int delete_nothing(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// No journal or write-ahead log lies beside a file that has no name.
int nothing_there(sqlite3_vfs*, const char*, int, int* result) {
    *result = 0;
    return SQLITE_OK;
}

// The size counts the closing NUL, so a name that fits exactly is still terminated.
int name_as_given(sqlite3_vfs*, const char* name, int room, char* full) {
    const std::size_t size = std::strlen(name) + 1;
    if (size > static_cast<std::size_t>(room)) return SQLITE_CANTOPEN;
    std::memcpy(full, name, size);
    return SQLITE_OK;
}

}  // namespace

const char* descriptor_vfs() {
    // Static because SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs{};
    // The initializer runs once, even with several threads calling, and a failure is remembered as
    // well.
    static const bool registered = [] {
        const sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        if (base == nullptr) return false;
        // A VFS shim: the default VFS but for its files, so that what has
        // nothing to do with them (time, randomness, sleeping) is its own.
        vfs = *base;
        // SQLite allocates this many bytes for each file it hands to open_file, so it must cover
        // the descriptor too.
        vfs.szOsFile = sizeof(DescriptorFile);
        vfs.zName = "hashsift-descriptor";
        vfs.pNext = nullptr;
        vfs.xOpen = open_file;
        vfs.xDelete = delete_nothing;
        vfs.xAccess = nothing_there;
        vfs.xFullPathname = name_as_given;
        // The 0 keeps the default VFS as it was; this one is used only when asked for by name.
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return registered ? vfs.zName : nullptr;
}

}  // namespace hashsift_server
