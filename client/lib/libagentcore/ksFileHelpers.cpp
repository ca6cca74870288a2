/*
 * Reads and changes the metadata of files by path, opens files for backup and restore, and hashes
 * their content. The metadata readers ask for the entry itself through lstat or statx, and the
 * setters keep to the same rule, so a link is never mistaken for its target. The opens share one
 * retry loop. Hashing builds on the read open: it takes a stamp once the file times lie behind the
 * clock, reads to the end, takes a second stamp on the same handle and keeps the hash only when
 * both agree.
 */
#include "ksFileHelpers.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "ksDebugTrace.h"
#include "ksExceptions.h"
#include "ksFileTimes.h"
#include "ksMd5.h"
#include "ksText.h"
#include "ksWildcards.h"

namespace {

constexpr size_t kMd5ReadSize = 1 << 20;

bool LStat(const std::string& Path, struct stat& Status)
{
    return ::lstat(Path.c_str(), &Status) == 0;
}

// open() that goes on after a signal and, asked for O_NOATIME, drops it when the process
// may not use it on this file (EPERM: neither its owner nor privileged).
int OpenRetrying(const std::string& Path, int Flags)
{
    for (;;) {
        const int handle = ::open(Path.c_str(), Flags, 0600);
        if (handle >= 0) {
            return handle;
        }
        if (errno == EINTR) {
            continue;
        }
        // The flag is cleared before the retry, so a second EPERM ends in -1 instead of looping
        // for ever.
        if (errno == EPERM && (Flags & O_NOATIME) != 0) {
            Flags &= ~O_NOATIME;
            continue;
        }
        return -1;
    }
}

} // namespace

int OpenForBackup(const std::string& Path, uint8_t Mode, bool FollowLinks)
{
    // Mode 0x20 splits into access 0 (read) and sharing 2; 0x50 gives sharing 5 and is refused.
    // Bits 2 and 3 are ignored. Access 3 has to be refused here because the table below has only
    // three entries.
    const int access = Mode & 0x03;
    const int sharing = Mode >> 4;
    if (access == 3 || sharing > 4) {
        return -1;
    }
    static constexpr int kAccessFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
    int flags = kAccessFlags[access] | O_CLOEXEC;
    if (!FollowLinks) {
        flags |= O_NOFOLLOW;
    }
    if (access == 0) {
        // A backup must not change the last access time it records.
        flags |= O_NOATIME;
    }
    return OpenRetrying(Path, flags);
}

int CreateForBackup(const std::string& Path)
{
    // The mode 0600 applies only to a file made by this call; an existing one is emptied but keeps
    // its rights and owner.
    return OpenRetrying(Path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
}

bool CanOpenFile(const std::string& Path)
{
    const int handle = OpenForBackup(Path, 0x20);
    if (handle < 0) {
        return false;
    }
    ::close(handle);
    return true;
}

bool SetFileTimes(const std::string& Path, int Which, TDateTime /*Creation*/, TDateTime LastAccess, TDateTime LastWrite)
{
    // The creation bit alone (4) ends here without a system call, while 6 goes on, sets the last
    // write time and answers true.
    if ((Which & (kKsTimeLastAccess | kKsTimeLastWrite)) == 0) {
        return false;
    }
    timespec times[2];
    // utimensat expects the access time first, then the modification time; UTIME_OMIT leaves the
    // one not asked for as it is.
    times[0] = (Which & kKsTimeLastAccess) != 0 ? DateTimeToFileTime(LastAccess) : timespec{0, UTIME_OMIT};
    times[1] = (Which & kKsTimeLastWrite) != 0 ? DateTimeToFileTime(LastWrite) : timespec{0, UTIME_OMIT};
    return ::utimensat(AT_FDCWD, Path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetLastWriteTime(const std::string& Path, TDateTime Value)
{
    return SetFileTimes(Path, kKsTimeLastWrite, 0, 0, Value);
}

bool SetLastAccessTime(const std::string& Path, TDateTime Value)
{
    return SetFileTimes(Path, kKsTimeLastAccess, 0, Value, 0);
}

bool SetCreationTime(const std::string& Path, TDateTime Value)
{
    // The creation bit by itself is refused by SetFileTimes, so the answer is always false.
    return SetFileTimes(Path, kKsTimeCreation, Value, 0, 0);
}

TDateTime GetCreationTime(const std::string& Path)
{
    struct statx status {};
    // statx can succeed on a file system that keeps no birth time; only the returned mask tells
    // whether the field was filled.
    if (::statx(AT_FDCWD, Path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) != 0 ||
        (status.stx_mask & STATX_BTIME) == 0) {
        return 0;
    }
    return FileTimeToDateTime(status.stx_btime.tv_sec);
}

TDateTime GetLastAccessTime(const std::string& Path)
{
    struct stat status {};
    return LStat(Path, status) ? FileTimeToDateTime(status.st_atime) : 0;
}

TDateTime GetLastWriteTime(const std::string& Path)
{
    struct stat status {};
    return LStat(Path, status) ? FileTimeToDateTime(status.st_mtime) : 0;
}

uint32_t GetAttributes(const std::string& Path)
{
    struct stat status {};
    if (!LStat(Path, status)) {
        return kKsAttrNormal;
    }
    uint32_t attributes = 0;
    if (S_ISDIR(status.st_mode)) {
        attributes |= kKsAttrDirectory;
    }
    if ((status.st_mode & S_IWUSR) == 0) {
        attributes |= kKsAttrReadOnly;
    }
    // A folder with mode 0555 gives 0x10 | 0x01 = 0x11; a writable plain file has no bit set and
    // becomes 0x80, never 0.
    return attributes != 0 ? attributes : kKsAttrNormal;
}

bool SetAttributes(const std::string& Path, uint32_t Value)
{
    struct stat status {};
    if (!LStat(Path, status) || S_ISLNK(status.st_mode)) {
        return false;
    }
    mode_t rights = status.st_mode & 07777;
    // Only the owner's write bit moves: 0664 becomes 0464 with the read-only bit and 0664 again
    // without it. Group and others keep their write rights.
    rights = (Value & kKsAttrReadOnly) != 0 ? rights & ~S_IWUSR : rights | S_IWUSR;
    return SetRights(Path, rights);
}

bool ClearArchiveBit(const std::string& /*Path*/)
{
    return true;
}

bool IsArchiveBitSet(uint32_t Attributes)
{
    return (Attributes & kKsAttrArchive) != 0;
}

bool SameAttributes(uint32_t A, uint32_t B)
{
    // 0x21 and 0x01 count as equal, and so do 0x80 and 0x20, since nothing is left of either.
    constexpr uint32_t kIgnored = kKsAttrArchive | kKsAttrNormal;
    return (A & ~kIgnored) == (B & ~kIgnored);
}

bool GetOwnerIds(const std::string& Path, uint32_t& UID, uint32_t& GID)
{
    struct stat status {};
    if (!LStat(Path, status)) {
        return false;
    }
    UID = status.st_uid;
    GID = status.st_gid;
    return true;
}

bool GetRights(const std::string& Path, uint32_t& Rights)
{
    struct stat status {};
    if (!LStat(Path, status)) {
        return false;
    }
    Rights = status.st_mode & 07777;
    return true;
}

bool SetOwnerIds(const std::string& Path, uint32_t UID, uint32_t GID)
{
    // Changing the owner of an executable can make the kernel drop its set-user-ID and
    // set-group-ID bits, so rights that include them have to be set after this call.
    return ::fchownat(AT_FDCWD, Path.c_str(), UID, GID, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetRights(const std::string& Path, uint32_t Rights)
{
    // Through a handle of the entry itself: fchmodat cannot refuse a link on every kernel.
    const int handle = ::open(Path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        return false;
    }
    struct stat status {};
    bool done = false;
    // With these flags a link is opened as itself, so it has to be refused here. An O_PATH handle
    // is not accepted by fchmod, hence the way through /proc, which reaches the entry just checked
    // even if the path has since been given to another one.
    if (::fstat(handle, &status) == 0 && !S_ISLNK(status.st_mode)) {
        const std::string procPath = "/proc/self/fd/" + std::to_string(handle);
        done = ::chmod(procPath.c_str(), Rights & 07777) == 0;
    }
    ::close(handle);
    return done;
}

int64_t GetFileSize(const std::string& Path)
{
    struct stat status {};
    // For a link this is the length of its target text, and 0 can mean an empty file as well as an
    // unreadable one.
    return LStat(Path, status) ? static_cast<int64_t>(status.st_size) : 0;
}

bool WildcardMatch(std::string_view Pattern, std::string_view Text)
{
    if (Pattern.empty()) {
        throw EKsException("Search string cannot be blank");
    }
    // WildcardMatches takes the text first, the reverse of this routine's order.
    return WildcardMatches(Text, Pattern);
}

std::string GetTempDir()
{
    const char* folder = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as not set.
    std::string path = folder != nullptr && *folder != '\0' ? folder : P_tmpdir;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

bool StatPastLastWrite(int Handle, struct stat& Status)
{
    constexpr int kMostWaits = 50; // of 1 ms: a time in the future is not waited for
    for (int waits = 0;; ++waits) {
        // The status is fetched anew on each turn, so a write during the wait is in the result and
        // its time is waited out too.
        if (::fstat(Handle, &Status) != 0) {
            return false;
        }
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        const auto notPast = [&](const timespec& Time) {
            // Equal counts as not past: a file stamped 100.004 s while the clock reads 100.004 s
            // waits, because another write in that tick would get the same time.
            return Time.tv_sec > now.tv_sec || (Time.tv_sec == now.tv_sec && Time.tv_nsec >= now.tv_nsec);
        };
        if ((!notPast(Status.st_mtim) && !notPast(Status.st_ctim)) || waits >= kMostWaits) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TKsContentStamp ContentStampOf(const struct stat& Status)
{
    return TKsContentStamp{Status.st_size, Status.st_mtim, Status.st_ctim};
}

bool SameStamp(const TKsContentStamp& A, const TKsContentStamp& B)
{
    // The change time is compared as well because a program can set the modification time back
    // after a write, but not the change time.
    return A.Size == B.Size && A.Modified.tv_sec == B.Modified.tv_sec && A.Modified.tv_nsec == B.Modified.tv_nsec &&
           A.Changed.tv_sec == B.Changed.tv_sec && A.Changed.tv_nsec == B.Changed.tv_nsec;
}

std::string ComputeFileMd5(const std::string& Path, bool FollowLinks, TKsContentStamp& Stamp)
{
    // Cleared first, so that each way out without a hash leaves Size at -1.
    Stamp = TKsContentStamp{};
    const int handle = OpenForBackup(Path, 0x20, FollowLinks);
    if (handle < 0) {
        return "";
    }
    ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
    // One buffer per thread: a fresh MiB for every file would be mapped and faulted in anew.
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMd5ReadSize]);
    std::string result;
    struct stat before {};
    struct stat after {};
    // Exceptions are caught here so that the handle is still closed below.
    try {
        TKsMd5Hasher hasher;
        // When the first stamp fails the loop never runs and the result stays empty. An empty file
        // reaches the end at once and gets the hash of no bytes, not "".
        for (bool opened = StatPastLastWrite(handle, before); opened;) {
            const ssize_t got = ::read(handle, buffer.get(), kMd5ReadSize);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                break;
            }
            if (got == 0) {
                result = hasher.FinishHex();
                break;
            }
            hasher.Add(buffer.get(), static_cast<size_t>(got));
        }
    } catch (const std::exception&) {
        TraceFailure("ComputeFileMd5");
        result.clear();
    }
    if (!result.empty() &&
        (::fstat(handle, &after) != 0 || !SameStamp(ContentStampOf(before), ContentStampOf(after)))) {
        result.clear();
    }
    ::close(handle);
    if (!result.empty()) {
        Stamp = ContentStampOf(before);
    }
    return result;
}

std::string ComputeFileMd5(const std::string& Path)
{
    TKsContentStamp stamp;
    return ComputeFileMd5(Path, false, stamp);
}
