#pragma once
// Long local work of a run that the server cannot see: hashing a file, writing a restored
// one. The server ends another user's transaction whose kernel has been silent on it past the
// idle limit; while such work is in progress the session's watchdog tells the server that the
// transaction is at work (TKsWatchDogThread), so that a large file on a slow disk is not taken
// for silence.
//
// Thread-safe: the counts are kept process-wide under one mutex, by session.

#include <cstdint>

// Counts one piece of local work of SessionID's run for as long as it lives.
class TKsLocalWorkScope {
public:
    explicit TKsLocalWorkScope(int64_t SessionID);
    ~TKsLocalWorkScope();
    TKsLocalWorkScope(const TKsLocalWorkScope&) = delete;
    TKsLocalWorkScope& operator=(const TKsLocalWorkScope&) = delete;

private:
    const int64_t FSessionID;
};

// Whether a piece of local work of SessionID's run is in progress now.
bool KsLocalWorkInProgress(int64_t SessionID);
