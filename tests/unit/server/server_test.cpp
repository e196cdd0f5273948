/*
 * Runs a real server in the test's own process and checks how it ends or carries on when one of
 * its parts fails. ServerFixture builds the server, finds its port and epoll descriptors, and runs
 * it on a second thread, while the test's thread talks to it through TestClient sockets and
 * signals sent to the process. The tests then judge by replies, closed connections, log lines and
 * the value run() returns. Descriptors must be sorted out and the port read before a test breaks a
 * loop or connects, so the constructor does both.
 */
#include "server/serving/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serving_fixtures.h"
#include "test_catalog.h"

namespace hashsift_server {
namespace {

using namespace std::chrono_literals;

const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";

// The set the server starts with: a query for md5 answers "OK 1" while it is served, and "OK 0"
// once a set without that hash replaces it.
std::shared_ptr<const HashCatalog> one_hash_catalog() {
    auto catalog = std::make_shared<testing::TestCatalog>();
    catalog->add_hex(md5);
    catalog->finish();
    return catalog;
}

// A client of the server under test, whose waits give up after 5 s.
class TestClient {
public:
    explicit TestClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval five{5, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // GoogleTest's ASSERT macros cannot be used in a constructor, so the failure is
            // recorded and the test runs on.
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        }
    }
    std::string request(const std::string& line, std::size_t reply_bytes) {
        ::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL);
        std::string reply(reply_bytes, '\0');
        // MSG_WAITALL gathers a reply that arrives in pieces. On a timeout or an early close the
        // string comes back shorter than reply_bytes, so a comparison with the full reply fails.
        const ssize_t got = ::recv(fd_.get(), reply.data(), reply.size(), MSG_WAITALL);
        reply.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return reply;
    }
    // The server has closed this connection (after any replies still due).
    bool closed() {
        char buffer[256];
        ssize_t got;
        while ((got = ::recv(fd_.get(), buffer, sizeof buffer, 0)) > 0) {
        }
        // The loop above has dropped any pending replies. 0 is an orderly end and ECONNRESET an
        // abrupt one; a timeout leaves EAGAIN in errno and counts as still open.
        return got == 0 || errno == ECONNRESET;
    }

private:
    FileDescriptor fd_;
};

// A whole server on 127.0.0.1, its control loop run on a thread of the
// test's; the log is read back.
class ServerFixture {
public:
    explicit ServerFixture(unsigned loops, CatalogReload reload = {}) : log_stream_(log_.sink()) {
        ServerSettings settings;
        settings.loops = loops;
        settings.timeout = 0s;
        // Taken before the server exists, so that descriptors opened by anything else in the
        // process are left out. Of the new ones, the one watching the signal pipe belongs to the
        // control loop and the others to serving loops.
        const std::set<int> before = testing::epoll_descriptors();
        server_ = std::make_unique<Server>(ClaimedPort("127.0.0.1", 0), one_hash_catalog(), std::move(reload),
                                           settings, signals_, notifier_, log_.sink(), log_stream_);
        for (const int fd : testing::epoll_descriptors()) {
            if (before.count(fd)) continue;
            (testing::watched_by(fd).count(signals_.fd()) ? control_epolls_ : loop_epolls_).push_back(fd);
        }
        // Port 0 lets the system choose a free port, so the number is known only from the log.
        // Without a match port_ stays 0.
        std::smatch found;
        const std::string text = log_.text();
        if (std::regex_search(text, found, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"))) {
            port_ = static_cast<std::uint16_t>(std::stoi(found[1]));
        }
        ending_ = std::async(std::launch::async, [this] { return server_->run(); });
    }
    ~ServerFixture() {
        // A test that stopped early leaves run() going, and SIGTERM ends it. Once ending() has
        // taken the result the future is no longer valid, and both steps are skipped.
        if (ending_.valid() && ending_.wait_for(0s) != std::future_status::ready) ::kill(::getpid(), SIGTERM);
        if (ending_.valid()) ending_.wait();
        // Only after run() has returned, since its thread uses the server.
        server_.reset();
    }

    std::uint16_t port() const { return port_; }
    const testing::CapturedLog& log() const { return log_; }
    const std::vector<int>& control_epolls() const { return control_epolls_; }
    const std::vector<int>& loop_epolls() const { return loop_epolls_; }
    // How run() ended, if it has within 5 s.
    std::optional<Server::Ending> ending() {
        if (ending_.wait_for(5s) != std::future_status::ready) return std::nullopt;
        // get() empties the future, so ending() must not be called again after it has returned a
        // value.
        return ending_.get();
    }
    // Waits up to 5 s for a log line holding `part`.
    bool wait_for_log(const std::string& part) {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (log_.count(part) == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
        return log_.count(part) > 0;
    }

private:
    // Declared before log_stream_, which the constructor builds from this log's sink.
    testing::CapturedLog log_;
    LogStream log_stream_;
    SignalPipe signals_;
    ServiceNotifier notifier_;
    std::unique_ptr<Server> server_;
    std::vector<int> control_epolls_;
    std::vector<int> loop_epolls_;
    std::uint16_t port_ = 0;
    std::future<Server::Ending> ending_;
};

// A serving loop whose own wait fails ends the server (its caller exits 1)
// with one line, and every connection of every loop is closed.
TEST(Server, AFailedServingLoopEndsTheServerWithItsLine) {
    ServerFixture fixture(2);
    ASSERT_EQ(fixture.control_epolls().size(), 1u);
    ASSERT_EQ(fixture.loop_epolls().size(), 2u);
    TestClient first(fixture.port()), second(fixture.port());
    // The replies prove that both connections are being served before the epoll is broken; the two
    // "closed" lines expected at the end depend on that.
    ASSERT_EQ(first.request("Version: 2.0\r\n", 4), "OK\r\n");
    ASSERT_EQ(second.request("Version: 2.0\r\n", 4), "OK\r\n");

    // epoll_wait on a descriptor that is not an epoll one fails with EINVAL, the "Invalid
    // argument" expected below. A wait already under way does not notice the swap, so the loop
    // must be woken to call it again.
    testing::replace_with_null(fixture.loop_epolls().front());
    // Each loop has one of the two: a request on each wakes the one replaced.
    first.request("query " + md5 + "\r\n", 0);
    second.request("query " + md5 + "\r\n", 0);
    const auto ending = fixture.ending();
    ASSERT_EQ(ending, Server::Ending::failed) << fixture.log().text();
    EXPECT_EQ(fixture.log().count("error: serving loop failed: epoll_wait: Invalid argument"), 1u)
        << fixture.log().text();
    // The loop left intact may have answered its query first; closed() reads past that reply.
    EXPECT_TRUE(first.closed());
    EXPECT_TRUE(second.closed());
    EXPECT_EQ(fixture.log().count(" closed (server stopping)"), 2u) << fixture.log().text();
}

// So does the control loop's.
TEST(Server, AFailedControlLoopEndsTheServerWithItsLine) {
    ServerFixture fixture(2);
    ASSERT_EQ(fixture.control_epolls().size(), 1u);
    TestClient first(fixture.port());
    ASSERT_EQ(first.request("Version: 2.0\r\n", 4), "OK\r\n");
    testing::replace_with_null(fixture.control_epolls().front());
    // The kernel completes the connection from the listen backlog, so this succeeds whether or not
    // the control loop gets to accept it.
    TestClient second(fixture.port());  // wakes the control loop
    ASSERT_EQ(fixture.ending(), Server::Ending::failed) << fixture.log().text();
    EXPECT_EQ(fixture.log().count("error: serving loop failed: epoll_wait: Invalid argument"), 1u)
        << fixture.log().text();
    EXPECT_TRUE(first.closed());
}

// Whatever a reload throws, even what is no std::exception, fails that
// reload alone: the old set is kept and the next reload runs.
TEST(Server, AReloadThatThrowsAnythingFailsAloneAndTheNextRuns) {
    // Declared before the fixture, whose destructor waits for run() to end, so the counter
    // outlives the server that calls the lambda.
    int reloads = 0;
    ServerFixture fixture(1, [&](const HashCatalog&) -> std::shared_ptr<const HashCatalog> {
        // An int is no std::exception, so a handler for that type alone would miss it. The second
        // call goes on to build a set without md5.
        if (++reloads == 1) throw 42;
        auto next = std::make_shared<testing::TestCatalog>();
        next->add_hex("0cc175b9c0f1b6a831c399e269772661");
        next->finish();
        return next;
    });
    TestClient client(fixture.port());
    ASSERT_EQ(client.request("query " + md5 + "\r\n", 6), "OK 1\r\n");
    ::kill(::getpid(), SIGHUP);
    // Waiting for the line makes sure the reload has run before the query, and that the second
    // SIGHUP is not merged with a first still pending.
    ASSERT_TRUE(fixture.wait_for_log("reload failed after ")) << fixture.log().text();
    EXPECT_EQ(fixture.log().count("still serving the old set of 1 hashes (MD5 1, SHA-1 0, SHA-256 0): "
                                  "an exception of unknown type"),
              1u)
        << fixture.log().text();
    EXPECT_EQ(client.request("query " + md5 + "\r\n", 6), "OK 1\r\n");
    ::kill(::getpid(), SIGHUP);
    ASSERT_TRUE(fixture.wait_for_log("reload done in ")) << fixture.log().text();
    // The same connection, never reopened, now gets its answer from the new set: 1 has become 0.
    EXPECT_EQ(client.request("query " + md5 + "\r\n", 6), "OK 0\r\n");
    ::kill(::getpid(), SIGTERM);
    // An ordinary stop is told apart from a failed loop, even after a reload has thrown.
    EXPECT_EQ(fixture.ending(), Server::Ending::stopped);
}

}  // namespace
}  // namespace hashsift_server
