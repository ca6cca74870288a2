#pragma once
// The backup folders open for a transaction, kept on disk in lockslist.lock in the server's
// etc folder so that a start after a crash knows which folders may hold transaction files
// of a transaction that never ended. The storage manager acquires a folder when it opens a
// backup and releases it when it closes the backup; at start-up, before connections are
// accepted, CleanupLockedDirectories deletes the incoming and transaction files of every
// folder on the list (never a stored file) and then the list.
//
// One instance lives for the whole process (Instance()); all sessions share it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ksBackupStorageManager.h"
#include "ksMutex.h"

struct TKsBackupLock {
    int64_t BackupId = 0;
    int32_t RefCount = 1;
    std::string BackupDir;
};

class TKsBackupLockManager {
public:
    static TKsBackupLockManager& Instance();

    // An entry of BackupId gets one more reference; a new one (count 1) is inserted at its
    // place and the list file rewritten. Raises EKsException (and changes nothing) when the
    // list file cannot be written.
    void Acquire(const std::string& BackupDir, int64_t BackupId);
    // One reference less; at 0 the entry goes and the list file is rewritten (raising as
    // Acquire does, the entry then gone all the same). An unknown id changes nothing.
    void Release(int64_t BackupId);
    // Binary search over the entries (sorted by the whole 64-bit id, descending); Index is the
    // insertion place when not found.
    bool Find(int64_t BackupId, size_t& Index) const KS_REQUIRES(FLock);
    // Writes every entry's folder, one a line ended by CR LF, replacing the list file whole.
    void SaveList() KS_REQUIRES(FLock);

    // A copy of the entries, for inspection.
    std::vector<TKsBackupLock> Locks() const;

    // The crash clean-up at start-up: when the list file exists, for each line logs
    // "Cleaning up directory \"<line>\"..." at level 1, cleans that folder up and ends a clear
    // that the crash interrupted there (TKsBackupStorageBroker::FinishInterruptedClear with
    // HoldsStoredFiles; none: the clear is left for a start that can ask the catalog); then
    // deletes the list file.
    static void CleanupLockedDirectories(const TKsStorageLogger& Logger,
                                         const std::function<bool(int64_t BackupId)>& HoldsStoredFiles = {});

    TKsBackupLockManager(const TKsBackupLockManager&) = delete;
    TKsBackupLockManager& operator=(const TKsBackupLockManager&) = delete;

private:
    TKsBackupLockManager() = default;

    mutable TKsMutex FLock; // guards FItems and the rewrite of the list file
    std::vector<TKsBackupLock> FItems KS_GUARDED_BY(FLock);
};

// DeleteTransactionFilesIn(storage folder of BackupDir).
void CleanupBackupDirectory(const std::string& BackupDir);
// Deletes every file below Dir (all sub-folders) with the extension ".part" (any case)
// whose name starts with "T" (a transaction file) or "~" (an incoming file). Stored (S)
// files stay. Failures are ignored.
void DeleteTransactionFilesIn(const std::string& Dir);
// The server's etc folder + "/lockslist.lock".
std::string GetLocksListFilePath();
