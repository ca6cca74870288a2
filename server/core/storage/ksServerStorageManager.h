#pragma once
// The server's storage of one session on folders (see ksStoragePaths.h for the layout):
// opens an account and a backup folder in the mode of the transaction (checking who wrote the
// folder, creating a broker and registering the folder in the backup lock list), hands out
// incoming and stored block containers, writes the catalog exports into the system files at
// commit, and answers the storage questions of the administration commands.
//
// Lifecycle: closed -> OpenStorage -> OpenBackup -> (StoreValidatedFiles) -> Commit or
// Rollback -> CloseBackup -> CloseStorage. A delete of a backup that never ran stops with the
// storage open and no broker and answers true to Commit and CloseBackup.
//
// Failures are logged at level 3 as "Storage error: <reason>." or "Storage error for backup
// #<id>: <reason>." and answered by false or a result code. Every operation takes the
// manager's lock; a stored container handed out is read outside it.

#include <cstdint>
#include <memory>
#include <string>

#include "ksBackupStorageBroker.h"
#include "ksBackupStorageManager.h"

class TKsServerStorageManager : public TKsBackupStorageManager {
public:
    explicit TKsServerStorageManager(TKsStorageLogger Logger = {});
    // CloseBackup when a backup is open, CloseStorage when the storage is open.
    ~TKsServerStorageManager() override;

    bool IsStorageOptional() override;
    void SetStorageOptional(bool Value) override;
    bool IsBackupOpen() override;

    bool GetAccountPath(const std::string& AccessString, std::string& Path) override;
    // With the local writer identity of this installation; raises EKsException "Cannot get
    // local writer UID." when it cannot be read.
    bool GetBackupDirectory(const std::string& AccessString, std::string& Dir, int64_t BackupId) override;
    void GetOccupation(const std::string& AccessString, int64_t& FreeBytes, int64_t& TotalBytes) override;
    bool WriteBackupMetadataFile(TKsBackupCatalogExporter& Exporter) override;
    bool WriteBackupContentFile(TKsBackupCatalogExporter& Exporter) override;
    bool AcceptMissingStorage(const std::string& BackupName) override;
    bool CloseStorage() override;
    bool MarkFileForDeletion(int32_t Reason, const TKsStoredFileInfo& FileInfo, int64_t StorageId) override;
    bool DeleteBackupFatFile() override;
    bool DeleteBackupMetadataFile() override;

    bool OpenIncomingStream(const TKsStoredFileInfo& FileInfo, const TKsAlgorithmField& AlgorithmField,
                            int64_t& IncomingId, std::unique_ptr<TKsBlockFileStream>& Stream) override;
    bool CancelIncomingStream(std::unique_ptr<TKsBlockFileStream>& Stream, int64_t IncomingId) override;
    // The container's header is written first; when that fails the incoming file is dropped
    // and the answer is false.
    bool ValidateIncomingStream(std::unique_ptr<TKsBlockFileStream>& Stream, int64_t StorageId,
                                int64_t IncomingId) override;
    bool OpenStoredFileStream(const TKsStoredFileInfo& FileInfo, std::unique_ptr<TKsBlockFileStream>& Stream,
                              int64_t StorageId) override;
    bool VerifyStoredFile(int64_t StorageId, TKsBlockBuffer& Buffer, std::string* Failure = nullptr) override;

    bool OpenMetadataFileForRead(std::unique_ptr<TKsStream>& Stream) override;
    bool CreateMetadataFile(std::unique_ptr<TKsStream>& Stream) override;
    TKsStream* GetMetadataWriteStream() override;
    bool OpenFatFileForRead(std::unique_ptr<TKsStream>& Stream) override;
    bool CreateFatFile(std::unique_ptr<TKsStream>& Stream) override;
    void CloseMetadataFile(std::unique_ptr<TKsStream>& Stream) override;
    void CloseFatFile(std::unique_ptr<TKsStream>& Stream) override;

    // Nothing for kinds 2 and 3 or without a backup open (true). Otherwise the metadata
    // export, and the content export when the backup keeps one (StorageOptions 0x1) and it is
    // due: a backup run that changed content, or a pending export (0x40). The result is the
    // metadata export's: a content export that is not due, or that failed (logged), does not
    // hold back the commit of the storage.
    bool PrepareCommitExport(TKsCommitExport& Export, bool ContentChanged, TKsBackupCatalogExporter& Exporter) override;
    int OpenBackup(const TKsBackupStruct& BackupRecord) override;
    bool DeleteBackupDirectory() override;
    bool MarkContentForClearing() override;
    bool CloseBackup() override;
    bool StoreValidatedFiles() override;
    bool Commit(const TKsCommitExport& Export) override;
    bool CommitWithExport(TKsBackupCatalogExporter& Exporter, bool ContentChanged) override;
    bool Rollback() override;
    int OpenStorage(uint8_t Kind, bool CreateAllowed, bool StorageOptional, uint8_t Options,
                    const std::string& WriterUID, const std::string& AccessString, const std::string& BackupName,
                    int64_t BackupId) override;
    bool RegisterStoragePoint(const std::string& AccessString, const std::string& BackupName, const std::string& Text1,
                              const std::string& Text2, bool Flag) override;
    bool RegisterBackupInStoragePoint(const std::string& AccessString, const std::string& BackupName,
                                      const std::string& Text1, const std::string& Text2, int64_t BackupId) override;
    void SetLogger(TKsStorageLogger Logger) override;

    // Whether a stored or transaction file of StorageId exists in the open backup's folder
    // (false without one); a new stored file takes another id.
    bool StorageIdTaken(int64_t StorageId);
    // The highest storage id of a file in the open backup's folder; 0 without one.
    int64_t HighestStorageIdOnDisk();

    // Given to every broker this manager creates (tests stop a commit half-way with it).
    void SetCommitProbe(TKsCommitProbe Probe);
    // The folder of the backup OpenStorage named; empty before.
    std::string BackupDirectory();

private:
    // Take the lock themselves: also called where no other member is used.
    void LogPlain(const std::string& Reason);
    void LogBackup(const std::string& Reason);
    // Lock held.
    bool HasBackupOpen() const KS_REQUIRES(this) { return FStorageOpen && FBroker != nullptr; }
    bool IsDeleteOfNewBackup() const KS_REQUIRES(this) { return FCreateAllowed && FKind == tkDelete; }
    bool OpenSystemStream(int FileType, TKsFileStream::Mode Mode, std::unique_ptr<TKsStream>& Stream) KS_REQUIRES(this);
    // Writes the whole of Text into a new system file; false (logged) on failure.
    bool WriteSystemFile(int FileType, TKsMemoryStream& Text) KS_REQUIRES(this);
    bool WriteExportFile(int FileType, TKsBackupCatalogExporter& Exporter) KS_REQUIRES(this);

    // All guarded by the object's lock.
    TKsStorageLogger FLogger KS_GUARDED_BY(this);
    std::unique_ptr<TKsBackupStorageBroker> FBroker KS_GUARDED_BY(this);
    bool FStorageOpen KS_GUARDED_BY(this) = false;
    int64_t FBackupId KS_GUARDED_BY(this) = 0;
    std::string FWriterUID KS_GUARDED_BY(this);
    std::string FBackupDir KS_GUARDED_BY(this);
    TKsBackupStruct FBackupRecord KS_GUARDED_BY(this){};
    uint8_t FKind KS_GUARDED_BY(this) = 0;
    uint8_t FOptions KS_GUARDED_BY(this) = 0;
    bool FStorageOptional KS_GUARDED_BY(this) = false;
    bool FCreateAllowed KS_GUARDED_BY(this) = false;
    TKsStream* FMetadataWriteStream KS_GUARDED_BY(this) = nullptr; // owned by the caller of CreateMetadataFile
    TKsCommitProbe FCommitProbe KS_GUARDED_BY(this);
};
