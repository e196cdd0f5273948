/*
 * Waits with epoll for descriptors, timers and wake-ups on one thread, and calls the owner back
 * for each. A round sleeps no longer than the nearest timer or the caller's limit, hands out the
 * ready descriptors first, then the timers that have come due by then. Another thread can end the
 * sleep through an eventfd, which is watched like any other descriptor but under a token of its
 * own.
 */
#include "server/serving/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hashsift_server {

namespace {

// Never a token of an owner's: the control loop's are small numbers, a
// serving loop's a slot and a generation, which never both reach all ones.
constexpr EventLoop::Token wake_token = ~EventLoop::Token{0};
// Events beyond this many are not lost: the watches are level-triggered, so a later wait reports
// them again.
constexpr int events_per_round = 256;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// epoll reports EPOLLHUP and EPOLLERR unasked, so even a watch with neither interest can still
// yield a closed readiness.
std::uint32_t events_of(EventLoop::Interest interest) {
    return (interest.read ? EPOLLIN | EPOLLRDHUP : 0u) | (interest.write ? EPOLLOUT : 0u);
}

}  // namespace

EventLoop::EventLoop(Owner& owner)
    : owner_(owner), poll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!poll_.valid() || !wake_.valid()) fail("epoll");
    watch(wake_.get(), wake_token, {true, false});
}

void EventLoop::watch(int fd, Token token, Interest interest) {
    epoll_event event{};
    event.events = events_of(interest);
    event.data.u64 = token;
    if (::epoll_ctl(poll_.get(), EPOLL_CTL_ADD, fd, &event) < 0) fail("epoll_ctl");
}

void EventLoop::change(int fd, Token token, Interest interest) {
    epoll_event event{};
    event.events = events_of(interest);
    event.data.u64 = token;
    if (::epoll_ctl(poll_.get(), EPOLL_CTL_MOD, fd, &event) < 0) fail("epoll_ctl");
}

void EventLoop::forget(int fd) noexcept { ::epoll_ctl(poll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

std::size_t EventLoop::run_once(Clock::time_point until) {
    auto now = Clock::now();
    Clock::time_point next = until;
    if (!timers_.empty()) next = std::min(next, timers_.next());
    int timeout_ms = -1;
    if (next != Clock::time_point::max()) {
        // Rounded up, since 0.4 ms cut to 0 would spin until the timer is due; a time already past
        // clamps to 0 and only polls. A wait over a minute ends early, and the round may then
        // return 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timeout_ms = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, 60'000));
    }

    epoll_event events[events_per_round];
    const int ready = ::epoll_wait(poll_.get(), events, events_per_round, timeout_ms);
    // After an interrupting signal ready is -1: no event is visited, but due timers still are.
    if (ready < 0 && errno != EINTR) fail("epoll_wait");
    std::size_t visited = 0;
    for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[i];
        if (event.data.u64 == wake_token) {
            std::uint64_t count;
            // Resets the counter, so several wakes give one on_wake(). Read before the call, so
            // that a wake during it brings another round.
            [[maybe_unused]] const ssize_t drained = ::read(wake_.get(), &count, sizeof count);
            owner_.on_wake();
            continue;
        }
        ++visited;
        owner_.on_ready(event.data.u64,
                        {(event.events & (EPOLLIN | EPOLLRDHUP)) != 0, (event.events & EPOLLOUT) != 0,
                         (event.events & (EPOLLHUP | EPOLLERR)) != 0});
    }
    // Taken out first: an owner that sets a timer again must not be called
    // twice for it in one round.
    now = Clock::now();
    due_.clear();
    while (!timers_.empty() && timers_.next() <= now) {
        Timer& timer = timers_.top();
        due_.push_back(timer.token());
        timers_.remove(timer);
    }
    // The tokens are copies: a timer cancelled by an earlier call in this loop still gets its
    // call.
    for (const Token token : due_) owner_.on_deadline(token, now);
    return visited + due_.size();
}

void EventLoop::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace hashsift_server
