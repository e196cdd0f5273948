#include "server/input/source_file.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/input/source.h"
#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::TempDir;

// Everything read() hands out, from the start.
std::string read_all(SourceFile& file, std::size_t piece = 4096) {
    std::string all;
    std::string buffer(piece, '\0');
    // A read may fill only part of the buffer, so just the bytes received are appended; zero means
    // the end.
    for (std::size_t got; (got = file.read(buffer.data(), buffer.size())) > 0;) all.append(buffer, 0, got);
    return all;
}

// Counts upwards, one number to a line, and cuts the text to size: pattern(5) is "0\n1\n2". As the
// numbers do not repeat, a block lost, doubled or swapped shows in a comparison.
std::string pattern(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

// Gives the error's text, or "" when the file opens, in which case the searches for a message find
// nothing and the test fails.
std::string refusal(const std::string& path) {
    std::ostringstream log;
    try {
        SourceFile::open(path, log);
    } catch (const LoadError& error) {
        return error.what();
    }
    return "";
}

TEST_F(TempDir, AFileIsReadWholeItsFirstBytesIncluded) {
    // Empty, shorter than the 64 KiB taken at opening, exactly that long, and longer by an uneven
    // amount.
    for (const std::size_t size : {0u, 10u, 64u * 1024u, 300u * 1024u + 7u}) {
        const std::string text = pattern(size);
        std::ostringstream log;
        SourceFile file = SourceFile::open(write("file", text), log, 64 * 1024);
        EXPECT_TRUE(file.is_regular());
        EXPECT_EQ(file.size(), size);
        EXPECT_EQ(file.first_bytes(), text.substr(0, 64 * 1024));
        // Pieces of 1000 do not divide 65,536, so the step from the kept bytes to the rest falls
        // inside a piece.
        EXPECT_EQ(read_all(file, 1000), text) << size;
        EXPECT_FALSE(file.changed());
        EXPECT_EQ(log.str(), "");
    }
}

// A pipe is read once: the bytes that told its kind come again, then the rest.
TEST_F(TempDir, APipesFirstBytesAreKeptAndReadAgain) {
    const std::string fifo = path("known.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = pattern(200 * 1024);
    // Needs a thread of its own: opening a FIFO for writing waits for a reader, and 200 KiB is
    // more than a pipe holds by default.
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
    std::ostringstream log;
    SourceFile file = SourceFile::open(fifo, log, 64 * 1024);
    EXPECT_FALSE(file.is_regular());
    // A pipe may give fewer bytes than asked for, so this holds only if opening goes on reading
    // until it has 64 KiB or meets the end.
    EXPECT_EQ(file.first_bytes(), text.substr(0, 64 * 1024));
    EXPECT_EQ(read_all(file), text);
    // Joined only after everything is read; before that the writer may still be blocked on a full
    // pipe.
    writer.join();
    EXPECT_FALSE(file.changed());  // a stream has nothing to compare
}

TEST_F(TempDir, AWriterThatWritesNothingMakesAnEmptySource) {
    const std::string fifo = path("empty.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening and closing without a write gives the reader an immediate end of file.
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary).close(); });
    std::ostringstream log;
    SourceFile file = SourceFile::open(fifo, log);
    writer.join();
    EXPECT_EQ(file.first_bytes(), "");
    EXPECT_EQ(read_all(file), "");
}

TEST_F(TempDir, OnlyFilesPipesAndTheNullDeviceAreRead) {
    EXPECT_NE(refusal("/dev/zero").find("cannot read hash file /dev/zero: not a regular file or pipe (a character device)"),
              std::string::npos);
    EXPECT_NE(refusal(dir_.string()).find(": Is a directory"), std::string::npos);
    EXPECT_NE(refusal(path("missing")).find(": No such file or directory"), std::string::npos);

    const std::string socket_path = path("socket");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies no terminator; the zeroed address and the byte left free supply it.
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Binding leaves an entry of type socket at the path, which is what gets refused here.
    EXPECT_NE(refusal(socket_path).find("not a regular file or pipe (a socket)"), std::string::npos);
    ::close(listener);

    std::ostringstream log;
    SourceFile null_device = SourceFile::open("/dev/null", log);
    // Accepted although it is not a regular file, and read as an empty source.
    EXPECT_FALSE(null_device.is_regular());
    EXPECT_EQ(read_all(null_device), "");
}

void set_modified(const std::string& path, long seconds) {
    // The first entry is the access time, the second the modification time.
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Whatever a writer did to the file since it was opened shows, also when the
// size stays: the modification or the change time moved.
TEST_F(TempDir, AChangeWhileAFileIsOpenIsSeen) {
    const std::string text = pattern(100 * 1024);
    struct Case {
        const char* what;
        void (*change)(const std::string& path);
    };
    const Case cases[] = {
        {"appended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more\n"; }},
        {"cut short", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 10), 0); }},
        {"rewritten in place, same size",
         [](const std::string& p) {
             std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).write("X", 1);
             set_modified(p, 1'000'000);
         }},
        {"its times set back", [](const std::string& p) { set_modified(p, 1'000'000); }},
        {"its mode changed", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }},
    };
    // The mode change leaves size and modification time alone, so only the change time can give it
    // away.
    for (const Case& c : cases) {
        const std::string file_path = write("file", text);
        // A fixed time far in the past, so that a later write or a different set time is certain
        // to differ from it.
        set_modified(file_path, 2'000'000);
        std::ostringstream log;
        // Takes in only 1 KiB, so most of the text is still unread when the change is made.
        SourceFile file = SourceFile::open(file_path, log, 1024);
        EXPECT_FALSE(file.changed()) << c.what;
        // The change time moves on the clock's tick: wait past one.
        ::usleep(20'000);
        c.change(file_path);
        EXPECT_TRUE(file.changed()) << c.what;
        // Read no further than the size it had when it was opened.
        if (std::string(c.what) == "appended") {
            EXPECT_EQ(read_all(file), text);
        }
    }
}

using std::chrono::milliseconds;

milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// Files modified long ago, missing paths and pipes are not waited for.
TEST_F(TempDir, SourcesLongStillAreNotWaitedFor) {
    const std::string old_file = write("old", "a\n");
    set_modified(old_file, 1'000'000);
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto got = wait_until_still({old_file, path("missing"), fifo}, milliseconds(2000), milliseconds(10'000));
    EXPECT_LT(since(start), milliseconds(1000));
    ASSERT_EQ(got.size(), 3u);
    for (const SettledFile& file : got) EXPECT_TRUE(file.still);
    EXPECT_TRUE(got[0].version.has_value());
    EXPECT_FALSE(got[1].version.has_value());
    EXPECT_FALSE(got[2].version.has_value());
}

// A file written just now is read once it has stood still for the time
// asked; one written on and on is told so when the wait ends, and the
// others are not held up longer by it.
TEST_F(TempDir, SourcesJustWrittenAreWaitedForOnceForAll) {
    std::vector<std::string> fresh;
    for (int i = 0; i < 10; ++i) fresh.push_back(write("fresh " + std::to_string(i), "b\n"));
    const milliseconds still(300);
    auto start = std::chrono::steady_clock::now();
    auto got = wait_until_still(fresh, still, milliseconds(10'000));
    EXPECT_GE(since(start), still);
    EXPECT_LT(since(start), 5 * still);  // one wait for all ten, not one each
    for (const SettledFile& file : got) EXPECT_TRUE(file.still);

    const std::string busy = write("busy", "");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            std::ofstream(busy, std::ios::app) << i << "\n";
            ::usleep(20'000);
        }
    });
    const std::string quiet = write("quiet", "d\n");
    start = std::chrono::steady_clock::now();
    got = wait_until_still({busy, quiet}, still, milliseconds(900));
    const milliseconds waited = since(start);
    stop = true;
    writer.join();
    EXPECT_GE(waited, milliseconds(900));
    EXPECT_FALSE(got[0].still);
    EXPECT_TRUE(got[1].still);
    // The version last seen of it, as it was then.
    struct stat now {};
    ASSERT_EQ(::stat(busy.c_str(), &now), 0);
    ASSERT_TRUE(got[0].version.has_value());
    EXPECT_LE(got[0].version->size, now.st_size);
}

// A version tells one file from another, and a file from itself changed.
TEST_F(TempDir, AFileVersionChangesWithEveryWrite) {
    const std::string file_path = write("file", "abc\n");
    std::ostringstream log;
    const SourceFile file = SourceFile::open(file_path, log);
    const auto opened = file.version();
    ASSERT_TRUE(opened.has_value());
    struct stat info {};
    ASSERT_EQ(::stat(file_path.c_str(), &info), 0);
    EXPECT_TRUE(FileVersion::of(info) == opened);
    ::usleep(20'000);
    std::fstream(file_path, std::ios::in | std::ios::out | std::ios::binary).write("X", 1);
    ASSERT_EQ(::stat(file_path.c_str(), &info), 0);
    EXPECT_FALSE(FileVersion::of(info) == opened);
    EXPECT_TRUE(FileVersion::of(info)->same_file(*opened));
    const std::string other = write("other", "abc\n");
    ASSERT_EQ(::stat(other.c_str(), &info), 0);
    EXPECT_FALSE(FileVersion::of(info)->same_file(*opened));
    EXPECT_FALSE(SourceFile::open("/dev/null", log).version().has_value());
}

// A source that is no file (an archive's member): its bytes come through a
// function, its first bytes as a file's, its size as it was told.
TEST(SourceFileOfReader, ReadsFirstBytesThenTheRestAndIsAStreamThatNeverChanges) {
    const std::string text = pattern(200 * 1024 + 3);
    std::size_t at = 0;
    auto reader = [&](char* into, std::size_t room) {
        const std::size_t n = std::min<std::size_t>({room, 1000, text.size() - at});  // in small pieces
        std::memcpy(into, text.data() + at, n);
        at += n;
        return n;
    };
    SourceFile file = SourceFile::of_reader("set.tar:a.md5", reader, text.size(), 64 * 1024);
    EXPECT_EQ(file.path(), "set.tar:a.md5");
    EXPECT_FALSE(file.is_regular());
    EXPECT_EQ(file.size(), text.size());
    EXPECT_EQ(file.first_bytes(), text.substr(0, 64 * 1024));
    EXPECT_EQ(read_all(file, 4093), text);
    EXPECT_FALSE(file.changed());
    // A short source is its first bytes, all of it.
    const std::string small = "abc";
    std::size_t given = 0;
    SourceFile short_one = SourceFile::of_reader(
        "z.zip:b", [&](char* into, std::size_t room) {
            const std::size_t n = std::min(room, small.size() - given);
            std::memcpy(into, small.data() + given, n);
            given += n;
            return n;
        },
        0);
    EXPECT_EQ(short_one.first_bytes(), "abc");
    EXPECT_EQ(short_one.size(), 0u);
    EXPECT_EQ(read_all(short_one), "abc");
}

}  // namespace
}  // namespace hashsift_server
