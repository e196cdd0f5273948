// What the serving loops tell the control loop from their own threads: the
// set each let go of after a reload, and a loop's failure. Each report wakes
// the control loop, which reads them there.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/lookup/catalog.h"
#include "server/serving/event_loop.h"
#include "server/util/mutex.h"

namespace hashsift_server {

class LoopReports {
public:
    // loops: how many report, so that no report needs memory it might not get.
    LoopReports(EventLoop& control, std::size_t loops) : control_(control), loops_(loops) {
        let_go_.reserve(loops_);
    }
    LoopReports(const LoopReports&) = delete;
    LoopReports& operator=(const LoopReports&) = delete;

    // A loop answers from a new set and hands back the one before, so that
    // it is freed on the control thread, never on a loop's.
    void let_go(std::shared_ptr<const HashCatalog> old) EXCLUDES(lock_) {
        {
            const MutexLock hold(lock_);
            let_go_.push_back(std::move(old));
        }
        control_.wake();
    }
    // A loop's thread ended by a failure; the first reason is kept.
    void failed(const char* reason) noexcept EXCLUDES(lock_) {
        {
            const MutexLock hold(lock_);
            if (failed_) return;
            failed_ = true;
            std::strncpy(reason_, reason, sizeof reason_ - 1);
        }
        control_.wake();
    }

    // The control thread's.
    std::size_t let_go_count() const EXCLUDES(lock_) {
        const MutexLock hold(lock_);
        return let_go_.size();
    }
    // The sets let go of, for the caller to free outside the lock.
    std::vector<std::shared_ptr<const HashCatalog>> take_let_go() EXCLUDES(lock_) {
        std::vector<std::shared_ptr<const HashCatalog>> taken;
        taken.reserve(loops_);  // left here by the swap, for the next reload's reports
        const MutexLock hold(lock_);
        taken.swap(let_go_);
        return taken;
    }
    std::optional<std::string> failure() const EXCLUDES(lock_) {
        const MutexLock hold(lock_);
        if (!failed_) return std::nullopt;
        return std::string(reason_);
    }

private:
    EventLoop& control_;
    const std::size_t loops_;
    mutable Mutex lock_;
    std::vector<std::shared_ptr<const HashCatalog>> let_go_ GUARDED_BY(lock_);
    bool failed_ GUARDED_BY(lock_) = false;
    char reason_[256] GUARDED_BY(lock_) = {};
};

}  // namespace hashsift_server
