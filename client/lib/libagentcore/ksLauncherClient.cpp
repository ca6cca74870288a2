/*
 * Turns each exported ksbBl* call into one request on the launcher's local socket. The exports go
 * through SendLauncherRequest, the path commands by way of SendPath; it fills the header, has
 * StartLauncherAndConnect find or start the launcher, then writes the request and reads the reply
 * byte. Two lock files decide between processes whether a launcher must be started, and
 * WaitUntilIdle holds the caller while a new one gets ready. The idle limit and the user name
 * query are process-wide, guarded by settingsLock.
 */
#include "ksLauncherClient.h"

#include <poll.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "agentcore.h"
#include "ksDebugTrace.h"
#include "ksKernelNotices.h"
#include "ksLocalSocket.h"
#include "ksNotices.h"
#include "ksProcessLock.h"
#include "ksProfileHelpers.h"
#include "ksProgramStart.h"
#include "ksRuntimeFolder.h"
#include "ksText.h"

#define KSA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::chrono::milliseconds kDefaultIdleLimit{420000};
// After the launcher is idle (or the wait gave up), before the connection attempt.
constexpr std::chrono::milliseconds kSettleTime{700};
// Between two looks at a starting launcher.
constexpr int kIdlePollMs = 20;

std::mutex settingsLock; // guards idleLimit and userNameQuery
std::chrono::milliseconds idleLimit = kDefaultIdleLimit;
TKsUserNameQuery userNameQuery;

std::string EffectiveUserName()
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A user without an entry gives result 0 with found null, hence both tests. The entry's
    // strings lie in buffer, so the name is returned as a copy.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        entry.pw_name == nullptr) {
        return "";
    }
    return std::string(entry.pw_name).substr(0, 254);
}

// Message boxes of the launcher client: the standard notices write to the kernel's trace,
// which copies its lines to standard error when it is on, else to standard error alone.
TKsNoticeSink& Notices()
{
    // Built once, at the first call, even when threads race for it. The lambda answers whether the
    // trace took the line.
    static TKsStandardNotices standard([](std::string_view Text) {
        if (!TraceEnabled()) {
            return false;
        }
        TraceLine(Text);
        return true;
    });
    return NoticeSinkOr(standard);
}

// Names the alert file of a launcher that ended early, after the executable running this code;
// when the link cannot be read, SaveAlert makes "agentcore.ksa" of the fallback.
std::string HostProgramName()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("agentcore") : program.filename().string();
}

// Waits until the started launcher's socket accepts, at most the idle limit. A launcher that
// ends first is saved as a system alert. The connection made to look is closed at once.
void WaitUntilIdle(pid_t Launcher)
{
    // A pidfd turns readable when its process ends. ESRCH says that the launcher is already gone;
    // after any other failure the loop goes on without noticing an end, looking at the socket
    // until the limit.
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, Launcher, 0));
    const auto deadline = std::chrono::steady_clock::now() + LauncherIdleLimit();
    bool ended = watch < 0 && errno == ESRCH;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        TKsLocalConnection probe;
        std::string error;
        if (probe.Connect(LauncherSocketPath(), error) == TKsLocalConnect::Connected) {
            break;
        }
        if (watch >= 0) {
            pollfd exit{watch, POLLIN, 0};
            // Serves as the pause too: 0 after 20 ms without an event, 1 as soon as the launcher
            // ends.
            ended = ::poll(&exit, 1, kIdlePollMs) == 1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMs));
        }
    }
    if (watch >= 0) {
        ::close(watch);
    }
    // An accepted probe and a passed limit both skip this, and the caller is told neither: its own
    // connection attempt decides.
    if (ended) {
        const std::string text = FormatSystemError("WaitForInputIdle", ESRCH);
        TraceLine(text);
        SaveAlert(HostProgramName(), kKsAlertError, text, -1);
    }
}

// Makes sure the launcher runs (when MayStart) and connects to it. True with Pipe connected.
bool StartLauncherAndConnect(bool MayStart, TKsLocalConnection& Pipe)
{
    try {
        EnsureKernelRuntimeDir();
        {
            // Covers the test, the start and the wait for the socket, so that a second caller
            // cannot start another launcher while the first one is still getting ready.
            TKsProcessLock init;
            std::string error;
            if (!init.Acquire(LauncherInitLockPath(), error)) {
                TraceLine(Format("Cannot take \"%s\": %s", LauncherInitLockPath(), error));
                return false;
            }
            TKsProcessLock running;
            bool busy = false;
            // A lock that cannot even be tried counts as held, as the launcher's would.
            const bool acquired = running.TryAcquire(LauncherRunningLockPath(), busy, error);
            // Let go before the start, because the launcher holds this same lock while it runs and
            // would find it taken by its own starter.
            running.Release();
            if (acquired) {
                // Only the kill command comes with MayStart false: no launcher holds the lock, so
                // there is nothing to end and the request answers 0.
                if (!MayStart) {
                    return false;
                }
                // No folder of the program, nothing started: the caller learns it from the 0.
                const std::string program = GetBinDir() + "/ksbackuplauncher";
                pid_t launcher = -1;
                int errorNumber = 0;
                if (!StartProgramDetached(program, {"-setup"}, TKsStandardStreams::Inherited, error, &launcher,
                                          &errorNumber)) {
                    TraceLine(error);
                    Notices().ShowError(
                        Format("ShellExecuteEx: Le d\xE9marrage de l'application n'a pas r\xE9ussi (%s).",
                               std::strerror(errorNumber)));
                    return false;
                }
                WaitUntilIdle(launcher);
                std::this_thread::sleep_for(kSettleTime);
            }
        }
        std::string error;
        // A single attempt. When the running lock was held, no wait came before it, so a launcher
        // not yet accepting fails the request.
        if (Pipe.Connect(LauncherSocketPath(), error) != TKsLocalConnect::Connected) {
            TraceLine(error);
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        TraceLine(error.what());
        return false;
    }
}

} // namespace

std::string LauncherSocketPath()
{
    return KernelRuntimeDir() + "/ksLauncherPipe";
}

std::string LauncherInitLockPath()
{
    return KernelRuntimeDir() + "/ksbInitLauncherMtx.lock";
}

std::string LauncherRunningLockPath()
{
    return KernelRuntimeDir() + "/ksbClientLauncherMtx.lock";
}

std::chrono::milliseconds LauncherIdleLimit()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    return idleLimit;
}

// WaitUntilIdle reads the limit once, so a change leaves the deadline of a wait in progress as it
// was.
void SetLauncherIdleLimit(std::chrono::milliseconds Limit)
{
    std::lock_guard<std::mutex> guard(settingsLock);
    idleLimit = Limit;
}

std::string LauncherUserName()
{
    TKsUserNameQuery query;
    {
        std::lock_guard<std::mutex> guard(settingsLock);
        // Copied, then called outside the lock: a query that itself used these settings would
        // otherwise lock the non-recursive mutex twice.
        query = userNameQuery;
    }
    return query ? query() : EffectiveUserName();
}

void SetLauncherUserNameQuery(TKsUserNameQuery Query)
{
    std::lock_guard<std::mutex> guard(settingsLock);
    userNameQuery = std::move(Query);
}

uint8_t SendLauncherRequest(int32_t Command, const void* Body, size_t Size)
{
    try {
        TKsLauncherHeader header{};
        header.Command = Command;
        const std::string user = LauncherUserName();
        // The header is zeroed and at most 31 bytes are copied, so a NUL always remains: a name of
        // 40 characters is cut to its first 31.
        std::memcpy(header.UserName, user.data(), std::min(user.size(), sizeof header.UserName - 1));

        TKsLocalConnection pipe;
        if (!StartLauncherAndConnect(Command != kKsLauncherKill, pipe)) {
            return 0;
        }
        // The body follows only a wholly written header; with Size 0 Body is not touched and may
        // be null.
        const bool written = pipe.WriteAll(&header, sizeof header) && (Size == 0 || pipe.WriteAll(Body, Size));
        if (Command == kKsLauncherKill) {
            return written ? 1 : 0;
        }
        if (!written) {
            // Saved first, since the calls that build and show the notice may change errno.
            const int error = errno;
            Notices().ShowError(
                Format("WriteFile: Le d\xE9marrage de l'action n'a pu \xEAtre initi\xE9 (%s)", std::strerror(error)));
            return 0;
        }
        uint8_t reply = 0;
        // A reply byte of 0 and a missing reply look the same to the caller.
        return pipe.ReadUpTo(&reply, 1) == 1 ? reply : 0;
    } catch (...) {
        // Keeps exceptions, also those of a user name query, from leaving through the extern "C"
        // exports.
        TraceFailure("SendLauncherRequest");
        return 0;
    }
}

namespace {

uint8_t SendPath(int32_t Command, const char* FileName)
{
    // The whole zero-filled array is sent whatever the path's length. A null FileName goes out as
    // an empty path, one of 300 characters as its first 260 and a NUL.
    char body[kKsLauncherPathSize] = {};
    if (FileName != nullptr) {
        std::strncpy(body, FileName, kKsLauncherPathSize - 1);
    }
    return SendLauncherRequest(Command, body, sizeof body);
}

} // namespace

// An answer of 1 means that the header was written, not that the launcher has ended.
KSA_EXPORT uint8_t KSA_CALL ksbBlKillLauncher()
{
    return SendLauncherRequest(kKsLauncherKill, nullptr, 0);
}

// The record goes out byte for byte as it lies in memory, so its layout is part of the protocol.
KSA_EXPORT uint8_t KSA_CALL ksbBlPostInteractiveTask(TKsLauncherTask Task)
{
    return SendLauncherRequest(kKsLauncherPostInteractiveTask, &Task, sizeof Task);
}

KSA_EXPORT uint8_t KSA_CALL ksbBlExecuteFromFile(void* /*Wnd*/, const char* FileName)
{
    return SendPath(kKsLauncherExecuteFromFile, FileName);
}

KSA_EXPORT uint8_t KSA_CALL ksbBlExecuteFromFileGroup(void* /*Wnd*/, const char* FileName)
{
    return SendPath(kKsLauncherExecuteFromFileGroup, FileName);
}

KSA_EXPORT uint8_t KSA_CALL ksbBlRunAllBackups(void* /*Wnd*/)
{
    return SendLauncherRequest(kKsLauncherRunAllBackups, nullptr, 0);
}

KSA_EXPORT uint8_t KSA_CALL ksbBlRunStartupBackups(void* /*Wnd*/)
{
    return SendLauncherRequest(kKsLauncherRunStartupBackups, nullptr, 0);
}

KSA_EXPORT uint8_t KSA_CALL ksbBlRunShutdownBackups(void* /*Wnd*/)
{
    return SendLauncherRequest(kKsLauncherRunShutdownBackups, nullptr, 0);
}
