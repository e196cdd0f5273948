#include "server/serving/serving_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A loop driven round by round on the test's thread, over real loopback
// connections accepted from a listener of the test's own.
class LoopFixture {
public:
    explicit LoopFixture(std::chrono::seconds timeout)
        : sink_([](std::string_view) {}, [] { return std::chrono::system_clock::now(); }),
          shared_(sink_, timeout, 1'000'000, 1) {
        shared_.status_words = [](const HashCatalog&) { return std::string("OK"); };
        auto catalog = std::make_shared<testing::TestCatalog>();
        catalog->add_hex(md5);
        catalog->finish();
        loop_ = std::make_unique<ServingLoop>(shared_, catalog, nullptr);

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

    // A new client, accepted and handed to the loop; its end of the connection.
    int connect_one() {
        FileDescriptor client(::socket(AF_INET, SOCK_STREAM, 0));
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        FileDescriptor accepted(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                          SOCK_NONBLOCK | SOCK_CLOEXEC));
        shared_.open.fetch_add(1);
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

private:
    LogSink sink_;
    ServingShared shared_;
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

}  // namespace
}  // namespace hashsift_server
