// Clang's thread-safety attributes, so that the compiler checks which lock
// guards what. Under clang with -Wthread-safety (the ZELVO_THREAD_SAFETY
// build) a read of a GUARDED_BY field without its mutex, a REQUIRES function
// called without it, or a lock still held at the end of a scope is an error;
// other compilers see nothing. The analysis follows only `sync::Mutex` and
// `sync::MutexLock` (shim/mutex.h): the standard library's mutex carries no
// attributes.
//
// What it cannot follow: a lock handed out of a function (a scoped lock must
// be made where it is held), and state reached through a pointer or a
// reference taken under the lock. A lambda run under a lock says so with
// REQUIRES after its parameter list.
#pragma once

#if defined(__clang__)
#define ZELVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELVO_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(name) ZELVO_THREAD_ANNOTATION(capability(name))
// On a class: its objects hold a lock for their lifetime (the constructor
// ACQUIREs, the destructor RELEASEs).
#define SCOPED_CAPABILITY ZELVO_THREAD_ANNOTATION(scoped_lockable)

// On a field: read or written only with the lock held.
#define GUARDED_BY(lock) ZELVO_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer field: what it points to, only with the lock held.
#define PT_GUARDED_BY(lock) ZELVO_THREAD_ANNOTATION(pt_guarded_by(lock))

// On a function: the caller holds these locks, and still holds them after.
#define REQUIRES(...) ZELVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold these (the function takes them).
#define EXCLUDES(...) ZELVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes / lets go of these locks (none named: the object
// itself, for a lock's own methods).
#define ACQUIRE(...) ZELVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZELVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: the lock is held when it returns; the analysis takes that
// on trust (for a callback that runs under a lock the analysis cannot see).
#define ASSERT_CAPABILITY(x) ZELVO_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns this lock.
#define RETURN_CAPABILITY(x) ZELVO_THREAD_ANNOTATION(lock_returned(x))

// On a function: its body is not checked. Each use says why.
#define NO_THREAD_SAFETY_ANALYSIS ZELVO_THREAD_ANNOTATION(no_thread_safety_analysis)
