#pragma once
// The storage of one session, as the server core sees it: open an account and one backup in
// the mode of the transaction, hand out incoming and stored block containers, commit or roll
// back the transaction's files, and the checks that turn failed results into report events
// and protocol errors. The server's implementation on folders is TKsServerStorageManager.
//
// Operations report failure by their result (false or a code) and log their own reason; only
// the Check* routines raise. A manager is used by the commands of one session, one at a time;
// it takes its own lock around every operation all the same.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ksBackupCatalogExporter.h"
#include "ksBackupRecords.h"
#include "ksBlockFileStream.h"
#include "ksClock.h"
#include "ksLockObject.h"
#include "ksStreams.h"

// Where the storage writes its failure lines: the server's log. Level 0 detail, 1
// information, 2 warning, 3 critical. May be empty (nothing is logged).
using TKsStorageLogger = std::function<void(const std::string& Message, int Level)>;

// The report events that the checks add when a storage step failed (codes 209 to 212 of the
// session's operation report). Times are on the client's clock.
class TKsStorageErrorReport {
public:
    virtual ~TKsStorageErrorReport() = default;
    virtual void AddOpenStorageError(int32_t Code, TDateTime Time) = 0;
    virtual void AddOpenBackupError(int32_t Code, TDateTime Time) = 0;
    virtual void AddCloseBackupError(TDateTime Time) = 0;
    virtual void AddCloseStorageError(TDateTime Time) = 0;
};

// The events given to any report object that has the four operations (the session's
// operation report): TKsStorageErrorReportOf<TKsReportManager> Events(Report).
template <typename TReport>
class TKsStorageErrorReportOf : public TKsStorageErrorReport {
public:
    explicit TKsStorageErrorReportOf(TReport& Report) : FReport(Report) {}
    void AddOpenStorageError(int32_t Code, TDateTime Time) override { FReport.AddOpenStorageError(Code, Time); }
    void AddOpenBackupError(int32_t Code, TDateTime Time) override { FReport.AddOpenBackupError(Code, Time); }
    void AddCloseBackupError(TDateTime Time) override { FReport.AddCloseBackupError(Time); }
    void AddCloseStorageError(TDateTime Time) override { FReport.AddCloseStorageError(Time); }

private:
    TReport& FReport;
};

// Results of OpenStorage (2 and 3 are reserved and never returned here).
inline constexpr int kOpenStorageAlreadyOpen = 0;
inline constexpr int kOpenStorageNotRecognized = 1;
inline constexpr int kOpenStorageNoAccountFolder = 4;
inline constexpr int kOpenStorageNoBackupDirectory = 5;
inline constexpr int kOpenStorageOpened = 6;
// What the server's failure record says of a backup whose storage did not open (Opened, a
// result of OpenStorage other than kOpenStorageOpened): the backup, its account by id, name and
// folder, and, when the backup's folder (of WriterUID) is missing from the account, that folder.
std::string StorageOpenFailureText(const TKsBackupStruct& Backup, const TKsStorageAccountStruct& Account, int Opened,
                                   const std::string& WriterUID);

// Results of OpenBackup (3 is reserved and never returned here).
inline constexpr int kOpenBackupAlreadyOpen = 1;
inline constexpr int kOpenBackupStorageNotOpen = 2;
inline constexpr int kOpenBackupNoBackupInfos = 4;
inline constexpr int kOpenBackupOpened = 5;
inline constexpr int kOpenBackupOtherInternal = 6;
inline constexpr int kOpenBackupOtherExternal = 7;
inline constexpr int kOpenBackupReadOnly = 8;

// The catalog exports taken before the catalog commits and written into the backup folder
// after it: a text is "given" when its stream is set.
struct TKsCommitExport {
    std::unique_ptr<TKsMemoryStream> Metadata;
    std::unique_ptr<TKsMemoryStream> Content;
    bool MetadataOk = false;
    bool ContentOk = false;
};

class TKsBackupStorageManager : public TKsLockObject {
public:
    ~TKsBackupStorageManager() override = default;

    // A missing storage is acceptable (a cleared backup, a delete): the operations that find
    // nothing open answer this flag.
    virtual bool IsStorageOptional() { return false; }
    virtual void SetStorageOptional(bool Value) { (void)Value; }
    virtual bool IsBackupOpen() { return false; }

    virtual bool GetAccountPath(const std::string& AccessString, std::string& Path) = 0;
    virtual bool GetBackupDirectory(const std::string& AccessString, std::string& Dir, int64_t BackupId) = 0;
    // Free bytes available to the server and total bytes of the account's file system, counted
    // as df does (used plus available, the system's reserve left out); 0 and 0 for network
    // file systems and when unknown.
    virtual void GetOccupation(const std::string& AccessString, int64_t& FreeBytes, int64_t& TotalBytes) = 0;
    virtual bool WriteBackupMetadataFile(TKsBackupCatalogExporter& Exporter) = 0;
    virtual bool WriteBackupContentFile(TKsBackupCatalogExporter& Exporter) = 0;
    virtual bool AcceptMissingStorage(const std::string& BackupName) = 0;
    virtual bool CloseStorage() = 0;
    // Queues the stored file of StorageId for deletion when the transaction commits.
    virtual bool MarkFileForDeletion(int32_t Reason, const TKsStoredFileInfo& FileInfo, int64_t StorageId) = 0;
    virtual bool DeleteBackupFatFile() = 0;
    virtual bool DeleteBackupMetadataFile() = 0;

    // A new incoming container in write mode; IncomingId names it to the two calls below.
    virtual bool OpenIncomingStream(const TKsStoredFileInfo& FileInfo, const TKsAlgorithmField& AlgorithmField,
                                    int64_t& IncomingId, std::unique_ptr<TKsBlockFileStream>& Stream) = 0;
    // Frees the stream and drops the incoming file.
    virtual bool CancelIncomingStream(std::unique_ptr<TKsBlockFileStream>& Stream, int64_t IncomingId) = 0;
    // Completes and frees the stream, and makes the incoming file the transaction file of
    // StorageId (it becomes the stored file when the transaction commits).
    virtual bool ValidateIncomingStream(std::unique_ptr<TKsBlockFileStream>& Stream, int64_t StorageId,
                                        int64_t IncomingId) = 0;
    // The stored container of StorageId in read mode.
    virtual bool OpenStoredFileStream(const TKsStoredFileInfo& FileInfo, std::unique_ptr<TKsBlockFileStream>& Stream,
                                      int64_t StorageId) = 0;
    // The stored container of StorageId reads whole and every block matches its stored hash;
    // Buffer holds one block at a time. Reads the whole file. Why it does not is logged as a
    // storage error, or given in Failure when the caller tells the outcome itself.
    virtual bool VerifyStoredFile(int64_t StorageId, TKsBlockBuffer& Buffer, std::string* Failure = nullptr) = 0;

    virtual bool OpenMetadataFileForRead(std::unique_ptr<TKsStream>& Stream) = 0;
    virtual bool CreateMetadataFile(std::unique_ptr<TKsStream>& Stream) = 0;
    // The stream that CreateMetadataFile gave, until CloseMetadataFile; none otherwise.
    virtual TKsStream* GetMetadataWriteStream() = 0;
    virtual bool OpenFatFileForRead(std::unique_ptr<TKsStream>& Stream) = 0;
    virtual bool CreateFatFile(std::unique_ptr<TKsStream>& Stream) = 0;
    virtual void CloseMetadataFile(std::unique_ptr<TKsStream>& Stream) = 0;
    virtual void CloseFatFile(std::unique_ptr<TKsStream>& Stream) = 0;

    // Takes the catalog exports that Commit writes, while the catalog transaction is still
    // open. True when nothing is to be exported or the metadata export succeeded.
    virtual bool PrepareCommitExport(TKsCommitExport& Export, bool ContentChanged,
                                     TKsBackupCatalogExporter& Exporter) = 0;
    // Reads ID, Name, Cleared, ReadOnly and StorageOptions of the record.
    virtual int OpenBackup(const TKsBackupStruct& BackupRecord) = 0;
    virtual bool DeleteBackupDirectory() = 0;
    virtual bool MarkContentForClearing() = 0;
    virtual bool CloseBackup() = 0;
    // The first half of a commit, to run before the catalog commits: the transaction files
    // take their stored names. A crash after it leaves only stored files that the catalog
    // does not reference (the next run numbers above them: nothing is written over them).
    virtual bool StoreValidatedFiles() = 0;
    // After the catalog committed: the rest of the commit (StoreValidatedFiles when it did
    // not run, the stored files marked for deletion go, or the content is cleared), then the
    // given exports are written into the system files.
    virtual bool Commit(const TKsCommitExport& Export) = 0;
    // PrepareCommitExport, then Commit when it answered true.
    virtual bool CommitWithExport(TKsBackupCatalogExporter& Exporter, bool ContentChanged) = 0;
    virtual bool Rollback() = 0;
    // Kind: a TKsTransactionKind (backup, restore, reinitialise, delete).
    virtual int OpenStorage(uint8_t Kind, bool CreateAllowed, bool StorageOptional, uint8_t Options,
                            const std::string& WriterUID, const std::string& AccessString,
                            const std::string& BackupName, int64_t BackupId) = 0;
    virtual bool RegisterStoragePoint(const std::string& AccessString, const std::string& BackupName,
                                      const std::string& Text1, const std::string& Text2, bool Flag) = 0;
    virtual bool RegisterBackupInStoragePoint(const std::string& AccessString, const std::string& BackupName,
                                              const std::string& Text1, const std::string& Text2, int64_t BackupId) = 0;
    virtual void SetLogger(TKsStorageLogger Logger) = 0;

    // Raise EKsProtocolError unless the result is a success, after adding the report event
    // (when Report is given): 538 for OpenStorage, 539 for OpenBackup, 540 for CloseBackup,
    // 538 for CloseStorage.
    static void CheckOpenStorageResult(int Result, TKsStorageErrorReport* Report, TDateTime Time);
    static void CheckOpenBackupResult(int Result, TKsStorageErrorReport* Report, TDateTime Time);
    static void CheckCloseBackupResult(bool Result, TKsStorageErrorReport* Report, TDateTime Time);
    static void CheckCloseStorageResult(bool Result, TKsStorageErrorReport* Report, TDateTime Time);

    // The codes that the report events carry for an OpenStorage or OpenBackup result.
    static int32_t OpenStorageEventCode(int Result);
    static int32_t OpenBackupEventCode(int Result);
};
