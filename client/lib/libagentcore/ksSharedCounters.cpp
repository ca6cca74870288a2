/*
 * Keeps each counter as a decimal number in a small file of its own name. A change makes the
 * folders, takes the lock file, reads, computes and replaces the counter's file. ReadCounter and
 * WriteCounter take no lock themselves: ChangeCounter holds it around both.
 */
#include "ksSharedCounters.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "ksDebugTrace.h"
#include "ksFileReplace.h"
#include "ksProcessLock.h"
#include "ksRuntimeFolder.h"
#include "ksText.h"

namespace {

constexpr char kCountersFolder[] = "SharedCounters";
constexpr char kLockFile[] = "ksbSharedCountersSem.lock";

bool ValidName(const std::string& Name)
{
    // The name becomes the last part of a path, so it must not lead out of the counters' folder.
    return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos;
}

// Runs Change (value read -> value to write, or nothing) on the counter under the lock file.
template <typename Change>
bool ChangeCounter(const std::string& Name, Change NewValue)
{
    std::string folder;
    std::string lockFile;
    try {
        folder = EnsureKernelRuntimeSubDir(kCountersFolder);
        lockFile = EnsureKernelRuntimeDir() + "/" + kLockFile;
    } catch (const std::exception& e) {
        TraceLine(e.what());
        return false;
    }
    if (!ValidName(Name)) {
        return false;
    }
    // Lives until the return, so that read and write are one step to other holders of the lock:
    // two increments from 4 give 6, not 5.
    TKsProcessLock lock;
    std::string error;
    if (!lock.Acquire(lockFile, error)) {
        TraceLine(Format("Shared counters: no lock file \"%s\" (%s), counting without it.", lockFile, error));
    }
    const int32_t value = ReadCounter(folder, Name, 0);
    int32_t next = value;
    // Nothing to write counts as success, so decrementing a counter at 0 answers true.
    if (!NewValue(value, next)) {
        return true;
    }
    return WriteCounter(folder, Name, next);
}

} // namespace

std::string SharedCountersDir()
{
    try {
        return EnsureKernelRuntimeSubDir(kCountersFolder);
    } catch (const std::exception&) {
        TraceFailure("SharedCountersDir");
        return "";
    }
}

bool IncrementCounter(const std::string& Name)
{
    return ChangeCounter(Name, [](int32_t Value, int32_t& Next) {
        Next = Value + 1;
        return true;
    });
}

bool DecrementCounter(const std::string& Name)
{
    return ChangeCounter(Name, [](int32_t Value, int32_t& Next) {
        Next = Value - 1;
        // 1 goes down to 0 and is written; at 0 or below the file stays as it is, and Next is
        // ignored.
        return Value > 0;
    });
}

int32_t ReadCounter(const std::string& Folder, const std::string& Name, int32_t Default)
{
    if (!ValidName(Name)) {
        return Default;
    }
    const std::string path = Folder + "/" + Name;
    const int handle = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A missing counter reads as Default without a file being made. Other failures, such as a
    // symbolic link refused by O_NOFOLLOW, go on to the rewrite below.
    if (handle < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return Default;
    }
    // Room enough: the longest value, "-2147483648" with its newline, takes 12 bytes.
    char text[32] = {};
    ssize_t got = -1;
    if (handle >= 0) {
        do {
            got = ::read(handle, text, sizeof(text) - 1);
        } while (got < 0 && errno == EINTR);
        ::close(handle);
    }
    int32_t value = 0;
    if (got > 0 && TryStrToInt(Trim(std::string_view(text, static_cast<size_t>(got))), value)) {
        return value;
    }
    // An unreadable, empty or non-numeric file is replaced, so that the next read finds a number.
    WriteCounter(Folder, Name, Default);
    return Default;
}

bool WriteCounter(const std::string& Folder, const std::string& Name, int32_t Value)
{
    if (!ValidName(Name)) {
        return false;
    }
    // A new file renamed over the old one: a reader never sees half a value.
    std::string ignored;
    return KsReplaceFile(Folder + "/" + Name, std::to_string(Value) + "\n", 0644, ignored);
}
