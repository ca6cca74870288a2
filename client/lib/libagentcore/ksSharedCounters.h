#pragma once
// Counters shared by every process of the machine that loads the kernel, in the runtime folder
// (ksRuntimeFolder.h): one file per counter under SharedCounters/, holding the value as a
// decimal line. Each read-modify-write holds the lock file ksbSharedCountersSem.lock of the
// runtime folder, so processes and threads take turns; nothing else is waited on while it is
// held. The runtime folder is on tmpfs, so the counters start from zero at boot.
//
// No routine raises.

#include <cstdint>
#include <string>

// The number of runs in progress on this machine.
inline constexpr char kKsBackupsCountCounter[] = "BackupsCount";

// The folder of the counter files (made when missing); "" when the runtime folder is refused.
std::string SharedCountersDir();

// Adds 1; subtracts 1 only when the value is above 0. False when the counter could not be
// written (no usable runtime folder). When the lock file cannot be had, the counter is
// changed without it rather than not at all.
bool IncrementCounter(const std::string& Name);
bool DecrementCounter(const std::string& Name);

// The counter Name of Folder. A missing counter reads as Default and is not created; one that
// cannot be read as a number is rewritten with Default. A name that could leave Folder ("",
// ".", "..", or holding "/") reads as Default and is never written.
int32_t ReadCounter(const std::string& Folder, const std::string& Name, int32_t Default);
// Replaces the counter's file as a whole; false when that fails.
bool WriteCounter(const std::string& Folder, const std::string& Name, int32_t Value);
