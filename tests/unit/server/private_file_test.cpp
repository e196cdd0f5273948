/*
 * Checks the nameless private file into which a source is copied when it must be read at random
 * places. A folder is chosen from the environment together with its free space and memory, a file
 * is created in it, and what is written counts against the folder's room. Refusals arrive as
 * LoadError, and one helper turns them into text to compare. The environment belongs to the whole
 * process, so tests change it only through a scoped object that restores it.
 */
#include "server/input/private_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::TempDir;

// Sets an environment variable for one test, and puts back what was there.
class Environment {
public:
    // A null value removes the variable. The old value is copied before the change, because setenv
    // may invalidate the pointer getenv returned.
    Environment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // An empty optional means the variable did not exist, so it is removed again. Objects for the
    // same variable may be nested, as they are destroyed in reverse order and each puts back what
    // it found.
    ~Environment() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// Counts the names directly inside the folder; "." and ".." are not among them. A
// default-constructed iterator is the end of the range.
std::size_t entries(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// The refusal `make` throws, "" when it throws none.
template <typename Make>
std::string refusal_of(Make make) {
    // Only LoadError is caught. An exception of another type passes through and fails the test.
    try {
        make();
    } catch (const LoadError& error) {
        return error.what();
    }
    return "";
}

// Opens the path anew, so reading starts at the first byte wherever the writing descriptor stands.
std::string read_through(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TempDir, TheFolderIsTmpdirElseTheUnitsCacheDirectoryElseTmp) {
    {
        // Both variables are set, and TMPDIR wins: /nowhere is not chosen.
        const Environment tmpdir("TMPDIR", dir_.c_str());
        const Environment cache("CACHE_DIRECTORY", "/nowhere");
        EXPECT_EQ(PrivateFile::folder("").path, dir_.string());
    }
    {
        const Environment tmpdir("TMPDIR", nullptr);
        // systemd names every folder of CacheDirectory=, colon-separated.
        const Environment cache("CACHE_DIRECTORY", (dir_.string() + ":/var/cache/other").c_str());
        EXPECT_EQ(PrivateFile::folder("").path, dir_.string());
    }
    {
        const Environment tmpdir("TMPDIR", "");
        const Environment cache("CACHE_DIRECTORY", nullptr);
        EXPECT_EQ(PrivateFile::folder("").path, "/tmp");
    }
    // A folder that TMPDIR names but that is missing is an error, not a reason to fall back to
    // /tmp. The message starts with the caller's own prefix and ends with the system's reason.
    const Environment tmpdir("TMPDIR", path("missing").c_str());
    EXPECT_EQ(refusal_of([] { PrivateFile::folder("cannot read database a.zip:x.db: "); }),
              "cannot read database a.zip:x.db: it is read at random places, so it is copied into a private file "
              "first, and the folder for it, " + path("missing") + ", cannot be used: No such file or directory");
}

TEST_F(TempDir, AFolderInMemoryIsToldAndItsRoomIsTheMemoryAvailableAtMost) {
    const Environment tmpdir("TMPDIR", dir_.c_str());
    const PrivateFile::Folder disk = PrivateFile::folder("");
    EXPECT_GT(disk.free, 0u);
    // On a disk the room is the free space. In memory each byte written also uses up memory, so
    // the smaller of the two figures counts.
    EXPECT_EQ(disk.room(), disk.in_memory ? std::min(disk.free, disk.memory) : disk.free);
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
    const Environment shm("TMPDIR", "/dev/shm");
    const PrivateFile::Folder memory = PrivateFile::folder("");
    EXPECT_TRUE(memory.in_memory);
    EXPECT_GT(memory.memory, 0u);
    EXPECT_LE(memory.room(), memory.memory);
    EXPECT_LE(memory.room(), memory.free);
}

TEST_F(TempDir, APrivateFileHasNoNameModeSixHundredAndOpensAgainByItsPath) {
    PrivateFile::Folder folder;
    folder.path = dir_.string();
    folder.free = 1 << 20;
    // The optional lets the test destroy the file part way through and then look at what is left.
    std::optional<PrivateFile> file(PrivateFile::create(folder, "x: "));
    // Nothing in the folder names it: no other process can open it.
    EXPECT_EQ(entries(dir_), 0u);
    struct stat info {};
    ASSERT_EQ(::fstat(file->fd(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // No links means that no directory entry leads to the file, while the open descriptor keeps it
    // alive.
    EXPECT_EQ(info.st_nlink, 0u);
    file->write("SQLite format 3");
    file->write(std::string(5000, 'x'));
    // The header text is 15 characters, written without a closing zero byte, and 15 + 5000 = 5015.
    EXPECT_EQ(file->size(), 5015u);
    EXPECT_EQ(entries(dir_), 0u);
    EXPECT_EQ(read_through(file->path()), "SQLite format 3" + std::string(5000, 'x'));
    // Its descriptor closes with it; what remains of the file is the kernel's
    // to free.
    const int fd = file->fd();
    // The descriptor's number is saved first, since the object is gone afterwards. fcntl returns
    // -1 for a number that is no longer open.
    file.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(entries(dir_), 0u);
}

TEST_F(TempDir, WhatPassesTheRoomIsRefusedWithBothFigures) {
    PrivateFile::Folder folder;
    folder.path = dir_.string();
    folder.free = 1000;
    PrivateFile file = PrivateFile::create(folder, "cannot read database a.zip:x.db: ");
    file.write(std::string(600, 'x'));
    // The first 600 bytes fit in 1000, but another 600 would make 1200. The message says "at
    // least" because a writer does not know how much more would come.
    EXPECT_EQ(refusal_of([&] { file.write(std::string(600, 'y')); }),
              "cannot read database a.zip:x.db: it is read at random places, so it is copied into a private "
              "file first, and at least 1200 bytes do not fit in " + dir_.string() + ", which has 1000 bytes "
              "free; set TMPDIR to a folder with room, or extract it and name the extracted file");
    // The refused block adds nothing to the size.
    EXPECT_EQ(file.size(), 600u);
    // In memory, the memory available bounds it too, and is named.
    folder.in_memory = true;
    folder.free = 5000;
    folder.memory = 700;
    EXPECT_EQ(folder.room(), 700u);
    PrivateFile in_memory = PrivateFile::create(folder, "x: ");
    // 701 is one byte over the room of 700, though 5000 bytes are free in the folder.
    EXPECT_EQ(refusal_of([&] { in_memory.write(std::string(701, 'z')); }),
              "x: it is read at random places, so it is copied into a private file first, and at least 701 "
              "bytes do not fit in " + dir_.string() + ", a tmpfs, whose files are held in memory: 5000 bytes "
              "free, 700 bytes of memory available; set TMPDIR to a folder with room on a disk, or extract it "
              "and name the extracted file");
}

TEST_F(TempDir, ACopyIsRefusedBeforeItStartsByTheSizeItsHeaderGives) {
    const Environment tmpdir("TMPDIR", dir_.c_str());
    std::ostringstream log;
    // The source is 15 + 100 = 115 bytes, the size passed to copy_of below.
    SourceStream source(SourceFile::open(write("db", "SQLite format 3" + std::string(100, '\0')), log), 1);
    LoadSettings settings;
    const PrivateFile copy = PrivateFile::copy_of(source, 115, "x: ", settings, log);
    EXPECT_EQ(copy.size(), 115u);
    EXPECT_EQ(read_through(copy.path()), "SQLite format 3" + std::string(100, '\0'));
    EXPECT_EQ(log.str(), "extracting " + path("db") + " into a private file in " + dir_.string() +
                             " (115 bytes), as it is read at random places\n");
    EXPECT_EQ(entries(dir_), 1u);  // the source itself

    // The first stream has been read by the copy, so the second attempt opens the source again.
    SourceStream again(SourceFile::open(path("db"), log), 1);
    const std::uint64_t too_much = PrivateFile::folder("").room() + 1;
    const std::string refused = refusal_of([&] { PrivateFile::copy_of(again, too_much, "x: ", settings, log); });
    // Here the total is known beforehand, so the text says "its" bytes. Only this part is
    // compared, as the folder's real free space varies.
    EXPECT_NE(refused.find("its " + std::to_string(too_much) + " bytes do not fit in "), std::string::npos) << refused;
}

}  // namespace
}  // namespace hashsift_server
