#include "ksBackupStorageBroker.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "ksLogger.h"
#include "ksStoragePaths.h"
#include "ksFileReplace.h"
#include "ksStorageSync.h"
#include "ksText.h"

namespace fs = std::filesystem;

namespace {

bool FileExists(const std::string& Path)
{
    std::error_code error;
    return fs::is_regular_file(Path, error);
}

// The system's text for an error number, logged beside the fixed text of a failure.
std::string CauseOf(int Error)
{
    return std::generic_category().message(Error);
}

// False when Path did not exist too; Cause then says why.
bool DeleteFileAt(const std::string& Path, std::string& Cause)
{
    std::error_code error;
    if (fs::remove(Path, error) && !error) {
        return true;
    }
    Cause = error ? error.message() : CauseOf(ENOENT);
    return false;
}

// Deletes the "~" files of Dir and searches its "~" sub-folders the same way.
void DeleteTildeFiles(const fs::path& Dir)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(Dir)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] != '~') {
            continue;
        }
        if (entry.is_directory() && !entry.is_symlink()) {
            DeleteTildeFiles(entry.path());
        } else {
            fs::remove(entry.path());
        }
    }
}

} // namespace

int64_t TKsFileRefList::Pop()
{
    if (FItems.empty()) {
        return 0;
    }
    const int64_t id = FItems.front();
    FItems.pop_front();
    return id;
}

TKsBackupStorageBroker::TKsBackupStorageBroker(TKsStorageLogger Logger, uint8_t Kind, uint16_t Mode, int64_t BackupId,
                                               const std::string& BackupName, const std::string& WriterUID,
                                               const std::string& BackupDir)
    : FLogger(std::move(Logger)), FBackupId(BackupId), FMode(Mode), FBackupDir(BackupDir),
      FStorageDir(GetStorageDir(BackupDir)), FWriterUID(WriterUID), FKind(Kind)
{
    Prepare(BackupName);
}

TKsBackupStorageBroker::~TKsBackupStorageBroker()
{
    if (!FTerminated) {
        try {
            Rollback();
        } catch (const std::exception&) {
            // Freed on every path; what could not be removed stays for the next clean-up.
        }
    }
    if (FStorageHandle >= 0) {
        ::close(FStorageHandle);
    }
}

void TKsBackupStorageBroker::Prepare(const std::string& BackupName)
{
    {
        TKsLockGuard guard(*this);
        FTerminated = false;
        FClearAtCommit = false;
        FClearCommitted = false;
    }
    fs::create_directories(GetSystemDir(FBackupDir));
    fs::create_directories(FStorageDir);
    FStorageHandle = ::open(FStorageDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (FStorageHandle < 0) {
        throw fs::filesystem_error("cannot open the storage folder", FStorageDir,
                                   std::error_code(errno, std::generic_category()));
    }
    if (FKind == tkRestore) {
        return;
    }
    // A failure is logged with its cause; the transaction goes on without the clean-up.
    DeleteBrokenFiles();
    // Without it a later transaction cannot tell this folder is the backup's and refuses to
    // open it: the administrator must learn of it now.
    std::string error;
    if (!WriteBackupInfos(FBackupDir, FWriterUID, FBackupId, BackupName, error)) {
        LogError(Format("cannot write the backup information file of \"%s\" (%s)", FBackupDir, error));
    }
}

void TKsBackupStorageBroker::LogError(const std::string& Reason)
{
    Log(Format("Storage error for backup #%d: %s.", FBackupId, Reason));
}

void TKsBackupStorageBroker::Log(const std::string& Message)
{
    if (FLogger) {
        FLogger(Message, kLogCritical);
    }
}

std::string TKsBackupStorageBroker::StoragePath(const std::string& RelativeName) const
{
    return FStorageDir + kStoragePathDelimiter + RelativeName;
}

bool TKsBackupStorageBroker::OpenFile(const std::string& Path, TKsFileStream::Mode Mode,
                                      std::unique_ptr<TKsFileStream>& FileStream)
{
    FileStream.reset();
    try {
        FileStream = std::make_unique<TKsFileStream>(Path, Mode);
        return true;
    } catch (const std::exception& E) {
        LogError(Format("cannot open file \"%s\" (%s)", Path, E.what()));
        return false;
    }
}

bool TKsBackupStorageBroker::OpenStorageFile(const std::string& RelativeName, TKsFileStream::Mode Mode,
                                             std::unique_ptr<TKsFileStream>& FileStream)
{
    FileStream.reset();
    try {
        FileStream = std::make_unique<TKsFileStream>(FStorageHandle, RelativeName, StoragePath(RelativeName), Mode);
        return true;
    } catch (const std::exception& E) {
        LogError(Format("cannot open file \"%s\" (%s)", StoragePath(RelativeName), E.what()));
        return false;
    }
}

int TKsBackupStorageBroker::RenameInStorage(const std::string& From, const std::string& To) const
{
    return ::renameat(FStorageHandle, From.c_str(), FStorageHandle, To.c_str()) == 0 ? 0 : errno;
}

int TKsBackupStorageBroker::RenameInStorageNoReplace(const std::string& From, const std::string& To) const
{
    if (::renameat2(FStorageHandle, From.c_str(), FStorageHandle, To.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int failure = errno;
    if (failure != EINVAL && failure != ENOSYS) {
        return failure;
    }
    // A file system that cannot refuse in the rename itself: the backup's folder is used by
    // one transaction at a time, so nothing creates the name between the look and the rename.
    struct stat info {};
    if (::fstatat(FStorageHandle, To.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return RenameInStorage(From, To);
}

bool TKsBackupStorageBroker::StorageIdTaken(int64_t StorageId)
{
    TKsLockGuard guard(*this);
    struct stat info {};
    return ::fstatat(FStorageHandle, GetStoredRelativeName(StorageId).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ||
           ::fstatat(FStorageHandle, GetTransactionRelativeName(StorageId).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

int64_t TKsBackupStorageBroker::HighestStorageIdOnDisk()
{
    TKsLockGuard guard(*this);
    return ::HighestStorageIdOnDisk(FStorageDir);
}

bool TKsBackupStorageBroker::StorageFileExists(const std::string& RelativeName) const
{
    struct stat info {};
    return ::fstatat(FStorageHandle, RelativeName.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
}

bool TKsBackupStorageBroker::CreateIncomingFile(int64_t& IncomingId, TKsStoredFileInfo& FileInfo,
                                                std::unique_ptr<TKsFileStream>& FileStream,
                                                const TKsAlgorithmField& AlgorithmField)
{
    (void)AlgorithmField;
    TKsLockGuard guard(*this);
    IncomingId = NextIncomingId();
    FileInfo.Reserved = 0;
    // Creating truncates a file of that name, left by an upload that never finished.
    return OpenStorageFile(GetIncomingTempName(IncomingId), TKsFileStream::Mode::Create, FileStream);
}

bool TKsBackupStorageBroker::FinishIncoming(int Action, int64_t StorageId, int64_t IncomingId)
{
    TKsLockGuard guard(*this);
    switch (Action) {
    case kFinishRevert:
        return RevertIncoming(IncomingId);
    case kFinishValidate:
        return ValidateIncoming(StorageId, IncomingId);
    default:
        return false;
    }
}

bool TKsBackupStorageBroker::RevertIncoming(int64_t IncomingId)
{
    const std::string path = StoragePath(GetIncomingTempName(IncomingId));
    std::string cause;
    if (!DeleteFileAt(path, cause)) {
        LogError(Format("cannot revert unvalidated incoming file \"%s\": %s", path, cause));
        return false;
    }
    return true;
}

bool TKsBackupStorageBroker::ValidateIncoming(int64_t StorageId, int64_t IncomingId)
{
    const std::string source = GetIncomingTempName(IncomingId);
    const std::string target = GetTransactionRelativeName(StorageId);
    // A file of that id holds what a version of the catalog, or of an earlier catalog, may
    // still need: it is never written over.
    int failure = 0;
    struct stat info {};
    if (::fstatat(FStorageHandle, GetStoredRelativeName(StorageId).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        failure = EEXIST;
    } else {
        // The rename alone on the common path (a sub-folder holds a thousand ids, so it mostly
        // exists already); its failure tells a missing source from a missing sub-folder.
        failure = RenameInStorageNoReplace(source, target);
    }
    if (failure == ENOENT) {
        if (!StorageFileExists(source)) {
            LogError(Format("cannot validate incoming file \"%s\" (file not exists)", StoragePath(source)));
            return false;
        }
        std::error_code error;
        fs::create_directories(fs::path(StoragePath(target)).parent_path(), error);
        failure = error ? error.value() : RenameInStorageNoReplace(source, target);
    }
    if (failure == EEXIST) {
        LogError(Format("cannot validate incoming file \"%s\" as storage id %d: a file of that id exists and is "
                        "not written over",
                        StoragePath(source), StorageId));
    } else if (failure != 0) {
        LogError(Format("cannot validate incoming file \"%s\" (cannot be moved as \"%s\"): %s", StoragePath(source),
                        StoragePath(target), CauseOf(failure)));
    }
    if (failure != 0) {
        // Nothing will ever use or revert it: the caller drops the upload, and left here it
        // would hold its disk space until the storage is opened again.
        std::string cause;
        if (!DeleteFileAt(StoragePath(source), cause)) {
            LogError(Format("cannot revert unvalidated incoming file \"%s\": %s", StoragePath(source), cause));
        }
        return false;
    }
    FValidated.Push(StorageId);
    return true;
}

bool TKsBackupStorageBroker::MarkFileForDeletion(int64_t StorageId)
{
    TKsLockGuard guard(*this);
    const std::string path = StoragePath(GetStoredRelativeName(StorageId));
    if (!FileExists(path)) {
        LogError(Format("cannot mark the file \"%s\" to be deleted (file not found)", path));
        return false;
    }
    FMarked.Push(StorageId);
    return true;
}

bool TKsBackupStorageBroker::MarkContentForClearing()
{
    TKsLockGuard guard(*this);
    FClearAtCommit = true;
    return true;
}

void TKsBackupStorageBroker::SetCommitProbe(TKsCommitProbe Probe)
{
    TKsLockGuard guard(*this);
    FCommitProbe = std::move(Probe);
}

bool TKsBackupStorageBroker::IsTerminated()
{
    TKsLockGuard guard(*this);
    return FTerminated;
}

bool TKsBackupStorageBroker::OpenStoredFile(TKsFileStream::Mode Mode, const TKsStoredFileInfo& FileInfo,
                                            std::unique_ptr<TKsFileStream>& FileStream, int64_t StorageId)
{
    (void)FileInfo;
    TKsLockGuard guard(*this);
    return OpenStorageFile(GetStoredRelativeName(StorageId), Mode, FileStream);
}

bool TKsBackupStorageBroker::OpenSystemFile(int FileType, TKsFileStream::Mode Mode,
                                            std::unique_ptr<TKsFileStream>& FileStream)
{
    TKsLockGuard guard(*this);
    FileStream.reset();
    switch (FileType) {
    case kSystemFileContent:
        return OpenFile(GetBackupFatFilePath(FBackupDir), Mode, FileStream);
    case kSystemFileMetadata:
        return OpenFile(GetBackupMetadataFilePath(FBackupDir), Mode, FileStream);
    default:
        return false;
    }
}

bool TKsBackupStorageBroker::DeleteSystemFile(int FileType)
{
    TKsLockGuard guard(*this);
    std::string path;
    const char* failure = nullptr;
    switch (FileType) {
    case kSystemFileContent:
        path = GetBackupFatFilePath(FBackupDir);
        failure = "Storage error: cannot delete backup FAT file";
        break;
    case kSystemFileMetadata:
        path = GetBackupMetadataFilePath(FBackupDir);
        failure = "Storage error: cannot delete backup metadata file";
        break;
    default:
        return false;
    }
    // A file that is not there is what the deletion wants (a backup that never committed has
    // none): only one that stays is a failure.
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) {
        return true;
    }
    std::string cause;
    if (error || !DeleteFileAt(path, cause)) {
        Log(failure);
        return false;
    }
    return true;
}

bool TKsBackupStorageBroker::VerifyStoredFile(int64_t StorageId, TKsBlockBuffer& Buffer, std::string* Failure)
{
    const std::string name = GetStoredRelativeName(StorageId);
    const std::string path = StoragePath(name);
    const auto failed = [&](const std::string& Why) {
        if (Failure != nullptr) {
            *Failure = Why;
        } else {
            LogError(Why);
        }
        return false;
    };
    std::unique_ptr<TKsFileStream> file;
    try {
        file = std::make_unique<TKsFileStream>(FStorageHandle, name, path, TKsFileStream::Mode::OpenRead);
    } catch (const std::exception& E) {
        return failed(Format("cannot open file \"%s\" (%s)", path, E.what()));
    }
    TKsBlockFileStream container(std::move(file), TKsBlockStreamMode::Read, EmptyStoredFileInfo(),
                                 EmptyAlgorithmField());
    if (!container.VerifyBlocks(Buffer)) {
        return failed(Format("stored file \"%s\" cannot be read whole (%s)", path, container.LastError()));
    }
    return true;
}

bool TKsBackupStorageBroker::StoreValidated()
{
    TKsLockGuard guard(*this);
    if (FTerminated) {
        LogError("cannot commit an already terminated transaction");
        return false;
    }
    if (FClearAtCommit) {
        // The catalog commits the backup's emptiness next: the marker must be on the disk
        // first, or a crash in the clear would leave stored files that no start finishes.
        const std::string marker = GetClearMarkerFilePath(FBackupDir);
        std::string error;
        if (!KsReplaceFileDurably(marker, "clear\r\n", 0640, error)) {
            LogError(Format("cannot mark the content as being cleared (Cannot write \"%s\": %s)", marker, error));
            return false;
        }
        return true;
    }
    const bool renames = FValidated.Count() > 0;
    bool stored = ValidateQueued(true);
    // The catalog commits next and names these files: their bytes and their new names go to
    // the disk first, in one sync of the storage's file system (every file of a transaction
    // lies in the one storage folder).
    if (renames) {
        std::string error;
        if (!KsStorageSync(TKsSyncKind::FileSystem, FStorageDir, error)) {
            LogError(Format("cannot make the stored files durable (%s)", error));
            stored = false;
        }
    }
    FStoreResult = FStoreResult && stored;
    return stored;
}

bool TKsBackupStorageBroker::Commit()
{
    TKsLockGuard guard(*this);
    if (FTerminated) {
        LogError("cannot commit an already terminated transaction");
        return false;
    }
    if (FClearAtCommit) {
        // The catalog has committed the clear: from here the marker is the next start's to
        // finish, never a rollback's to drop.
        FClearCommitted = true;
        const bool cleared = ClearContent();
        if (cleared) {
            SetTerminated();
        }
        return cleared;
    }
    const bool stored = ValidateQueued(false) && FStoreResult;
    const bool deleted = DeleteMarked();
    FStoreResult = true;
    if (stored && deleted) {
        SetTerminated();
        return true;
    }
    return false;
}

bool TKsBackupStorageBroker::ValidateQueued(bool KeepUnstored)
{
    bool result = true;
    // Before the catalog commits, a file that keeps its transaction name stays queued, so that
    // the rollback of the failed commit removes it: the folder leaves the lock list when the
    // backup closes, and a start would never look for it there again. After, its bytes are a
    // committed version's, which no rollback removes.
    TKsFileRefList kept;
    while (FValidated.Count() > 0) {
        const int64_t id = FValidated.Pop();
        const std::string source = GetTransactionRelativeName(id);
        if (const int failure = RenameInStorageNoReplace(source, GetStoredRelativeName(id)); failure == EEXIST) {
            LogError(Format("cannot store file \"%s\": the stored file \"%s\" exists and is not written over",
                            StoragePath(source), StoragePath(GetStoredRelativeName(id))));
            result = false;
            if (KeepUnstored) {
                kept.Push(id);
            }
            continue;
        } else if (failure != 0) {
            LogError(Format("cannot validate storage file \"%s\", the file does not exists: %s", StoragePath(source),
                            CauseOf(failure)));
            result = false;
            if (KeepUnstored && StorageFileExists(source)) {
                kept.Push(id);
            }
            continue;
        }
        if (FCommitProbe) {
            FCommitProbe(TKsCommitStep::Stored, id);
        }
    }
    FValidated = std::move(kept);
    return result;
}

bool TKsBackupStorageBroker::DeleteMarked()
{
    bool result = true;
    while (FMarked.Count() > 0) {
        const int64_t id = FMarked.Pop();
        const std::string path = StoragePath(GetStoredRelativeName(id));
        std::string cause;
        if (!DeleteFileAt(path, cause)) {
            LogError(Format("cannot delete storage file \"%s\": %s", path, cause));
            result = false;
            continue;
        }
        if (FCommitProbe) {
            FCommitProbe(TKsCommitStep::Deleted, id);
        }
    }
    return result;
}

bool TKsBackupStorageBroker::Rollback()
{
    TKsLockGuard guard(*this);
    if (FTerminated) {
        return false;
    }
    const bool removed = RemoveValidated();
    std::string cause;
    if (FClearAtCommit && !FClearCommitted && FileExists(GetClearMarkerFilePath(FBackupDir)) &&
        !DeleteFileAt(GetClearMarkerFilePath(FBackupDir), cause)) {
        LogError(Format("cannot remove the clear marker \"%s\": %s", GetClearMarkerFilePath(FBackupDir), cause));
        return false;
    }
    if (removed) {
        SetTerminated();
        return true;
    }
    return false;
}

bool TKsBackupStorageBroker::RemoveValidated()
{
    bool result = true;
    while (FValidated.Count() > 0) {
        const std::string path = StoragePath(GetTransactionRelativeName(FValidated.Pop()));
        std::string cause;
        if (!DeleteFileAt(path, cause)) {
            LogError(Format("cannot remove incoming file \"%s\": %s", path, cause));
            result = false;
        }
    }
    return result;
}

bool TKsBackupStorageBroker::ClearContent()
{
    try {
        DeleteDirectoryTree(FStorageDir);
        fs::remove(GetClearMarkerFilePath(FBackupDir));
        return true;
    } catch (const std::exception& E) {
        LogError(Format("error while clearing backup content : \"%s\"", E.what()));
        return false;
    }
}

void TKsBackupStorageBroker::SetTerminated()
{
    FClearAtCommit = false;
    FTerminated = true;
}

bool TKsBackupStorageBroker::DeleteBrokenFiles()
{
    TKsLockGuard guard(*this);
    try {
        DeleteTildeFiles(FStorageDir);
        return true;
    } catch (const std::exception& E) {
        LogError(Format("error while removing broken files in storage directory \"%s\": %s", FBackupDir, E.what()));
        return false;
    }
}

void TKsBackupStorageBroker::DeleteDirectoryTree(const std::string& Dir)
{
    fs::remove_all(Dir);
}

void TKsBackupStorageBroker::FinishInterruptedClear(const std::string& BackupDir,
                                                    const std::function<bool(int64_t BackupId)>& HoldsStoredFiles,
                                                    const TKsStorageLogger& Logger)
{
    const std::string marker = GetClearMarkerFilePath(BackupDir);
    if (!FileExists(marker) || !HoldsStoredFiles) {
        return;
    }
    auto log = [&Logger](const std::string& Text, int Level) {
        if (Logger) {
            Logger(Text, Level);
        }
    };
    std::string writerUID;
    std::string backupName;
    int64_t backupId = 0;
    if (!ReadBackupInfos(BackupDir, writerUID, backupId, backupName)) {
        log(Format("The clear interrupted in \"%s\" is left for the next start: its backup cannot be read from "
                   "\"%s\".",
                   BackupDir, GetBackupInfosFilePath(BackupDir)),
            kLogCritical);
        return;
    }
    try {
        if (HoldsStoredFiles(backupId)) {
            log(Format("The clear of backup #%d was not committed before the server stopped: its content stays.",
                       backupId),
                kLogWarning);
        } else {
            log(Format("Finishing the clear of backup #%d that the server's stop interrupted in \"%s\".", backupId,
                       BackupDir),
                kLogWarning);
            DeleteDirectoryTree(GetStorageDir(BackupDir));
        }
        fs::remove(marker);
    } catch (const std::exception& E) {
        log(Format("The clear interrupted in \"%s\" (backup #%d) is left for the next start: %s", BackupDir, backupId,
                   E.what()),
            kLogCritical);
    }
}
