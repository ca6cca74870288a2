/*
 * Forces a file, a folder or a whole file system to disk through a replaceable function.
 * KsStorageSync picks the installed function or KsSyncNow, which opens the path, syncs the
 * descriptor and closes it.
 */
#include "ksStorageSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

std::mutex gSyncLock;         // guards gSyncProc
TKsStorageSyncProc gSyncProc; // empty: the real sync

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
    // With O_DIRECTORY the open fails when a path meant as a folder or file system root names a
    // plain file.
    const int flags = O_RDONLY | O_CLOEXEC | (Kind == TKsSyncKind::File ? 0 : O_DIRECTORY);
    const int handle = ::open(Path.c_str(), flags);
    if (handle < 0) {
        Error = std::string("cannot open the ") + KindName(Kind) + " \"" + Path + "\" to sync it: " +
                std::strerror(errno);
        return false;
    }
    const int result = Kind == TKsSyncKind::FileSystem ? ::syncfs(handle) : ::fsync(handle);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(handle);
    if (result != 0) {
        Error = std::string("cannot sync the ") + KindName(Kind) + " \"" + Path + "\": " + std::strerror(error);
        return false;
    }
    return true;
}

bool KsStorageSync(TKsSyncKind Kind, const std::string& Path, std::string& Error)
{
    TKsStorageSyncProc proc;
    {
        // The function is copied under the lock but run after its release, so a slow sync blocks
        // no other caller and the function may itself call SetStorageSyncProc without deadlock.
        std::lock_guard<std::mutex> guard(gSyncLock);
        proc = gSyncProc;
    }
    return proc ? proc(Kind, Path, Error) : KsSyncNow(Kind, Path, Error);
}

void SetStorageSyncProc(TKsStorageSyncProc Proc)
{
    std::lock_guard<std::mutex> guard(gSyncLock);
    gSyncProc = std::move(Proc);
}
