#pragma once
// The kernel's client of the backup launcher (ksbackuplauncher), the program of the user's
// session that runs scheduled and interactive backups. Each ksbBl* export makes sure the
// launcher runs (starting it when needed), connects to its socket
// "<runtime folder>/ksLauncherPipe", writes one request and reads a one-byte reply.
//
// Between processes: the lock file "<runtime folder>/ksbInitLauncherMtx.lock" serialises the
// test whether the launcher runs and its start; a running launcher holds
// "<runtime folder>/ksbClientLauncherMtx.lock". The launcher's socket must be served by root or
// by the kernel's own user, else the request fails without a byte written. While a launcher the
// kernel started gets ready, the kernel tries its socket until it accepts: the launcher takes a
// connection that closes without a request as nothing.
//
// Every routine may be called from any thread; the kernel keeps no connection between calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#pragma pack(push, 1)

// Written first in every request.
struct TKsLauncherHeader {
    int32_t Command;
    char UserName[32]; // the effective user's name, at most 31 characters, zero-filled
};
static_assert(sizeof(TKsLauncherHeader) == 36);
static_assert(offsetof(TKsLauncherHeader, UserName) == 4);

#pragma pack(pop)

// Commands of the header.
inline constexpr int32_t kKsLauncherKill = 0;
inline constexpr int32_t kKsLauncherPostInteractiveTask = 1;  // body: the 81-byte task record
inline constexpr int32_t kKsLauncherExecuteFromFile = 2;      // body: the 261-byte path
inline constexpr int32_t kKsLauncherExecuteFromFileGroup = 3; // body: the 261-byte path
inline constexpr int32_t kKsLauncherRunAllBackups = 4;
inline constexpr int32_t kKsLauncherRunStartupBackups = 5;
inline constexpr int32_t kKsLauncherRunShutdownBackups = 6;

// The path body: at most 260 characters, NUL-terminated, zero-filled.
inline constexpr size_t kKsLauncherPathSize = 261;

// Sends one request. Command 0 never starts the launcher, reads no reply and answers 1 when
// the whole header was written, else 0. Any other command starts the launcher when it does not
// run, writes the header and Body (Size bytes) and answers the reply byte, or 0 when the
// launcher could not be reached, a write failed (a notice says so) or no reply byte came.
// Raises nothing.
uint8_t SendLauncherRequest(int32_t Command, const void* Body, size_t Size);

// The folder's socket and lock files.
std::string LauncherSocketPath();
std::string LauncherInitLockPath();
std::string LauncherRunningLockPath();

// How long a started launcher may take before its socket accepts: 420000 ms unless set.
std::chrono::milliseconds LauncherIdleLimit();
void SetLauncherIdleLimit(std::chrono::milliseconds Limit);

// The name the header carries: the effective user's name (empty when it cannot be had), or
// what a test's query answers. A null query restores the real one.
using TKsUserNameQuery = std::function<std::string()>;
std::string LauncherUserName();
void SetLauncherUserNameQuery(TKsUserNameQuery Query);
