/*
 * Serves many connections from one event loop, with their state touched only by the thread that
 * runs the rounds. Other threads leave sockets, a new set or a stop request in a mailbox under a
 * lock and then wake the loop, which empties it in on_wake(). A ready socket passes through find()
 * and serve(), which receives, sends and then judges the session's state, and after_io() sets what
 * to watch and time next. Each round ends with expire(). Closing takes two steps: close_client()
 * logs and drops the descriptor, release() then destroys the client and gives its place back.
 */
#include "server/serving/serving_loop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include <pthread.h>
#include <sys/socket.h>

#include "server/serving/sockets.h"

namespace hashsift_server {

namespace {

// One buffer of this size does for every connection, as received bytes go to the session before
// the next recv.
constexpr std::size_t receive_block = 256 * 1024;

// Slot 3 in generation 2 gives 0x200000003, and a cast to 32 bits gives the slot back. The
// generation is widened first because a 32-bit value cannot be shifted by 32.
EventLoop::Token token_of(std::uint32_t slot, std::uint32_t generation) noexcept {
    return (EventLoop::Token{generation} << 32) | slot;
}

}  // namespace

ServingLoop::ServingLoop(ServingShared& shared, std::shared_ptr<const HashCatalog> catalog,
                         Switched switched)
    : shared_(shared), catalog_(std::move(catalog)), switched_(std::move(switched)),
      log_(shared.sink), loop_(*this), receive_block_(new char[receive_block]) {}

// A running thread closes its own connections before it is joined; without one, as after
// run_once(), they are closed here.
ServingLoop::~ServingLoop() {
    if (thread_.joinable()) {
        stop();
    } else {
        close_all("server stopping");
    }
}

void ServingLoop::start() {
    thread_ = std::thread([this] { run(); });
}

void ServingLoop::run() {
    // Signals are the control thread's: a loop's waits are never cut short.
    sigset_t blocked;
    sigemptyset(&blocked);
    // The mask belongs to the calling thread, so it is set in here: in start() it would block the
    // caller's signals instead.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    while (!stopped_) round(Clock::time_point::max());
}

// Expiry comes after the events, so a client that finished its line in this round has already had
// its deadline moved.
void ServingLoop::round(Clock::time_point until) {
    loop_.run_once(deadlines_.empty() ? until : std::min(until, deadlines_.next()));
    expire(Clock::now());
}

// The connections whose deadline has come, and those alone.
void ServingLoop::expire(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.next() <= now) {
        Client& client = deadlines_.top();
        ++visited_;
        deadlines_.remove(client);
        if (const auto due = deadline(client); due && now >= due->when) {
            close_client(client, std::string("timeout: ") + due->reason);
            release(client);
        } else {
            // Not due after all: after_io() puts it back with a deadline later than now, or none,
            // so the loop above comes to an end.
            after_io(client);
        }
    }
}

void ServingLoop::adopt(FileDescriptor fd, const sockaddr_storage& peer, socklen_t length) {
    {
        const std::lock_guard hold(mailbox_lock_);
        adopted_.push_back({std::move(fd), peer, length});
    }
    // Woken only once the mailbox is filled; the other way round, the loop could find it empty and
    // go back to waiting.
    loop_.wake();
}

// The mailbox holds one set: a second one given before the loop wakes replaces the first, and
// `switched` is then called once, not twice.
void ServingLoop::use_catalog(std::shared_ptr<const HashCatalog> catalog) {
    {
        const std::lock_guard hold(mailbox_lock_);
        next_catalog_ = std::move(catalog);
    }
    loop_.wake();
}

void ServingLoop::request_stop() {
    {
        const std::lock_guard hold(mailbox_lock_);
        stopping_ = true;
    }
    loop_.wake();
}

// Must not be called on the loop's own thread, which cannot join itself. A second call finds
// nothing to join.
void ServingLoop::stop() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

std::size_t ServingLoop::run_once(Clock::time_point until) {
    const std::size_t before = visited_;
    round(until);
    return visited_ - before;
}

// Takes everything out under the lock and works on it afterwards, so neither admit() nor the
// callback holds up a thread that is handing something over.
void ServingLoop::on_wake() {
    std::vector<Adopted> adopted;
    std::shared_ptr<const HashCatalog> next;
    bool stopping;
    {
        const std::lock_guard hold(mailbox_lock_);
        adopted.swap(adopted_);
        next = std::move(next_catalog_);
        stopping = stopping_;
    }
    for (Adopted& connection : adopted) admit(std::move(connection.fd), connection.peer, connection.length);
    if (next) {
        // Between rounds no query is under way here, so every later one is
        // answered from the new set and none from a mix.
        std::shared_ptr<const HashCatalog> old = std::exchange(catalog_, std::move(next));
        // The old set is moved out, so the loop keeps no reference to it after this call.
        if (switched_) switched_(std::move(old));
    }
    // Sockets handed over before the stop were admitted above, so they too are logged, closed and
    // taken off the shared count. stopping_ stays set, and stopped_ keeps a later wake from doing
    // this again.
    if (stopping && !stopped_) {
        close_all("server stopping");
        stopped_ = true;
    }
}

void ServingLoop::admit(FileDescriptor fd, const sockaddr_storage& peer, socklen_t length) {
    if (!keep_alive(fd.get())) {
        log_ << "error: cannot set up a connection: " << error_text(errno) << "\n";
        // The connection was counted before it was handed over, so each failure here must give its
        // place back.
        give_back_room();
        return;
    }
    std::uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
        generations_.push_back(0);
    }
    // A slot's first client has generation 1, its next one 2, so an event still carrying the first
    // token fails the comparison in find().
    const EventLoop::Token token = token_of(slot, ++generations_[slot]);
    // Held by pointer so that its address stays the same when slots_ grows; the deadline heap
    // works with references to it. The status function reads catalog_ when called, and so speaks
    // of the set then in use.
    auto client = std::make_unique<Client>(
        std::move(fd), endpoint_text(reinterpret_cast<const sockaddr*>(&peer), length), token,
        catalog_, [this] { return shared_.status_words(*catalog_); }, &shared_.helpers, Clock::now());
    try {
        loop_.watch(client->fd.get(), token, client->interest);
    } catch (const std::system_error& error) {
        log_ << "error: cannot set up a connection: " << error.what() << "\n";
        // release() would not fit here: the client is not in its slot yet and live_ does not count
        // it.
        free_slots_.push_back(slot);
        give_back_room();
        return;
    }
    Client& admitted = *client;
    slots_[slot] = std::move(client);
    ++live_;
    // Starts the "no request" deadline, which a client that never sends anything would otherwise
    // not have.
    after_io(admitted);
}

// The count drops before the flag is read. In the other order, an acceptor that raised the flag in
// between and still found the count full would get no call.
void ServingLoop::give_back_room() {
    shared_.open.fetch_sub(1);
    if (shared_.waiting_for_room.load() && shared_.room_freed) shared_.room_freed();
}

// Destroys the client, so the reference is dead on return. The heap has to let go of it first, and
// the slot is read from its token before that is gone.
void ServingLoop::release(Client& client) {
    deadlines_.remove(client);
    const auto slot = static_cast<std::uint32_t>(client.token);
    slots_[slot].reset();
    free_slots_.push_back(slot);
    --live_;
    give_back_room();
}

ServingLoop::Client* ServingLoop::find(EventLoop::Token token) noexcept {
    ++visited_;
    const auto slot = static_cast<std::uint32_t>(token);
    if (slot >= slots_.size() || !slots_[slot]) return nullptr;
    Client* client = slots_[slot].get();
    return client->token == token ? client : nullptr;
}

void ServingLoop::on_ready(EventLoop::Token token, EventLoop::Readiness readiness) {
    Client* client = find(token);
    if (!client) return;  // closed earlier in this round
    const LookupHelpers::AtWork at_work(shared_.helpers);
    serve(*client, readiness, Clock::now());
    // serve() only marks a client closed and leaves the object alive for its callers; it is
    // destroyed here, after the last use.
    if (client->closed) release(*client);
}

// The loop's own heap holds the connections' deadlines; it schedules none.
void ServingLoop::on_deadline(EventLoop::Token, Clock::time_point) {}

void ServingLoop::serve(Client& client, EventLoop::Readiness readiness, Clock::time_point now) {
    const bool had_output = !client.session.output().empty();
    const std::uint64_t requests_before = client.session.stats().requests;
    if ((readiness.readable || readiness.closed) && client.session.wants_input()) receive_from(client);
    if (client.closed) return;
    // Set only when replies begin to wait. Were it set for each new reply, a client that keeps
    // asking but never reads would not time out.
    if (!had_output && !client.session.output().empty()) client.output_moved = now;
    if (!client.session.output().empty()) send_to(client, now);
    if (client.closed) return;

    switch (client.session.state()) {
    case Session::State::overlong:
        log_ << "error: " << client.peer << " sent a request line longer than " << Session::max_line
             << " bytes\n";
        close_client(client, "request line too long");
        return;
    case Session::State::closing:
        // A BYE behind 64 KiB of replies is answered only as they go out,
        // after the receive that brought it.
        if (client.end_reason.empty()) client.end_reason = "bye";
        // With replies left, the connection stays open and later writable rounds lead back here
        // until they are out.
        if (client.session.output().empty()) {
            close_client(client, client.end_reason);
            return;
        }
        break;
    case Session::State::open:
        break;
    }

    // A new line starts when none was unfinished, or when the one that was
    // got its end in this round.
    if (!client.session.in_unfinished_line()) {
        client.line_started.reset();
    } else if (!client.line_started || client.session.stats().requests != requests_before) {
        // More bytes of the same line do not restart the clock: with a timeout of 300 s, a line
        // begun at second 10 is due at 310 even if a piece of it comes at 200.
        client.line_started = now;
    }
    if (const auto due = deadline(client); due && now >= due->when) {
        close_client(client, std::string("timeout: ") + due->reason);
        return;
    }
    after_io(client);
}

// Watches for what the client now waits for, and keeps its deadline in the
// heap while it has one.
void ServingLoop::after_io(Client& client) {
    // Writability is watched only while replies wait, since a socket with nothing to send is
    // nearly always writable and would wake the loop for nothing.
    const EventLoop::Interest wanted{client.session.wants_input(), !client.session.output().empty()};
    if (wanted != client.interest) {
        // Cannot fail for a descriptor that is watched; if it did, the
        // client would be left with an interest that no longer fits.
        loop_.change(client.fd.get(), client.token, wanted);
        client.interest = wanted;
    }
    if (const auto due = deadline(client)) {
        deadlines_.set(client, due->when);
    } else {
        deadlines_.remove(client);
    }
}

// The earliest of the deadlines that apply: with a timeout of 300 s, a client accepted at 0 whose
// first line began at 20 is due at 300 for "no request", not at 320.
std::optional<ServingLoop::Deadline> ServingLoop::deadline(const Client& client) const {
    if (shared_.timeout.count() == 0) return std::nullopt;
    std::optional<Deadline> first;
    auto consider = [&](Clock::time_point since, const char* reason) {
        if (!first || since + shared_.timeout < first->when) first = Deadline{since + shared_.timeout, reason};
    };
    // Quiet between complete requests is no reason: only what holds the
    // server up is timed.
    if (client.session.stats().requests == 0) consider(client.accepted, "no request");
    if (client.line_started) consider(*client.line_started, "request line unfinished");
    if (!client.session.output().empty()) consider(client.output_moved, "replies unread");
    return first;
}

void ServingLoop::receive_from(Client& client) {
    // Never more than the session can hold: a client's input stays within
    // one request line, however fast it sends.
    const std::size_t room = std::min(receive_block, client.session.input_room());
    // room must not be zero, as recv would then return 0 and look like the end of input. One
    // receive per event lets the other connections have their turn.
    const ssize_t got = ::recv(client.fd.get(), receive_block_.get(), room, 0);
    if (got > 0) {
        client.session.receive(std::string_view(receive_block_.get(), static_cast<std::size_t>(got)));
        if (client.session.state() == Session::State::closing) client.end_reason = "bye";
    } else if (got == 0) {
        client.session.end_of_input();
        client.end_reason = "client closed";
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // ETIMEDOUT here is keepalive finding the peer gone.
        close_client(client, error_text(errno));
    }
}

void ServingLoop::send_to(Client& client, Clock::time_point now) {
    while (!client.session.output().empty()) {
        const std::string_view pending = client.session.output();
        // The output is fetched anew on each pass because consume() changes it. MSG_NOSIGNAL turns
        // a write to a gone peer into an error instead of a SIGPIPE that could end the process.
        const ssize_t sent = ::send(client.fd.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            // Any progress restarts the "replies unread" clock, so a slow reader is kept as long
            // as it goes on reading.
            client.output_moved = now;
            client.session.consume(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full; after_io() then watches for writability and the rest goes out
            // later.
            return;
        } else {
            const std::string why = error_text(errno);
            // A client that said BYE and left without reading is logged as "bye", not with the
            // send error that followed.
            close_client(client, client.end_reason.empty() ? why : client.end_reason);
            return;
        }
    }
}

void ServingLoop::close_client(Client& client, const std::string& reason) {
    const SessionStats& stats = client.session.stats();
    log_ << "peer " << client.peer << " closed (" << reason << "): " << stats.queries << " queries, "
         << stats.hashes << " hashes, " << stats.known << " known\n";
    // Forgotten before it is closed: a closed descriptor's number can be given to a new socket at
    // once.
    loop_.forget(client.fd.get());
    client.fd.reset();
    client.closed = true;
}

// Replies not yet sent are dropped. release() empties slots but does not resize slots_, so the
// iteration stays valid.
void ServingLoop::close_all(const std::string& reason) {
    for (auto& client : slots_) {
        if (!client) continue;
        close_client(*client, reason);
        release(*client);
    }
}

}  // namespace hashsift_server
