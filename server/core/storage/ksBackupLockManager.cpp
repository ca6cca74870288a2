/*
 * Keeps a reference count per open backup in memory and mirrors the folders of those backups in a
 * list file, which the next start reads to remove leftovers. Acquire and Release change the sorted
 * entries under one lock and rewrite the file only when an entry appears or goes. The start-up
 * clean-up works from the file alone, not from the entries, and deletes it at the end, so it has
 * to run before the first Acquire.
 */
#include "ksBackupLockManager.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "ksBackupStorageBroker.h"
#include "ksExceptions.h"
#include "ksLogger.h"
#include "ksScopeExit.h"
#include "ksServerPaths.h"
#include "ksStoragePaths.h"
#include "ksFileReplace.h"
#include "ksText.h"

namespace fs = std::filesystem;

namespace {

bool IsTransactionFileName(const std::string& Name)
{
    // Six characters is the least that leaves one before the extension: "T.part" passes, ".part"
    // does not.
    if (Name.size() < 6 || !SameText(std::string_view(Name).substr(Name.size() - 5), ".part")) {
        return false;
    }
    return Name[0] == 'T' || Name[0] == 't' || Name[0] == '~';
}

// Replaces Path by Text as a whole and durably: after a crash or a power cut the list is the
// old one or the new one, never half of one nor an empty file.
void ReplaceFile(const std::string& Path, const std::string& Text)
{
    std::string error;
    // The failure has to become an exception, since Acquire's undo runs only when one leaves it.
    if (!KsReplaceFileDurably(Path, Text, 0640, error)) {
        throw EKsException(Format("Cannot write the backup lock list \"%s\" (Cannot write \"%s\": %s).", Path, Path, error));
    }
}

} // namespace

TKsBackupLockManager& TKsBackupLockManager::Instance()
{
    static TKsBackupLockManager instance;
    return instance;
}

bool TKsBackupLockManager::Find(int64_t BackupId, size_t& Index) const
{
    // The entries descend, so a larger id at the middle sends the search right. With 90, 50, 20
    // and 60 sought: 50 is smaller, high becomes 1; 90 is larger, low becomes 1; 60 belongs at
    // index 1.
    size_t low = 0;
    size_t high = FItems.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (FItems[middle].BackupId == BackupId) {
            Index = middle;
            return true;
        }
        if (FItems[middle].BackupId > BackupId) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    Index = low;
    return false;
}

void TKsBackupLockManager::Acquire(const std::string& BackupDir, int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    size_t index = 0;
    if (Find(BackupId, index)) {
        // The folder is already on the disk list, so nothing is written; the entry keeps the
        // folder of its first Acquire.
        ++FItems[index].RefCount;
        return;
    }
    FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(index), TKsBackupLock{BackupId, 1, BackupDir});
    // Listed in memory only when listed on the disk.
    TScopeFailure unlist([this, index]() KS_REQUIRES(FLock) {
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
    });
    SaveList();
}

void TKsBackupLockManager::Release(int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    size_t index = 0;
    if (!Find(BackupId, index)) {
        return;
    }
    if (--FItems[index].RefCount <= 0) {
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
        SaveList();
    }
}

void TKsBackupLockManager::SaveList()
{
    // With no entries the text is empty and the file stays, empty.
    std::string text;
    for (const TKsBackupLock& item : FItems) {
        text += item.BackupDir + "\r\n";
    }
    ReplaceFile(GetLocksListFilePath(), text);
}

std::vector<TKsBackupLock> TKsBackupLockManager::Locks() const
{
    TKsMutexLock guard(FLock);
    return FItems;
}

void TKsBackupLockManager::CleanupLockedDirectories(const TKsStorageLogger& Logger,
                                                    const std::function<bool(int64_t BackupId)>& HoldsStoredFiles)
{
    const std::string path = GetLocksListFilePath();
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // getline stops at the LF and leaves the CR that SaveList wrote, which would otherwise
        // become part of the folder name.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (Logger) {
            Logger(Format("Cleaning up directory \"%s\"...", line), kLogInformation);
        }
        CleanupBackupDirectory(line);
        TKsBackupStorageBroker::FinishInterruptedClear(line, HoldsStoredFiles, Logger);
    }
    in.close();
    // Removed only after the last folder, so a crash during the clean-up leaves the list for the
    // next start to repeat.
    fs::remove(path, error);
}

void CleanupBackupDirectory(const std::string& BackupDir)
{
    DeleteTransactionFilesIn(GetStorageDir(BackupDir));
}

void DeleteTransactionFilesIn(const std::string& Dir)
{
    std::error_code error;
    fs::recursive_directory_iterator it(Dir, fs::directory_options::skip_permission_denied, error);
    const fs::recursive_directory_iterator end;
    while (!error && it != end) {
        // Kept apart from the walk's own error, so a file that cannot be removed does not end the
        // loop.
        std::error_code entryError;
        if (it->is_regular_file(entryError) && IsTransactionFileName(it->path().filename().string())) {
            fs::remove(it->path(), entryError);
        }
        it.increment(error);
    }
}

std::string GetLocksListFilePath()
{
    return IncludeTrailingPathDelimiter(QueryServerEtcDir()) + "lockslist.lock";
}
