#include "server/util/service_notify.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "server_test_support.h"

namespace hashsift_server {
namespace {

// The service manager's side: a datagram socket bound to a path, or to an
// abstract name given with its leading '@'.
class Listener {
public:
    explicit Listener(const std::string& name) : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name.front() == '@') address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
        const timeval wait{5, 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    bool bound() const { return bound_; }
    // Fills the queue from a socket of the test's own, as a manager that
    // stopped reading lets it fill; returns how many it took.
    int fill(const std::string& name) {
        const FileDescriptor other(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name.front() == '@') address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        int taken = 0;
        while (::sendto(other.get(), "X=1", 3, 0, reinterpret_cast<const sockaddr*>(&address), length) == 3) ++taken;
        return errno == EAGAIN ? taken : -1;
    }
    // The next datagram; "" after five seconds without one.
    std::string next() {
        char buffer[4096];
        const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        return got < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    FileDescriptor socket_;
    bool bound_ = false;
};

unsigned long long monotonic_microseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole microseconds, rounded down: 2 s and 1,999 ns give 2000001.
    return static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL +
           static_cast<unsigned long long>(now.tv_nsec) / 1000;
}

void expect_every_message(ServiceNotifier& notifier, Listener& manager) {
    ASSERT_TRUE(notifier.active()) << notifier.problem();
    EXPECT_EQ(notifier.problem(), "");
    EXPECT_EQ(notifier.ready(), 0);
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(notifier.stopping(), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    // Five minutes are 5 * 60 * 1,000,000 = 300,000,000 microseconds.
    EXPECT_EQ(notifier.extend_timeout(std::chrono::minutes(5)), 0);
    EXPECT_EQ(manager.next(), "EXTEND_TIMEOUT_USEC=300000000");
    // The reload's start, on the clock the manager reads.
    const unsigned long long before = monotonic_microseconds();
    EXPECT_EQ(notifier.reloading(), 0);
    const unsigned long long after = monotonic_microseconds();
    const std::string reloading = manager.next();
    const std::string head = "RELOADING=1\nMONOTONIC_USEC=";
    ASSERT_EQ(reloading.substr(0, head.size()), head) << reloading;
    const std::string digits = reloading.substr(head.size());
    // This check and the next keep std::stoull from throwing on an empty string or stopping
    // quietly at a stray character.
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << reloading;
    const unsigned long long stamped = std::stoull(digits);
    // Equality is allowed at both ends, since all three clock readings may fall within the same
    // microsecond.
    EXPECT_LE(before, stamped);
    EXPECT_LE(stamped, after);
}

using ServiceNotifierTest = testing::TempDir;

TEST_F(ServiceNotifierTest, SpeaksToASocketPath) {
    const std::string name = path("notify");
    Listener manager(name);
    ASSERT_TRUE(manager.bound());
    ServiceNotifier notifier(name);
    expect_every_message(notifier, manager);
}

TEST_F(ServiceNotifierTest, SpeaksToAnAbstractName) {
    // Abstract names lie outside the temporary directory, so the process id keeps test runs side
    // by side from taking each other's name.
    const std::string name = "@hashsift-notify-test-" + std::to_string(::getpid());
    Listener manager(name);
    ASSERT_TRUE(manager.bound());
    ServiceNotifier notifier(name);
    expect_every_message(notifier, manager);
}

TEST_F(ServiceNotifierTest, ANameThatCannotServeIsSaidSoAndSendsNothing) {
    struct Case {
        std::string name;
        std::string problem;
    };
    // Exactly as long as sun_path, which leaves no byte for the terminating NUL.
    const std::string too_long = "/" + std::string(sizeof(sockaddr_un{}.sun_path) - 1, 'x');
    const Case cases[] = {
        {"", ""},  // not under a service manager: silent, and no problem
        {"run/notify", "NOTIFY_SOCKET=run/notify is neither a path nor an abstract name"},
        {"vsock:2:9", "NOTIFY_SOCKET=vsock:2:9 is neither a path nor an abstract name"},
        {too_long, "NOTIFY_SOCKET=" + too_long + " is too long for a socket address"},
    };
    for (const auto& c : cases) {
        ServiceNotifier notifier(c.name);
        EXPECT_FALSE(notifier.active()) << c.name;
        EXPECT_EQ(notifier.problem(), c.problem);
        // An inactive notifier reports success, so a caller need not ask active() before each
        // message.
        EXPECT_EQ(notifier.ready(), 0) << c.name;
    }
    // One byte less: the longest path that fits with its NUL.
    const ServiceNotifier longest(too_long.substr(0, too_long.size() - 1));
    EXPECT_TRUE(longest.active()) << longest.problem();
}

TEST_F(ServiceNotifierTest, ASendNobodyTakesReportsItsError) {
    // A path where no socket is bound, and an abstract name nobody holds.
    EXPECT_EQ(ServiceNotifier(path("nobody")).ready(), ENOENT);
    // An abstract name has no file that could be missing, so the error is ECONNREFUSED where the
    // path gives ENOENT.
    EXPECT_EQ(ServiceNotifier("@hashsift-notify-nobody-" + std::to_string(::getpid())).ready(), ECONNREFUSED);
}

TEST_F(ServiceNotifierTest, AManagerThatDoesNotReadCostsOneLineAndNoWait) {
    // Every message after the queue filled is dropped at once: the test
    // would hang here on a send that waits.
    for (const std::string& name : {path("deaf"), "@hashsift-notify-deaf-" + std::to_string(::getpid())}) {
        Listener manager(name);
        ASSERT_TRUE(manager.bound()) << name;
        ASSERT_GT(manager.fill(name), 0) << name;
        std::vector<std::string> lines;
        LogSink sink([&lines](std::string_view text) { lines.emplace_back(text); },
                     [] { return LogSink::Clock::time_point{}; });
        const ServiceNotifier told(name, sink);
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(told.ready(), 0);
            EXPECT_EQ(told.reloading(), 0);
            EXPECT_EQ(told.extend_timeout(std::chrono::minutes(5)), 0);
        }
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_EQ(lines[0], "1970-01-01T00:00:00.000Z warning: the service manager takes no more messages at "
                            "NOTIFY_SOCKET=" + name + " (" + std::strerror(EAGAIN) +
                            "); the server does not wait for it: messages it cannot take at once are dropped, "
                            "without another line\n");
        // Without a log the caller hears of each drop.
        EXPECT_EQ(ServiceNotifier(name).stopping(), EAGAIN) << name;
        // What nobody holds is no drop: told as before, and not in the log.
        EXPECT_EQ(ServiceNotifier(path("nobody"), sink).ready(), ENOENT);
        EXPECT_EQ(lines.size(), 1u);
    }
}

}  // namespace
}  // namespace hashsift_server
