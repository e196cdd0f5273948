// Helpers of the serving tests: a log that the test reads back, and the
// event loops' epoll descriptors found from outside, so that a test can take
// one away behind its loop's back.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/util/log_stream.h"

namespace hashsift_server::testing {

// A LogSink whose lines (without time stamps) a test can read, from any thread.
class CapturedLog {
public:
    CapturedLog()
        : sink_([this](std::string_view line) { add(line); }, [] { return std::chrono::system_clock::now(); }) {}
    LogSink& sink() { return sink_; }

    std::vector<std::string> lines() const {
        const std::lock_guard hold(lock_);
        return lines_;
    }
    // How many lines hold `part`.
    std::size_t count(std::string_view part) const {
        std::size_t found = 0;
        for (const std::string& line : lines()) found += line.find(part) != std::string::npos;
        return found;
    }
    std::string text() const {
        std::string all;
        for (const std::string& line : lines()) all += line + "\n";
        return all;
    }

private:
    void add(std::string_view line) {
        // The sink hands "TIMESTAMP message\n": the message alone is kept.
        const std::size_t space = line.find(' ');
        std::string message(space == std::string_view::npos ? line : line.substr(space + 1));
        while (!message.empty() && message.back() == '\n') message.pop_back();
        const std::lock_guard hold(lock_);
        lines_.push_back(std::move(message));
    }

    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    LogSink sink_;
};

// This process's epoll descriptors.
inline std::set<int> epoll_descriptors() {
    std::set<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
        char target[128] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string_view(target) == "anon_inode:[eventpoll]") {
            found.insert(fd);
        }
    }
    ::closedir(dir);
    return found;
}

// The descriptors an epoll descriptor watches, from the kernel's fdinfo.
inline std::set<int> watched_by(int epoll_fd) {
    std::set<int> watched;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epoll_fd));
    for (std::string word; info >> word;) {
        if (word == "tfd:") {
            int fd = -1;
            info >> fd;
            watched.insert(fd);
        }
    }
    return watched;
}

// Puts /dev/null where fd was, so that its owner's next call on it fails
// as on a descriptor that is no longer what it was.
inline void replace_with_null(int fd) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, fd);
    ::close(null);
}

}  // namespace hashsift_server::testing
