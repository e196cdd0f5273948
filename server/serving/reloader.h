// SIGHUP's reload, on the control loop: the sources are read again on a
// thread of its own while the loops answer on; the new set is handed to
// every loop, each takes it between two rounds and hands back the one
// before, which is freed on the control thread once the last has (a grace
// period, as in read-copy-update: no lock on the query path). One
// reload at a time, so memory stays at the old set plus one new one:
// requests meanwhile are counted, and one more reload follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "server/lookup/catalog.h"
#include "server/serving/event_loop.h"
#include "server/serving/loop_reports.h"
#include "server/serving/serving_loop.h"
#include "server/util/mutex.h"
#include "server/util/service_notify.h"

namespace hashsift_server {

// Reads the known set afresh, on a thread of its own while the server goes
// on answering from `current`; throws what the loading throws.
using CatalogReload = std::function<std::shared_ptr<const HashCatalog>(const HashCatalog& current)>;

class Reloader {
public:
    using Clock = EventLoop::Clock;

    // The service manager is told RELOADING as a reload starts and READY
    // once it is done or has failed.
    Reloader(std::shared_ptr<const HashCatalog> catalog, CatalogReload reload,
             const std::vector<std::unique_ptr<ServingLoop>>& loops, EventLoop& control, LoopReports& reports,
             const ServiceNotifier& notifier, std::ostream& log);
    // Waits for a reload still reading, so that it never wakes a loop that
    // is gone; the caller may instead end the process before.
    ~Reloader();
    Reloader(const Reloader&) = delete;
    Reloader& operator=(const Reloader&) = delete;

    // A SIGHUP came.
    void request();
    // The control loop was woken: a reload may have finished reading, or
    // a loop let go of the set before.
    void on_wake() EXCLUDES(lock_);
    // A reload is still reading.
    bool reading() const noexcept { return thread_.joinable(); }

private:
    void start();
    void read(std::shared_ptr<const HashCatalog> current) noexcept EXCLUDES(lock_);
    void finish() EXCLUDES(lock_);
    void switch_done();
    void next_if_asked();

    std::shared_ptr<const HashCatalog> catalog_;  // the newest set; every loop answers from it
    const CatalogReload reload_;
    const std::vector<std::unique_ptr<ServingLoop>>& loops_;
    EventLoop& control_;
    LoopReports& reports_;
    const ServiceNotifier& notifier_;
    std::ostream& log_;

    std::jthread thread_;
    Mutex lock_;
    bool finished_ GUARDED_BY(lock_) = false;
    std::shared_ptr<const HashCatalog> read_ GUARDED_BY(lock_);  // what it read; null when it failed
    std::exception_ptr failure_ GUARDED_BY(lock_);               // why it failed
    std::shared_ptr<const HashCatalog> retiring_;  // the set before, until every loop lets go
    bool switching_ = false;
    Clock::time_point started_;
    bool again_ = false;                // a SIGHUP came while a reload ran
    std::uint64_t more_requests_ = 0;  // and how many more after that one
};

}  // namespace hashsift_server
