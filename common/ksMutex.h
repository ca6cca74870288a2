#pragma once
// Mutexes whose rules the compiler checks. Built with clang and -Wthread-safety (the
// KS_THREAD_SAFETY build), a member declared KS_GUARDED_BY(some lock) and read or written
// without that lock held, or a routine declared KS_REQUIRES(some lock) called without it,
// fails to compile. Under other compilers the annotations are empty and these are the
// standard mutexes they wrap, at the same cost.
//
// The analysis follows one routine at a time:
// - a lambda that reads guarded members under a lock its caller holds (a wait predicate)
//   says so with KS_REQUIRES after its parameter list;
// - a re-entrant mutex is checked like a plain one inside a routine; that a routine is
//   entered again with it held is not (and such routines do not declare KS_EXCLUDES);
// - a lock taken in one routine and let go in another (a Begin/End pair) is stated on the
//   pair with KS_ACQUIRE / KS_RELEASE.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KS_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define KS_CAPABILITY(Name) KS_THREAD_ANNOTATION(capability(Name))
// On a class: its objects hold a lock for their lifetime.
#define KS_SCOPED_CAPABILITY KS_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with Lock held (read-only with it shared).
#define KS_GUARDED_BY(Lock) KS_THREAD_ANNOTATION(guarded_by(Lock))
// On a pointer member: what it points to is used only with Lock held.
#define KS_PT_GUARDED_BY(Lock) KS_THREAD_ANNOTATION(pt_guarded_by(Lock))
// On a routine: its caller holds these locks (shared: at least shared).
#define KS_REQUIRES(...) KS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KS_REQUIRES_SHARED(...) KS_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a routine: it takes these locks and returns with them held.
#define KS_ACQUIRE(...) KS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KS_ACQUIRE_SHARED(...) KS_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a routine: it lets go of these locks, which its caller held.
#define KS_RELEASE(...) KS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KS_RELEASE_SHARED(...) KS_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KS_RELEASE_GENERIC(...) KS_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a routine: it takes the locks named after its first argument when it returns that value.
#define KS_TRY_ACQUIRE(...) KS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a routine: its caller must not hold these locks (it takes them itself).
#define KS_EXCLUDES(...) KS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a routine: it returns a reference to this lock.
#define KS_RETURN_CAPABILITY(Lock) KS_THREAD_ANNOTATION(lock_returned(Lock))
// On a routine whose locking the analysis cannot follow; say why beside it.
#define KS_NO_THREAD_SAFETY_ANALYSIS KS_THREAD_ANNOTATION(no_thread_safety_analysis)

// A plain mutex. Lock it with TKsMutexLock.
class KS_CAPABILITY("mutex") TKsMutex {
public:
    TKsMutex() = default;
    TKsMutex(const TKsMutex&) = delete;
    TKsMutex& operator=(const TKsMutex&) = delete;

    void Lock() KS_ACQUIRE() { FMutex.lock(); }
    void Unlock() KS_RELEASE() { FMutex.unlock(); }

private:
    friend class TKsMutexLock;
    std::mutex FMutex; // the lock itself; guards what its owner declares KS_GUARDED_BY this object
};

// A mutex its holder may lock again; each Lock needs its Unlock. Lock it with
// TKsRecursiveLock.
class KS_CAPABILITY("mutex") TKsRecursiveMutex {
public:
    TKsRecursiveMutex() = default;
    TKsRecursiveMutex(const TKsRecursiveMutex&) = delete;
    TKsRecursiveMutex& operator=(const TKsRecursiveMutex&) = delete;

    void Lock() KS_ACQUIRE() { FMutex.lock(); }
    // True when taken; for checks that another thread could take the lock now.
    bool TryLock() KS_TRY_ACQUIRE(true) { return FMutex.try_lock(); }
    void Unlock() KS_RELEASE() { FMutex.unlock(); }

private:
    std::recursive_mutex FMutex; // the lock itself; guards what its owner declares KS_GUARDED_BY this object
};

// A mutex held by one writer or by many readers. Lock it with TKsWriteLock or TKsReadLock.
class KS_CAPABILITY("mutex") TKsSharedMutex {
public:
    TKsSharedMutex() = default;
    TKsSharedMutex(const TKsSharedMutex&) = delete;
    TKsSharedMutex& operator=(const TKsSharedMutex&) = delete;

    void Lock() KS_ACQUIRE() { FMutex.lock(); }
    void Unlock() KS_RELEASE() { FMutex.unlock(); }
    void LockShared() KS_ACQUIRE_SHARED() { FMutex.lock_shared(); }
    void UnlockShared() KS_RELEASE_SHARED() { FMutex.unlock_shared(); }

private:
    std::shared_mutex FMutex; // the lock itself; guards what its owner declares KS_GUARDED_BY this object
};

// Holds a TKsMutex from its creation to its end; Unlock and Lock let go of it for a while.
// The waits let go of it while they wait and hold it again when they return.
class KS_SCOPED_CAPABILITY TKsMutexLock {
public:
    explicit TKsMutexLock(TKsMutex& Mutex) KS_ACQUIRE(Mutex) : FLock(Mutex.FMutex) {}
    ~TKsMutexLock() KS_RELEASE() {}
    TKsMutexLock(const TKsMutexLock&) = delete;
    TKsMutexLock& operator=(const TKsMutexLock&) = delete;

    void Unlock() KS_RELEASE() { FLock.unlock(); }
    void Lock() KS_ACQUIRE() { FLock.lock(); }

    void Wait(std::condition_variable& Changed) { Changed.wait(FLock); }
    // Until Done returns true; Done runs with the mutex held.
    template <class TDone>
    void Wait(std::condition_variable& Changed, TDone Done)
    {
        Changed.wait(FLock, Done);
    }
    // False when Deadline passed first.
    template <class TClock, class TDuration>
    bool WaitUntil(std::condition_variable& Changed, const std::chrono::time_point<TClock, TDuration>& Deadline)
    {
        return Changed.wait_until(FLock, Deadline) == std::cv_status::no_timeout;
    }
    // Done's last answer: false when Deadline passed first.
    template <class TClock, class TDuration, class TDone>
    bool WaitUntil(std::condition_variable& Changed, const std::chrono::time_point<TClock, TDuration>& Deadline,
                   TDone Done)
    {
        return Changed.wait_until(FLock, Deadline, Done);
    }
    template <class TRep, class TPeriod, class TDone>
    bool WaitFor(std::condition_variable& Changed, const std::chrono::duration<TRep, TPeriod>& Time, TDone Done)
    {
        return Changed.wait_for(FLock, Time, Done);
    }

private:
    std::unique_lock<std::mutex> FLock;
};

// Holds a TKsRecursiveMutex from its creation to its end.
class KS_SCOPED_CAPABILITY TKsRecursiveLock {
public:
    explicit TKsRecursiveLock(TKsRecursiveMutex& Mutex) KS_ACQUIRE(Mutex) : FMutex(Mutex) { FMutex.Lock(); }
    ~TKsRecursiveLock() KS_RELEASE() { FMutex.Unlock(); }
    TKsRecursiveLock(const TKsRecursiveLock&) = delete;
    TKsRecursiveLock& operator=(const TKsRecursiveLock&) = delete;

private:
    TKsRecursiveMutex& FMutex;
};

// Holds a TKsSharedMutex alone from its creation to its end.
class KS_SCOPED_CAPABILITY TKsWriteLock {
public:
    explicit TKsWriteLock(TKsSharedMutex& Mutex) KS_ACQUIRE(Mutex) : FMutex(Mutex) { FMutex.Lock(); }
    ~TKsWriteLock() KS_RELEASE() { FMutex.Unlock(); }
    TKsWriteLock(const TKsWriteLock&) = delete;
    TKsWriteLock& operator=(const TKsWriteLock&) = delete;

private:
    TKsSharedMutex& FMutex;
};

// Holds a TKsSharedMutex shared with other readers from its creation to its end.
class KS_SCOPED_CAPABILITY TKsReadLock {
public:
    explicit TKsReadLock(TKsSharedMutex& Mutex) KS_ACQUIRE_SHARED(Mutex) : FMutex(Mutex) { FMutex.LockShared(); }
    ~TKsReadLock() KS_RELEASE() { FMutex.UnlockShared(); }
    TKsReadLock(const TKsReadLock&) = delete;
    TKsReadLock& operator=(const TKsReadLock&) = delete;

private:
    TKsSharedMutex& FMutex;
};
