#pragma once
// What /proc tells of another process: whether it still runs, when it started (so that a pid
// written down earlier is known to be the same process and not a later one that took the
// number), and whether it listens on a TCP port yet. Answers only what this account may read
// (root reads everything).

#include <sys/types.h>

#include <cstdint>

struct TKsProcessState {
    bool Exists = false;
    bool Ended = false;     // a zombie: ended, not reaped yet
    uint64_t StartTime = 0; // clock ticks after boot
};

TKsProcessState ProbeProcess(pid_t Pid);

// True when the process holds a socket that listens on TCP (IPv4 or IPv6).
bool ProcessIsListening(pid_t Pid);
