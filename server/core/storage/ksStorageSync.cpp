/*
 * Forces data to disk through one replaceable entry point and builds a file replacement on top of
 * it. KsStorageSync hands the request to the procedure set with SetStorageSyncProc, or to
 * KsSyncNow while none is set. KsReplaceFileDurably writes a temporary file, syncs it, renames it
 * over the target and syncs the folder, both syncs going through KsStorageSync. The shared state
 * is the procedure, which is read and set under its lock.
 */
#include "ksStorageSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ksExceptions.h"
#include "ksMutex.h"
#include "ksText.h"

namespace {

TKsMutex gSyncLock;                                    // guards gSyncProc
TKsStorageSyncProc gSyncProc KS_GUARDED_BY(gSyncLock); // empty: the real sync

const char* KindName(TKsSyncKind Kind)
{
    switch (Kind) {
    case TKsSyncKind::FileSystem:
        return "file system";
    case TKsSyncKind::File:
        return "file";
    case TKsSyncKind::Folder:
        return "folder";
    }
    return "path";
}

} // namespace

bool KsSyncNow(TKsSyncKind Kind, const std::string& Path, std::string& Error)
{
    // O_DIRECTORY makes the open fail when a folder or file system path names something that is
    // not a directory.
    const int flags = O_RDONLY | O_CLOEXEC | (Kind == TKsSyncKind::File ? 0 : O_DIRECTORY);
    const int handle = ::open(Path.c_str(), flags);
    if (handle < 0) {
        Error = Format("cannot open the %s \"%s\" to sync it: %s", KindName(Kind), Path, std::strerror(errno));
        return false;
    }
    const int result = Kind == TKsSyncKind::FileSystem ? ::syncfs(handle) : ::fsync(handle);
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(handle);
    if (result != 0) {
        Error = Format("cannot sync the %s \"%s\": %s", KindName(Kind), Path, std::strerror(error));
        return false;
    }
    return true;
}

bool KsStorageSync(TKsSyncKind Kind, const std::string& Path, std::string& Error)
{
    TKsStorageSyncProc proc;
    {
        // The procedure is copied under the lock and run after it is released, so a slow sync does
        // not hold up SetStorageSyncProc or other syncs.
        TKsMutexLock guard(gSyncLock);
        proc = gSyncProc;
    }
    return proc ? proc(Kind, Path, Error) : KsSyncNow(Kind, Path, Error);
}

void SetStorageSyncProc(TKsStorageSyncProc Proc)
{
    TKsMutexLock guard(gSyncLock);
    gSyncProc = std::move(Proc);
}

void KsReplaceFileDurably(const std::string& Path, const std::string& Bytes)
{
    // The temporary lies beside the target, so the rename stays in one folder. Its name is fixed,
    // so two replacements of the same Path must not run at once.
    const std::string temporary = Path + ".new";
    std::string reason;
    const int handle = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (handle < 0) {
        reason = std::strerror(errno);
    } else {
        // A write may take fewer bytes than asked: of 10 bytes, a first write of 6 leaves 4 to be
        // written from offset 6. An interrupted write adds 0 and is tried again.
        for (size_t done = 0; reason.empty() && done < Bytes.size();) {
            const ssize_t written = ::write(handle, Bytes.data() + done, Bytes.size() - done);
            if (written < 0 && errno != EINTR) {
                reason = std::strerror(errno);
            }
            done += written > 0 ? static_cast<size_t>(written) : 0;
        }
        if (::close(handle) != 0 && reason.empty()) {
            reason = std::strerror(errno);
        }
    }
    if (reason.empty()) {
        // Must come before the rename, or a crash could leave Path naming a file whose content
        // never reached the disk.
        KsStorageSync(TKsSyncKind::File, temporary, reason);
    }
    if (reason.empty() && ::rename(temporary.c_str(), Path.c_str()) != 0) {
        reason = std::strerror(errno);
    }
    if (!reason.empty()) {
        ::unlink(temporary.c_str());
        throw EKsException(Format("Cannot write \"%s\": %s", Path, reason));
    }
    std::string folder = std::filesystem::path(Path).parent_path().string();
    // The rename itself is a change to the folder and lasts through a crash once that is synced.
    // Path already holds the new bytes here, even when this raises. A bare file name has no
    // parent, hence ".".
    if (!KsStorageSync(TKsSyncKind::Folder, folder.empty() ? "." : folder, reason)) {
        throw EKsException(Format("Cannot write \"%s\": %s", Path, reason));
    }
}
