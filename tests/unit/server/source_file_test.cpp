#include "server/loading/source_file.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "server/loading/source.h"
#include "server_test_support.h"

namespace hashsift_server {
namespace {

using testing::TempDir;

// Everything read() hands out, from the start.
std::string read_all(SourceFile& file, std::size_t piece = 4096) {
    std::string all;
    std::string buffer(piece, '\0');
    for (std::size_t got; (got = file.read(buffer.data(), buffer.size())) > 0;) all.append(buffer, 0, got);
    return all;
}

std::string pattern(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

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
    for (const std::size_t size : {0u, 10u, 64u * 1024u, 300u * 1024u + 7u}) {
        const std::string text = pattern(size);
        std::ostringstream log;
        SourceFile file = SourceFile::open(write("file", text), log, 64 * 1024);
        EXPECT_TRUE(file.is_regular());
        EXPECT_EQ(file.size(), size);
        EXPECT_EQ(file.first_bytes(), text.substr(0, 64 * 1024));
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
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
    std::ostringstream log;
    SourceFile file = SourceFile::open(fifo, log, 64 * 1024);
    EXPECT_FALSE(file.is_regular());
    EXPECT_EQ(file.first_bytes(), text.substr(0, 64 * 1024));
    EXPECT_EQ(read_all(file), text);
    writer.join();
    EXPECT_FALSE(file.changed());  // a stream has nothing to compare
}

TEST_F(TempDir, AWriterThatWritesNothingMakesAnEmptySource) {
    const std::string fifo = path("empty.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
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
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_NE(refusal(socket_path).find("not a regular file or pipe (a socket)"), std::string::npos);
    ::close(listener);

    std::ostringstream log;
    SourceFile null_device = SourceFile::open("/dev/null", log);
    EXPECT_FALSE(null_device.is_regular());
    EXPECT_EQ(read_all(null_device), "");
}

void set_modified(const std::string& path, long seconds) {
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
    for (const Case& c : cases) {
        const std::string file_path = write("file", text);
        set_modified(file_path, 2'000'000);
        std::ostringstream log;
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
