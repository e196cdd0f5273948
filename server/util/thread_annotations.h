// Clang's thread-safety analysis (-Wthread-safety): which lock guards which
// data, written where the data is declared, so that the compiler refuses an
// access without the lock instead of a comment asking for it. The same
// attributes as leveldb's port/thread_annotations.h; other compilers see
// nothing.
#pragma once

#if defined(__clang__)
#define HASHSIFT_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define HASHSIFT_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock (a "capability").
#define CAPABILITY(name) HASHSIFT_THREAD_ATTRIBUTE(capability(name))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY HASHSIFT_THREAD_ATTRIBUTE(scoped_lockable)
// Data read or written only with this lock held.
#define GUARDED_BY(lock) HASHSIFT_THREAD_ATTRIBUTE(guarded_by(lock))
// Data a pointer leads to, read or written only with this lock held.
#define PT_GUARDED_BY(lock) HASHSIFT_THREAD_ATTRIBUTE(pt_guarded_by(lock))
// A function called with these locks held, which it leaves held.
#define REQUIRES(...) HASHSIFT_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function called without these locks, which it may take itself.
#define EXCLUDES(...) HASHSIFT_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes a lock and returns holding it, or lets it go.
#define ACQUIRE(...) HASHSIFT_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HASHSIFT_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HASHSIFT_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// A function that returns this lock.
#define RETURN_CAPABILITY(lock) HASHSIFT_THREAD_ATTRIBUTE(lock_returned(lock))
// Left out of the analysis: say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS HASHSIFT_THREAD_ATTRIBUTE(no_thread_safety_analysis)
