// A mutex that clang's thread-safety analysis knows (libstdc++'s std::mutex
// carries no annotations): data declared GUARDED_BY(a Mutex) can be touched
// only while it is held, and the build fails otherwise.
//
//     Mutex lock_;
//     std::vector<Job> jobs_ GUARDED_BY(lock_);
//     void add(Job job) EXCLUDES(lock_) { const MutexLock hold(lock_); jobs_.push_back(std::move(job)); }
//
// To wait for a condition, use std::condition_variable_any on the Mutex
// itself, in a loop the analysis reads (a predicate lambda would be checked
// without the lock):
//
//     std::condition_variable_any changed_;
//     const MutexLock hold(lock_);
//     while (jobs_.empty()) changed_.wait(lock_);
#pragma once

#include <mutex>

#include "server/util/thread_annotations.h"

namespace hashsift_server {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its lifetime.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace hashsift_server
