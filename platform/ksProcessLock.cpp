/*
 * Keeps a lock by holding an open, flocked descriptor: FHandle is set once the lock is taken, and
 * Release gives both back. TryAcquire reports a held lock at once, Acquire sleeps until it is
 * free, and IsHeldElsewhere tests with a descriptor of its own.
 */
#include "ksProcessLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

TKsProcessLock::~TKsProcessLock()
{
    Release();
}

bool TKsProcessLock::TryAcquire(const std::string& FileName, bool& Busy, std::string& Error)
{
    Busy = false;
    Error.clear();
    if (FHandle >= 0) {
        return true;
    }
    const int handle = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (handle < 0) {
        Error = std::strerror(errno);
        return false;
    }
    if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(handle);
        // Other flock errors leave Busy false, so a caller can tell a held lock from a failure.
        Busy = error == EWOULDBLOCK;
        Error = std::strerror(error);
        return false;
    }
    FHandle = handle;
    return true;
}

bool TKsProcessLock::Acquire(const std::string& FileName, std::string& Error)
{
    Error.clear();
    // Opening the file again would give a separate lock owner, and the wait below would then block
    // on this object's own lock.
    if (FHandle >= 0) {
        return true;
    }
    const int handle = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (handle < 0) {
        Error = std::strerror(errno);
        return false;
    }
    while (::flock(handle, LOCK_EX) != 0) {
        // A signal ends the wait early without the lock, so it starts again.
        if (errno != EINTR) {
            Error = std::strerror(errno);
            ::close(handle);
            return false;
        }
    }
    FHandle = handle;
    return true;
}

bool TKsProcessLock::IsHeldElsewhere(const std::string& FileName)
{
    // Read-only and shared: the probe never makes the file, and two probes do not see each
    // other as holders.
    const int handle = ::open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        return false;
    }
    int result = 0;
    do {
        result = ::flock(handle, LOCK_SH | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    // A shared request is turned away only by an exclusive holder; other errors count as not held.
    const bool held = result != 0 && errno == EWOULDBLOCK;
    ::close(handle); // also drops the shared lock
    return held;
}

void TKsProcessLock::Release()
{
    // The explicit unlock frees the lock even while a forked child still has a copy of the
    // descriptor, which close alone would not.
    if (FHandle >= 0) {
        ::flock(FHandle, LOCK_UN);
        ::close(FHandle);
        FHandle = -1;
    }
}
