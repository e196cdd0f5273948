/*
 * Runs an event loop on its own thread and owns the connections it serves. Other threads only
 * leave work under the mailbox lock and wake the loop; on_wake then takes it out and applies it on
 * the loop thread. Events arrive with a token, which find turns into a connection or nothing;
 * serve makes the call and releases the connection once it is closed. Slots, generations and the
 * current set have no lock, so while the thread runs only it may touch them.
 */
#include "server/serving/serving_loop.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <utility>

#include <pthread.h>

#include "server/serving/sockets.h"
#include "server/util/error_text.h"

namespace hashsift_server {

namespace {

constexpr std::size_t receive_block = 256 * 1024;

// The generation is widened before the shift, as shifting a 32-bit value by 32 is undefined; slot
// 5 in generation 2 gives 0x2'0000'0005.
EventLoop::Token token_of(std::uint32_t slot, std::uint32_t generation) noexcept {
    return (EventLoop::Token{generation} << 32) | slot;
}

// Capacity for at least `wanted` values, doubled as it grows.
void reserve_for(std::vector<std::uint32_t>& values, std::size_t wanted) {
    // Plain reserve may grant just what is asked, and then every new slot would move the whole
    // array; with capacity 8 and 9 wanted this asks for 16.
    if (values.capacity() < wanted) values.reserve(std::max(wanted, 2 * values.capacity()));
}

}  // namespace

// context_ is built from the members before it, so it must stay declared after them: members are
// initialised in declaration order.
ServingLoop::ServingLoop(const ServingShared& shared, std::shared_ptr<const HashCatalog> catalog)
    : shared_(shared), catalog_(std::move(catalog)), log_(shared.sink), loop_(*this),
      receive_block_(new char[receive_block]),
      context_{loop_, log_, shared.timeout, receive_block_.get(), receive_block, catalog_, shared.figures,
               &shared.helpers, shared.kind_lines, kind_lines_timer_} {}

ServingLoop::~ServingLoop() { stop(); }

void ServingLoop::start() {
    thread_ = std::thread([this] { run(); });
}

void ServingLoop::run() noexcept {
    // Signals are the control thread's: a loop's waits are never cut short.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    try {
        while (!stopped_) loop_.run_once();
    } catch (...) {
        // The loop itself failed (its wait, its mailbox): the server ends.
        if (shared_.reports) shared_.reports->failed(handled_exception_text());
    }
}

void ServingLoop::adopt(FileDescriptor fd, const sockaddr_storage& peer, socklen_t length) {
    {
        const MutexLock hold(mailbox_lock_);
        adopted_.push_back({std::move(fd), peer, length});
    }
    loop_.wake();
}

void ServingLoop::use_catalog(std::shared_ptr<const HashCatalog> catalog) {
    {
        const MutexLock hold(mailbox_lock_);
        next_catalog_ = std::move(catalog);
    }
    loop_.wake();
}

void ServingLoop::request_stop() {
    {
        const MutexLock hold(mailbox_lock_);
        stopping_ = true;
    }
    loop_.wake();
}

void ServingLoop::stop() {
    request_stop();
    // No longer joinable after the first join, so the destructor may call stop again after an
    // explicit one.
    if (thread_.joinable()) thread_.join();
    // The thread has ended (or never ran): what it left is the caller's now,
    // such as the connections of a loop that failed.
    close_all("server stopping");
}

void ServingLoop::on_wake() {
    std::vector<Adopted> adopted;
    std::shared_ptr<const HashCatalog> next;
    bool stopping;
    {
        const MutexLock hold(mailbox_lock_);
        // Swapped out so that the lock is held only briefly: admitting makes system calls and may
        // log, and adopt would block meanwhile.
        adopted.swap(adopted_);
        next = std::move(next_catalog_);
        stopping = stopping_;
    }
    for (Adopted& connection : adopted) admit(connection);
    if (next) {
        // Between rounds no query is under way here, so every later one is
        // answered from the new set and none from a mix.
        std::shared_ptr<const HashCatalog> old = std::exchange(catalog_, std::move(next));
        if (shared_.reports) shared_.reports->let_go(std::move(old));
    }
    // Comes after the admissions, so connections handed over just before the stop are closed and
    // uncounted like the rest. stopping_ stays set, and stopped_ keeps a later wake from repeating
    // this.
    if (stopping && !stopped_) {
        close_all("server stopping");
        stopped_ = true;
    }
}

// Each way out on failure takes the connection off the cap, where it was counted before it was
// adopted; only success raises live_, and release later undoes both.
void ServingLoop::admit(Adopted& adopted) noexcept {
    bool slot_taken = false;
    std::uint32_t slot = 0;
    try {
        if (!keep_alive(adopted.fd.get())) {
            log_ << "error: cannot set up a connection: " << error_text(errno) << "\n";
            shared_.cap.closed();
            return;
        }
        if (!free_slots_.empty()) {
            slot = free_slots_.back();
            free_slots_.pop_back();
        } else {
            // Room first, so that a failure leaves the three as they were.
            slot = static_cast<std::uint32_t>(slots_.size());
            reserve_for(generations_, slots_.size() + 1);
            reserve_for(free_slots_, slots_.size() + 1);
            slots_.emplace_back();
            generations_.push_back(0);
        }
        slot_taken = true;
        // Raised before use, so the slot's new token differs from its last one.
        const EventLoop::Token token = token_of(slot, ++generations_[slot]);
        slots_[slot] = std::make_unique<Connection>(
            context_, std::move(adopted.fd),
            endpoint_text(reinterpret_cast<const sockaddr*>(&adopted.peer), adopted.length), token,
            Clock::now());
    } catch (...) {
        log_ << "error: cannot set up a connection: " << handled_exception_text() << "\n";
        if (slot_taken) free_slots_.push_back(slot);
        shared_.cap.closed();
        return;
    }
    ++live_;
}

// The cast keeps the low 32 bits, the slot. If slot 5 now holds generation 3, an event for
// generation 2 still finds a connection there, but the tokens differ and the result is null.
Connection* ServingLoop::find(EventLoop::Token token) noexcept {
    const auto slot = static_cast<std::uint32_t>(token);
    if (slot >= slots_.size() || !slots_[slot]) return nullptr;
    Connection* connection = slots_[slot].get();
    return connection->token() == token ? connection : nullptr;
}

template <typename Call>
void ServingLoop::serve(Connection& connection, Call&& call) noexcept {
    bool open;
    try {
        open = call(connection);
    } catch (...) {
        // Concerns this connection alone: the others go on.
        connection.fail(handled_exception_text());
        open = false;
    }
    if (!open) release(connection);
}

void ServingLoop::on_ready(EventLoop::Token token, EventLoop::Readiness readiness) {
    Connection* connection = find(token);
    if (!connection) return;  // closed earlier in this round
    const LookupHelpers::AtWork at_work(shared_.helpers);
    serve(*connection, [&](Connection& c) { return c.on_ready(readiness, Clock::now()); });
}

void ServingLoop::on_deadline(EventLoop::Token token, Clock::time_point now) {
    if (token == kind_lines_token) {
        if (const auto due = shared_.kind_lines.at_timer(log_, now)) loop_.schedule(kind_lines_timer_, *due);
        return;
    }
    Connection* connection = find(token);
    if (!connection) return;
    serve(*connection, [&](Connection& c) { return c.on_deadline(now); });
}

void ServingLoop::release(Connection& connection) noexcept {
    // Read before the reset, which destroys the connection and leaves the reference dangling.
    const auto slot = static_cast<std::uint32_t>(connection.token());
    slots_[slot].reset();
    free_slots_.push_back(slot);  // within the room reserved for every slot
    --live_;
    shared_.cap.closed();
}

void ServingLoop::close_all(std::string_view reason) noexcept {
    // release empties the slot but never resizes slots_, so the iteration stays valid.
    for (auto& connection : slots_) {
        if (!connection) continue;
        connection->close(reason);
        release(*connection);
    }
}

}  // namespace hashsift_server
