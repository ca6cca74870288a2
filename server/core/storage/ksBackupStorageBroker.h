#pragma once
// The file work on one open backup folder for the server's storage manager: prepares the
// folder, creates incoming files, turns them into transaction (T) files, queues stored (S)
// files for deletion, and at the end of the transaction commits (T files take their S names,
// marked S files go, or the whole content is cleared) or rolls back (T files go).
//
// A commit is split so that no crash or power cut loses committed data: StoreValidated
// renames the T files and syncs them to the disk before the catalog commits; Commit, after
// the catalog committed, deletes the S files that the catalog no longer references (no sync
// needed: a deletion lost to a power cut leaves a file nothing references). A crash before
// the catalog commit leaves only S files that nothing references (their ids are handed out
// again and overwritten); a crash after it leaves every committed version with its file.
// Commit alone does both halves.
//
// A clear deletes every stored file after the catalog committed the backup's emptiness, and a
// crash can stop it halfway: before the catalog commits, StoreValidated writes the clear
// marker (system/clearing.bsys) to the disk; the marker goes once the clear is complete or
// rolled back. A start after a crash finds the marker (FinishInterruptedClear) and finishes
// the clear when the catalog names no stored file of the backup any more, or drops the marker
// when the catalog never committed the clear.
//
// Every failure is logged "Storage error for backup #<id>: <reason>." at level 3 and
// answered by false; the loops over the queues go on after a failed file.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "ksBackupStorageManager.h"
#include "ksBlockFileStream.h"
#include "ksLockObject.h"
#include "ksStreams.h"

// Storage ids queued by one transaction, taken out oldest first.
class TKsFileRefList {
public:
    void Push(int64_t Id) { FItems.push_back(Id); }
    // The oldest id, removed; 0 when empty.
    int64_t Pop();
    size_t Count() const { return FItems.size(); }

private:
    std::deque<int64_t> FItems;
};

// Points of a commit, reported to the commit probe: a T file took its S name, a marked S
// file was deleted.
enum class TKsCommitStep { Stored, Deleted };
// Called after each step of a commit with the storage id; tests use it to stop the process
// at every point between the renames and the deletions.
using TKsCommitProbe = std::function<void(TKsCommitStep Step, int64_t StorageId)>;

class TKsBackupStorageBroker : public TKsLockObject {
public:
    static constexpr int kFinishRevert = 1;
    static constexpr int kFinishValidate = 2;
    static constexpr int kSystemFileContent = 2;
    static constexpr int kSystemFileMetadata = 3;

    // Keeps the values, then Prepare(BackupName). Raises std::filesystem::filesystem_error
    // when the folders cannot be created.
    TKsBackupStorageBroker(TKsStorageLogger Logger, uint8_t Kind, uint16_t Mode, int64_t BackupId,
                           const std::string& BackupName, const std::string& WriterUID, const std::string& BackupDir);
    // Rolls back when neither a commit nor a rollback succeeded.
    ~TKsBackupStorageBroker() override;
    TKsBackupStorageBroker(const TKsBackupStorageBroker&) = delete;
    TKsBackupStorageBroker& operator=(const TKsBackupStorageBroker&) = delete;

    // Creates the system and storage folders and opens the storage folder; except for a
    // restore, removes the files left by interrupted uploads and writes backupinfos.bsys.
    void Prepare(const std::string& BackupName);

    // A new incoming file ~~T<n>.part (replacing one of that name); FileInfo's reserved
    // byte is set to 0. Locked.
    bool CreateIncomingFile(int64_t& IncomingId, TKsStoredFileInfo& FileInfo,
                            std::unique_ptr<TKsFileStream>& FileStream, const TKsAlgorithmField& AlgorithmField);
    // kFinishRevert: deletes the incoming file. kFinishValidate: moves it to the T file of
    // StorageId and queues StorageId as validated; when it cannot be moved, or a stored or
    // transaction file of StorageId exists (never written over, see StorageIdTaken), the
    // incoming file is deleted and false returned, the cause logged. Locked.
    bool FinishIncoming(int Action, int64_t StorageId, int64_t IncomingId);
    // Whether a stored (S) or transaction (T) file of StorageId exists: a new file must take
    // another id. Locked.
    bool StorageIdTaken(int64_t StorageId);
    // The highest storage id of a file in the storage folder (HighestStorageIdOnDisk). Locked.
    int64_t HighestStorageIdOnDisk();
    // Queues the S file of StorageId for deletion at commit; false when it does not exist.
    // Locked.
    bool MarkFileForDeletion(int64_t StorageId);
    // The commit then clears the whole storage folder instead. Locked.
    bool MarkContentForClearing();
    bool OpenStoredFile(TKsFileStream::Mode Mode, const TKsStoredFileInfo& FileInfo,
                        std::unique_ptr<TKsFileStream>& FileStream, int64_t StorageId);
    // kSystemFileContent (backupfat.bsys) or kSystemFileMetadata (backupmd.bsys).
    bool OpenSystemFile(int FileType, TKsFileStream::Mode Mode, std::unique_ptr<TKsFileStream>& FileStream);
    // True when the file is gone, also when it was not there; false, and the failure
    // logged, only when it stays.
    bool DeleteSystemFile(int FileType);
    // The S file exists and its container reads whole, every block matching its stored hash
    // (TKsBlockFileStream::VerifyBlocks); false, with the cause logged, otherwise, or given in
    // Failure instead when the caller logs the outcome itself. Buffer holds one block at a time.
    // Reads the whole file: for the storage check, not for uploads.
    bool VerifyStoredFile(int64_t StorageId, TKsBlockBuffer& Buffer, std::string* Failure = nullptr);

    // First half of a commit: every validated T file takes its S name (never over an
    // existing S file: that rename fails and is logged), then one sync of the storage's file system (KsStorageSync) puts
    // their bytes and names on the disk; false when a rename or the sync failed, and the
    // catalog must not commit; a T file that kept its name then stays queued, so that the
    // rollback removes it while the folder is on the lock list. When the content is to be
    // cleared: the clear marker is written durably instead (false when it cannot be). Locked.
    bool StoreValidated();
    // Refused once terminated. Clears the content when marked for it (the clear marker goes
    // once the storage folder is gone; it stays for the next start when the clear failed);
    // otherwise StoreValidated for what is still queued and deletes the marked S files.
    // Terminated only when everything succeeded (the queues are empty in any case). Locked.
    bool Commit();
    // Refused once terminated. Deletes the validated T files (not yet stored) and the clear
    // marker; marked S files stay. Terminated when all went. Locked.
    bool Rollback();
    // Removes the files whose name starts with "~" from the storage folder and from its
    // sub-folders whose name starts with "~". Locked. False, logged with its cause, when one
    // could not go.
    bool DeleteBrokenFiles();
    // Deletes Dir with everything below it. Raises std::filesystem::filesystem_error.
    static void DeleteDirectoryTree(const std::string& Dir);
    // The start-up's end of a clear that a crash interrupted in BackupDir, nothing when it has
    // no clear marker. HoldsStoredFiles says whether the catalog still names a stored file of
    // the backup (the backup's id read from backupinfos.bsys): then the clear never committed
    // and only the marker goes; otherwise the storage folder goes, then the marker. Every
    // step is logged through Logger; a failure (or HoldsStoredFiles raising) leaves the
    // marker for the next start.
    static void FinishInterruptedClear(const std::string& BackupDir,
                                       const std::function<bool(int64_t BackupId)>& HoldsStoredFiles,
                                       const TKsStorageLogger& Logger);

    // Locked.
    void SetCommitProbe(TKsCommitProbe Probe);
    bool IsTerminated();
    const std::string& BackupDir() const { return FBackupDir; }

private:
    void LogError(const std::string& Reason);
    void Log(const std::string& Message);
    std::string StoragePath(const std::string& RelativeName) const;
    bool OpenFile(const std::string& Path, TKsFileStream::Mode Mode, std::unique_ptr<TKsFileStream>& FileStream);
    // The files of the storage folder are reached through FStorageHandle by their names
    // relative to it. RenameInStorage gives 0 or the system's error number.
    bool OpenStorageFile(const std::string& RelativeName, TKsFileStream::Mode Mode,
                         std::unique_ptr<TKsFileStream>& FileStream);
    int RenameInStorage(const std::string& From, const std::string& To) const;
    // As RenameInStorage, but EEXIST when To exists: nothing is written over.
    int RenameInStorageNoReplace(const std::string& From, const std::string& To) const;
    bool StorageFileExists(const std::string& RelativeName) const;
    // Lock held.
    int64_t NextIncomingId() KS_REQUIRES(this) { return ++FIncomingCounter; }
    bool RevertIncoming(int64_t IncomingId) KS_REQUIRES(this);
    bool ValidateIncoming(int64_t StorageId, int64_t IncomingId) KS_REQUIRES(this);
    // Renames every queued T file to its S name. KeepUnstored: a T file that could not take
    // it stays queued, for the rollback of the failed commit to remove (before the catalog
    // commits); otherwise the queue is left empty.
    bool ValidateQueued(bool KeepUnstored) KS_REQUIRES(this);
    bool DeleteMarked() KS_REQUIRES(this);
    bool RemoveValidated() KS_REQUIRES(this);
    bool ClearContent() KS_REQUIRES(this);
    void SetTerminated() KS_REQUIRES(this);

    // Set by the constructor and Prepare, read-only afterwards.
    TKsStorageLogger FLogger;
    int64_t FBackupId = 0;
    uint16_t FMode = 0;
    std::string FBackupDir;
    std::string FStorageDir; // GetStorageDir(FBackupDir), built once
    int FStorageHandle = -1; // FStorageDir, opened by Prepare, closed by the destructor
    std::string FWriterUID;
    uint8_t FKind = 0;

    // The transaction's state: guarded by the object's lock.
    int64_t FIncomingCounter KS_GUARDED_BY(this) = 0;
    TKsFileRefList FValidated KS_GUARDED_BY(this);
    TKsFileRefList FMarked KS_GUARDED_BY(this);
    bool FClearAtCommit KS_GUARDED_BY(this) = false;
    // Commit began a clear: the catalog committed it, and the marker stays until it is done.
    bool FClearCommitted KS_GUARDED_BY(this) = false;
    bool FTerminated KS_GUARDED_BY(this) = false;
    // StoreValidated ran in this transaction and whether every rename succeeded.
    bool FStoreResult KS_GUARDED_BY(this) = true;
    TKsCommitProbe FCommitProbe KS_GUARDED_BY(this);
};
