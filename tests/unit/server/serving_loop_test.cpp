#include "server/serving/serving_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "serving_fixtures.h"
#include "test_catalog.h"

namespace hashsift_server {
namespace {

using namespace std::chrono_literals;

const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
constexpr std::size_t wanted_quiet = 10'000;

// As many descriptors as the test needs, where the system lets it: each
// quiet connection costs two here, the client's end and the loop's.
std::size_t quiet_connections_possible() {
    const rlim_t needed = 2 * wanted_quiet + 64;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed) {
        rlimit raised{needed, std::max(needed, limit.rlim_max)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised = {std::min(needed, limit.rlim_max), limit.rlim_max};
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::size_t room = limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 2 : 0;
    if (room < wanted_quiet) {
        std::printf("only %zu quiet connections: the open-file limit is %llu\n", room,
                    static_cast<unsigned long long>(limit.rlim_cur));
    }
    return std::min(room, wanted_quiet);
}

// A recv() on fd gives up after 5 s: a reply that never comes fails the
// test instead of holding it.
void wait_at_most_5s(int fd) {
    const timeval five{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
}

// Whether the server's end of this connection is closed (with unread
// bytes in it, the close is a reset).
bool peer_closed(int fd) {
    wait_at_most_5s(fd);
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// A loop driven round by round on the test's thread, over real loopback
// connections accepted from a listener of the test's own.
class LoopFixture {
public:
    explicit LoopFixture(std::chrono::seconds timeout, LoopReports* reports = nullptr)
        : catalog_(make_catalog()),
          loop_(std::make_unique<ServingLoop>(
              ServingShared{log_.sink(), timeout, cap_, figures_, helpers_, kind_lines_, reports}, catalog_)) {

        listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_.get(), 4096) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        }
        address_ = address;
    }

    // A new client, accepted and handed to the loop; its end of the
    // connection. The loop's end is put in *served when asked for.
    int connect_one(int* served = nullptr) {
        FileDescriptor client(::socket(AF_INET, SOCK_STREAM, 0));
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        FileDescriptor accepted(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                          SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (served) *served = accepted.get();
        cap_.opened();
        loop_->adopt(std::move(accepted), peer, length);
        clients_.push_back(std::move(client));
        return clients_.back().get();
    }

    // Runs rounds until `expected` replies have come to client, or a while
    // has passed; the rounds' visits are added to `visits`.
    std::string exchange(int client, const std::string& request, std::size_t reply_bytes,
                         std::size_t& visits) {
        if (!request.empty()) ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (reply.size() < reply_bytes && std::chrono::steady_clock::now() < give_up) {
            visits += loop_->run_once(std::chrono::steady_clock::now() + 10ms);
            char buffer[256];
            const ssize_t got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) reply.append(buffer, static_cast<std::size_t>(got));
        }
        return reply;
    }

    ServingLoop& loop() { return *loop_; }
    const testing::CapturedLog& log() const { return log_; }
    const std::shared_ptr<const HashCatalog>& catalog() const { return catalog_; }

private:
    static std::shared_ptr<const HashCatalog> make_catalog() {
        auto catalog = std::make_shared<testing::TestCatalog>();
        catalog->add_hex(md5);
        catalog->finish();
        return catalog;
    }

    testing::CapturedLog log_;
    ConnectionCap cap_{1'000'000};
    StatusFigures figures_{cap_};
    LookupHelpers helpers_{1};
    LineLimit kind_lines_{"such lines"};
    std::shared_ptr<const HashCatalog> catalog_;
    std::unique_ptr<ServingLoop> loop_;
    FileDescriptor listener_;
    sockaddr_in address_{};
    std::vector<FileDescriptor> clients_;
};

// Every quiet connection has said its version line and gone silent, which
// it may do for ever: from then on a round visits the one client that sent
// something, not the thousands that did not.
TEST(ServingLoop, ARoundVisitsOnlyTheReadyConnection) {
    const std::size_t quiet = quiet_connections_possible();
    LoopFixture fixture(0s);
    std::vector<int> clients;
    std::size_t visits = 0;
    for (std::size_t i = 0; i < quiet; ++i) {
        clients.push_back(fixture.connect_one());
        ASSERT_EQ(fixture.exchange(clients.back(), "Version: 2.0\r\n", 4, visits), "OK\r\n") << i;
    }
    ASSERT_EQ(fixture.loop().connections(), quiet);

    const int active = clients[quiet / 2];
    for (int round = 0; round < 100; ++round) {
        visits = 0;
        ASSERT_EQ(fixture.exchange(active, "query " + md5 + "\r\n", 6, visits), "OK 1\r\n");
        EXPECT_EQ(visits, 1u) << "round " << round;
    }
}

// Deadlines wait in a heap: a round visits the connections whose deadline
// has come, and those alone.
TEST(ServingLoop, ARoundVisitsOnlyTheExpiredConnections) {
    const std::size_t quiet = quiet_connections_possible();
    LoopFixture fixture(1s);
    std::vector<int> clients;
    std::size_t visits = 0;
    for (std::size_t i = 0; i < quiet; ++i) {
        clients.push_back(fixture.connect_one());
        ASSERT_EQ(fixture.exchange(clients.back(), "Version: 2.0\r\n", 4, visits), "OK\r\n") << i;
    }
    // The deadline each had before its first request passes, to no effect.
    const auto after_first = std::chrono::steady_clock::now() + 1100ms;
    while (std::chrono::steady_clock::now() < after_first) fixture.loop().run_once(after_first);
    ASSERT_EQ(fixture.loop().connections(), quiet);

    // Five leave a request line unfinished; once the timeout has passed, a
    // round closes those five and visits nothing else.
    for (std::size_t i = 0; i < 5; ++i) {
        const std::string part = "query " + md5.substr(0, 10);
        ::send(clients[i * 97], part.data(), part.size(), MSG_NOSIGNAL);
    }
    visits = 0;
    const auto taken_in = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < taken_in) visits += fixture.loop().run_once(taken_in);
    EXPECT_EQ(visits, 5u);
    visits = 0;
    const auto expired = std::chrono::steady_clock::now() + 1500ms;
    while (fixture.loop().connections() == quiet && std::chrono::steady_clock::now() < expired) {
        visits += fixture.loop().run_once(expired);
    }
    EXPECT_EQ(fixture.loop().connections(), quiet - 5);
    EXPECT_EQ(visits, 5u);
}

// "127.0.0.1:PORT" of a client's end, as the server names its peer.
std::string peer_name(int client) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
}

// A connection that asks for a kind the set holds none of is told of in the
// log once, whatever it asks after; the loops' lines of that window are at
// most ten, and the loop's own timer logs the count of the others once the
// window has passed, with no client left to bring it.
TEST(ServingLoop, TellsOnceAConnectionOfAKindTheSetHoldsNoneOf) {
    const std::string sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string told = " asked for SHA-256 hashes; this set holds none, so they are all answered unknown";
    LoopFixture fixture(0s);
    std::size_t visits = 0;
    const int first = fixture.connect_one();
    EXPECT_EQ(fixture.exchange(first, "query " + md5 + "\r\n", 6, visits), "OK 1\r\n");
    EXPECT_EQ(fixture.log().count(" asked for "), 0u);
    EXPECT_EQ(fixture.exchange(first, "query " + sha256 + " " + md5 + "\r\nquery " + sha256 + "\r\n", 13, visits),
              "OK 01\r\nOK 0\r\n");
    EXPECT_EQ(fixture.log().count("client " + peer_name(first) + told), 1u) << fixture.log().text();
    EXPECT_EQ(fixture.exchange(first, "query " + sha256 + "\r\n", 6, visits), "OK 0\r\n");
    EXPECT_EQ(fixture.log().count(" asked for "), 1u);

    for (int i = 0; i < 14; ++i) {
        const int client = fixture.connect_one();
        EXPECT_EQ(fixture.exchange(client, "query " + sha256 + "\r\n", 6, visits), "OK 0\r\n");
    }
    EXPECT_EQ(fixture.log().count(told), LineLimit::lines_per_window);
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    while (fixture.log().count(" more such lines not logged") == 0 && std::chrono::steady_clock::now() < give_up) {
        fixture.loop().run_once(give_up);
    }
    EXPECT_EQ(fixture.log().count("... and 5 more such lines not logged"), 1u) << fixture.log().text();
}

// A failure that concerns one connection closes that connection alone. Its
// descriptor is swapped behind the loop's back for a socket the loop never
// watched (the old socket stays open, and watched, through a copy), so the
// loop reads requests from the new one, cannot send all their replies, and
// its change of watch for the descriptor fails.
TEST(ServingLoop, AFailureOfOneConnectionClosesItAndTheOthersGoOn) {
    LoopFixture fixture(0s);
    std::size_t visits = 0;
    std::vector<int> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(fixture.connect_one());
        ASSERT_EQ(fixture.exchange(others.back(), "Version: 2.0\r\n", 4, visits), "OK\r\n");
    }
    int served = -1;
    const int victim = fixture.connect_one(&served);
    ASSERT_EQ(fixture.exchange(victim, "Version: 2.0\r\n", 4, visits), "OK\r\n");

    FileDescriptor kept(::dup(served));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    const int smallest = 1;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    ASSERT_EQ(::dup2(pair[0], served), served);
    ::close(pair[0]);
    const FileDescriptor requester(pair[1]);
    std::string requests;
    for (int i = 0; i < 10000; ++i) requests += "nope\n";  // replies three times their size
    ASSERT_EQ(::send(requester.get(), requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));
    // A byte on the old socket makes the loop look at the connection.
    ::send(victim, "q", 1, MSG_NOSIGNAL);
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (fixture.loop().connections() == 4 && std::chrono::steady_clock::now() < give_up) {
        fixture.loop().run_once(std::chrono::steady_clock::now() + 10ms);
    }
    ASSERT_EQ(fixture.loop().connections(), 3u) << fixture.log().text();
    EXPECT_EQ(fixture.log().count("error: cannot serve 127.0.0.1:"), 1u) << fixture.log().text();
    EXPECT_EQ(fixture.log().count(" closed (epoll_ctl: No such file or directory): 0 queries"), 1u)
        << fixture.log().text();
    kept.reset();  // the old socket's last descriptor: the client sees its end
    EXPECT_TRUE(peer_closed(victim));

    for (const int client : others) {
        EXPECT_EQ(fixture.exchange(client, "query " + md5 + "\r\n", 6, visits), "OK 1\r\n");
    }
    EXPECT_EQ(fixture.loop().connections(), 3u);
}

class IdleOwner : public EventLoop::Owner {
public:
    void on_ready(EventLoop::Token, EventLoop::Readiness) override {}
    void on_deadline(EventLoop::Token, EventLoop::Clock::time_point) override {}
    void on_wake() override {}
};

// A failure of the loop itself (its own epoll descriptor replaced behind
// its back) ends the loop's thread, never the process, and is reported to
// the control loop; its connections are closed, each with its line.
TEST(ServingLoop, AFailureOfTheLoopItselfEndsItsThreadAndIsReported) {
    IdleOwner control_owner;
    EventLoop control(control_owner);
    LoopReports reports(control, 1);
    const std::set<int> before = testing::epoll_descriptors();
    LoopFixture fixture(0s, &reports);
    std::vector<int> created;
    for (const int fd : testing::epoll_descriptors()) {
        if (!before.count(fd)) created.push_back(fd);
    }
    ASSERT_EQ(created.size(), 1u);
    const int client = fixture.connect_one();
    fixture.loop().start();
    ::send(client, "Version: 2.0\r\n", 14, MSG_NOSIGNAL);
    char reply[4];
    wait_at_most_5s(client);
    ASSERT_EQ(::recv(client, reply, sizeof reply, MSG_WAITALL), 4);

    testing::replace_with_null(created.front());
    fixture.loop().use_catalog(fixture.catalog());  // wakes it
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!reports.failure() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(reports.failure().has_value());
    EXPECT_EQ(*reports.failure(), "epoll_wait: Invalid argument");
    fixture.loop().stop();  // the thread has ended already
    EXPECT_EQ(fixture.log().count(" closed (server stopping): 0 queries"), 1u) << fixture.log().text();
    EXPECT_EQ(fixture.loop().connections(), 0u);
    EXPECT_TRUE(peer_closed(client));
}

}  // namespace
}  // namespace hashsift_server
