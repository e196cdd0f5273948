#include "server/serving/reloader.h"

#include <cstdio>
#include <utility>

#include "server/util/error_text.h"

namespace hashsift_server {

namespace {

void log_counts(std::ostream& log, const HashCatalog& catalog) {
    log << catalog.total() << " hashes (MD5 " << catalog.md5_count() << ", SHA-1 " << catalog.sha1_count()
        << ", SHA-256 " << catalog.sha256_count() << ")";
}

std::string seconds_since(EventLoop::Clock::time_point start) {
    const std::chrono::duration<double> took = EventLoop::Clock::now() - start;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f s", took.count());
    return seconds;
}

std::string reason_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        return handled_exception_text();
    }
}

}  // namespace

Reloader::Reloader(std::shared_ptr<const HashCatalog> catalog, CatalogReload reload,
                   const std::vector<std::unique_ptr<ServingLoop>>& loops, EventLoop& control,
                   LoopReports& reports, const ServiceNotifier& notifier, std::ostream& log)
    : catalog_(std::move(catalog)), reload_(std::move(reload)), loops_(loops), control_(control),
      reports_(reports), notifier_(notifier), log_(log) {}

Reloader::~Reloader() {
    if (thread_.joinable()) thread_.join();
}

void Reloader::request() {
    if (thread_.joinable() || switching_) {
        // One load at a time keeps memory to the old set plus one new one.
        if (!again_) {
            log_ << "reload requested while one runs; another follows it\n";
            again_ = true;
        } else {
            ++more_requests_;
        }
        return;
    }
    start();
}

void Reloader::start() {
    log_ << "reloading on SIGHUP\n";
    notifier_.reloading();
    started_ = Clock::now();
    thread_ = std::jthread([this, current = catalog_]() mutable { read(std::move(current)); });
}

// The reload thread's body: whatever the loading throws is handed to the
// control thread, never out of this thread.
void Reloader::read(std::shared_ptr<const HashCatalog> current) noexcept {
    std::shared_ptr<const HashCatalog> next;
    std::exception_ptr failure;
    try {
        next = reload_(*current);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        const MutexLock hold(lock_);
        read_ = std::move(next);
        failure_ = std::move(failure);
        finished_ = true;
    }
    control_.wake();
}

void Reloader::on_wake() {
    bool finished;
    {
        const MutexLock hold(lock_);
        finished = finished_;
    }
    if (finished) finish();
    if (switching_ && reports_.let_go_count() == loops_.size()) switch_done();
}

void Reloader::finish() {
    thread_.join();
    std::shared_ptr<const HashCatalog> next;
    std::exception_ptr failure;
    {
        const MutexLock hold(lock_);
        next = std::move(read_);
        failure = std::exchange(failure_, nullptr);
        finished_ = false;
    }
    if (!next) {
        log_ << "reload failed after " << seconds_since(started_) << ", still serving the old set of ";
        log_counts(log_, *catalog_);
        log_ << ": " << (failure ? reason_of(failure) : std::string("it gave no set")) << "\n";
        notifier_.ready();  // serving on, as before the reload
        next_if_asked();
        return;
    }
    // Every loop takes the new set between two of its rounds; the old one
    // goes once the last has let go of it.
    retiring_ = std::exchange(catalog_, std::move(next));
    switching_ = true;
    for (const auto& loop : loops_) loop->use_catalog(catalog_);
}

void Reloader::switch_done() {
    // The last references to the old set: freed here, on this thread.
    reports_.take_let_go();
    retiring_.reset();
    switching_ = false;
    log_ << "reload done in " << seconds_since(started_) << ": ";
    log_counts(log_, *catalog_);
    log_ << "; queries from now on are answered from it\n";
    notifier_.ready();
    next_if_asked();
}

// After a reload's end: what came meanwhile, and the reload it asked for.
void Reloader::next_if_asked() {
    if (more_requests_ > 0) {
        log_ << more_requests_ << " more reload requests came while it ran\n";
        more_requests_ = 0;
    }
    if (std::exchange(again_, false)) start();
}

}  // namespace hashsift_server
