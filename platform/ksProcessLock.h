#pragma once
// A lock between processes in place of a named mutex: an exclusive flock on a lock file.
// The system releases it when the holder exits, however it exits, so a crash never leaves
// a stale lock behind.
//
// Not thread-safe: one owner thread per object. Objects of one process exclude each other as
// objects of two processes do (each has its own open file).

#include <string>

class TKsProcessLock {
public:
    TKsProcessLock() = default;
    ~TKsProcessLock();
    TKsProcessLock(const TKsProcessLock&) = delete;
    TKsProcessLock& operator=(const TKsProcessLock&) = delete;

    // Creates FileName when missing (mode 0600) and takes the lock without waiting. False
    // when another process (or another object of this one) holds it; Busy then tells that it
    // was held, else the file could not be opened and Error says why.
    bool TryAcquire(const std::string& FileName, bool& Busy, std::string& Error);
    // Creates FileName when missing (mode 0600, never through a link) and waits for the lock
    // without limit. False, with Error, when the file cannot be opened or locked.
    bool Acquire(const std::string& FileName, std::string& Error);
    // True when some process (or another object of this one) holds the lock of FileName. Only
    // probes: a missing file is not created (it is not held), and nothing is kept locked.
    static bool IsHeldElsewhere(const std::string& FileName);
    // Releases the lock (the file stays); nothing when not held.
    void Release();
    bool Held() const { return FHandle >= 0; }

private:
    int FHandle = -1;
};
