/*
 * Runs the storage session of one backup, from finding its folder to committing or undoing a
 * transaction in it. OpenStorage settles the folder, kind and ids; OpenBackup checks whose backup
 * the folder holds and creates the broker, which then does the file work until CloseBackup drops
 * it and CloseStorage ends the session. Incoming containers are opened, filled by the caller, then
 * validated or cancelled, and exports are made in memory so that Commit can write them after the
 * broker has committed. The session fields share one lock, which has to be re-entrant because
 * locked methods call each other and the log methods. With optional storage, several steps count
 * as done when nothing is open.
 */
#include "ksServerStorageManager.h"

#include <filesystem>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <system_error>

#include "ksBackupLockManager.h"
#include "ksLogger.h"
#include "ksScopeExit.h"
#include "ksServerPaths.h"
#include "ksStoragePaths.h"
#include "ksText.h"
#include "ksTrace.h"

namespace fs = std::filesystem;

namespace {

// The error_code overload does not throw: a missing path, or one that cannot be examined, is
// simply no directory.
bool IsExistingDirectory(const std::string& Path)
{
    std::error_code error;
    return fs::is_directory(Path, error);
}

// File systems on another machine: their free space is not the server's to report.
bool IsNetworkFileSystem(const std::string& Path)
{
    struct statfs info {};
    if (::statfs(Path.c_str(), &info) != 0) {
        // A failed statfs counts as local, so GetOccupation goes on to statvfs and logs the
        // failure there.
        return false;
    }
    // f_type is signed on common platforms. The cast lets constants with the top bit set, such as
    // 0xFF534D42, compare equal even where the field is 32 bits wide.
    const auto type = static_cast<unsigned long>(info.f_type);
    constexpr unsigned long kNfs = 0x6969;
    constexpr unsigned long kSmb = 0x517B;
    constexpr unsigned long kCifs = 0xFF534D42;
    constexpr unsigned long kSmb2 = 0xFE534D42;
    return type == kNfs || type == kSmb || type == kCifs || type == kSmb2;
}

// The mode OpenBackup hands to the broker along with the kind. A kind without a case of its own,
// tkBackup among them, gets 7.
uint16_t OpenModeOf(uint8_t Kind)
{
    switch (Kind) {
    case tkRestore:
        return 2;
    case tkReinitialise:
    case tkDelete:
        return 3;
    default:
        return 7;
    }
}

} // namespace

TKsServerStorageManager::TKsServerStorageManager(TKsStorageLogger Logger) : FLogger(std::move(Logger)) {}

// The backup goes before the storage, the reverse of opening. Nothing may escape a destructor,
// since an exception leaving it would end the process.
TKsServerStorageManager::~TKsServerStorageManager()
{
    try {
        if (FBroker) {
            CloseBackup();
        }
        if (FStorageOpen) {
            CloseStorage();
        }
    } catch (const std::exception&) {
        // The lock list could not be rewritten; the start-up clean-up covers the folder.
    }
}

// Takes the lock itself because some callers, such as RegisterStoragePoint, do not hold it, while
// others, such as OpenBackup, already do. The logger runs under the lock, so it must not wait for
// another thread that needs this manager.
void TKsServerStorageManager::LogPlain(const std::string& Reason)
{
    TKsLockGuard guard(*this);
    if (FLogger) {
        FLogger(Format("Storage error: %s.", Reason), kLogCritical);
    }
}

void TKsServerStorageManager::LogBackup(const std::string& Reason)
{
    TKsLockGuard guard(*this);
    if (FLogger) {
        FLogger(Format("Storage error for backup #%d: %s.", FBackupId, Reason), kLogCritical);
    }
}

bool TKsServerStorageManager::IsStorageOptional()
{
    TKsLockGuard guard(*this);
    return FStorageOptional;
}

void TKsServerStorageManager::SetStorageOptional(bool Value)
{
    TKsLockGuard guard(*this);
    FStorageOptional = Value;
}

// Tells whether a broker exists, which is narrower than OpenBackup having succeeded: with optional
// storage that is not open, or for the delete of a new backup, OpenBackup answers opened without
// creating one.
bool TKsServerStorageManager::IsBackupOpen()
{
    TKsLockGuard guard(*this);
    return FBroker != nullptr;
}

bool TKsServerStorageManager::GetAccountPath(const std::string& AccessString, std::string& Path)
{
    return ResolveAccountPath(AccessString, Path);
}

bool TKsServerStorageManager::GetBackupDirectory(const std::string& AccessString, std::string& Dir, int64_t BackupId)
{
    Dir.clear();
    // The leading :: is needed, as the member of the same name hides the free function. The writer
    // is this server's own, not the FWriterUID of the session, so no storage has to be open.
    return ::GetBackupDirectory(AccessString, QueryLocalWriterUID(), Dir, BackupId);
}

// Both results stay 0 when the account is unknown, its folder is missing, the file system is a
// network one or statvfs fails. The caller therefore has to read a total of 0 as "not known" and
// not divide by it.
void TKsServerStorageManager::GetOccupation(const std::string& AccessString, int64_t& FreeBytes, int64_t& TotalBytes)
{
    FreeBytes = 0;
    TotalBytes = 0;
    std::string path;
    if (!ResolveAccountPath(AccessString, path)) {
        LogPlain(
            Format("error while loading occupation for storage \"%s\", cannot get account folder path", AccessString));
        return;
    }
    if (!IsExistingDirectory(path) || IsNetworkFileSystem(path)) {
        return;
    }
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        LogPlain(
            Format("error while loading occupation for storage \"%s\", GetDiskFreeSpaceEx() failed", AccessString));
        return;
    }
    // Counted as df counts: the blocks reserved for the system user are neither used by anyone
    // nor available to the server, so the total is what is used plus what is available, and
    // the share used reads as df's "Use%".
    const int64_t used = static_cast<int64_t>(info.f_blocks - info.f_bfree);
    // The counts are in units of f_frsize, not f_bsize. With f_blocks 1000, f_bfree 300, f_bavail
    // 250 and f_frsize 4096, used is 700 blocks, free is 250 * 4096 = 1024000 bytes and the total
    // is 950 * 4096 = 3891200 bytes; 700 of 950 is the 74% that df shows.
    FreeBytes = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
    TotalBytes = (used + static_cast<int64_t>(info.f_bavail)) * static_cast<int64_t>(info.f_frsize);
}

// Exports straight into the system file, whereas PrepareCommitExport goes through memory. The
// callers hold the lock, and any FileType other than the metadata one is exported as content.
bool TKsServerStorageManager::WriteExportFile(int FileType, TKsBackupCatalogExporter& Exporter)
{
    const bool metadata = FileType == TKsBackupStorageBroker::kSystemFileMetadata;
    if (!HasBackupOpen()) {
        return false;
    }
    std::unique_ptr<TKsStream> stream;
    if (!OpenSystemStream(FileType, TKsFileStream::Mode::Create, stream)) {
        LogBackup(metadata ? "error while writing backup metadata, WriteBackupMetadataFile() failed"
                           : "error while writing backup content, WriteBackupContentFile() failed");
        return false;
    }
    const bool exported =
        metadata ? Exporter.ExportBackupMetadata(FBackupId, *stream) : Exporter.ExportBackupContent(FBackupId, *stream);
    if (!exported) {
        LogBackup(metadata ? "error while writing backup metadata, ExportBackupMetadata() failed"
                           : "error while writing backup content, ExportBackupData() failed");
    }
    return exported;
}

bool TKsServerStorageManager::WriteBackupMetadataFile(TKsBackupCatalogExporter& Exporter)
{
    TKsLockGuard guard(*this);
    return WriteExportFile(TKsBackupStorageBroker::kSystemFileMetadata, Exporter);
}

bool TKsServerStorageManager::WriteBackupContentFile(TKsBackupCatalogExporter& Exporter)
{
    TKsLockGuard guard(*this);
    return WriteExportFile(TKsBackupStorageBroker::kSystemFileContent, Exporter);
}

bool TKsServerStorageManager::AcceptMissingStorage(const std::string& BackupName)
{
    (void)BackupName;
    return false;
}

// Clears the open flag only. Kind, ids and folder keep their values until the next OpenStorage, so
// BackupDirectory still names the last folder, and a broker is left alone: CloseBackup has to come
// first.
bool TKsServerStorageManager::CloseStorage()
{
    TKsLockGuard guard(*this);
    if (!FStorageOpen) {
        return FStorageOptional;
    }
    FStorageOpen = false;
    return true;
}

// The storage id alone picks the file; the reason and the file info have no effect.
bool TKsServerStorageManager::MarkFileForDeletion(int32_t Reason, const TKsStoredFileInfo& FileInfo, int64_t StorageId)
{
    (void)Reason;
    (void)FileInfo;
    TKsLockGuard guard(*this);
    return HasBackupOpen() && FBroker->MarkFileForDeletion(StorageId);
}

bool TKsServerStorageManager::DeleteBackupFatFile()
{
    TKsLockGuard guard(*this);
    return HasBackupOpen() && FBroker->DeleteSystemFile(TKsBackupStorageBroker::kSystemFileContent);
}

bool TKsServerStorageManager::DeleteBackupMetadataFile()
{
    TKsLockGuard guard(*this);
    return HasBackupOpen() && FBroker->DeleteSystemFile(TKsBackupStorageBroker::kSystemFileMetadata);
}

// On success the caller owns the container and writes its blocks without this lock. It must end
// with ValidateIncomingStream or CancelIncomingStream, given the same IncomingId.
bool TKsServerStorageManager::OpenIncomingStream(const TKsStoredFileInfo& FileInfo,
                                                 const TKsAlgorithmField& AlgorithmField, int64_t& IncomingId,
                                                 std::unique_ptr<TKsBlockFileStream>& Stream)
{
    TKsLockGuard guard(*this);
    Stream.reset();
    if (!HasBackupOpen()) {
        return false;
    }
    // The broker and the container both get this copy, so the container describes the file as the
    // broker left the record while the caller's own record stays untouched.
    TKsStoredFileInfo info = FileInfo;
    std::unique_ptr<TKsFileStream> file;
    if (!FBroker->CreateIncomingFile(IncomingId, info, file, AlgorithmField)) {
        return false;
    }
    Stream = std::make_unique<TKsBlockFileStream>(std::move(file), TKsBlockStreamMode::Write, info, AlgorithmField);
    return true;
}

bool TKsServerStorageManager::CancelIncomingStream(std::unique_ptr<TKsBlockFileStream>& Stream, int64_t IncomingId)
{
    TKsLockGuard guard(*this);
    if (!HasBackupOpen()) {
        return false;
    }
    // The container goes first: its destructor may still write the header, and it owns the file,
    // which has to be closed before the broker reverts it.
    Stream.reset();
    return FBroker->FinishIncoming(TKsBackupStorageBroker::kFinishRevert, 0, IncomingId);
}

// Turns a finished upload into a validated file under StorageId, or reverts it when its header
// cannot be written. A null Stream skips the flush and goes straight to validation.
bool TKsServerStorageManager::ValidateIncomingStream(std::unique_ptr<TKsBlockFileStream>& Stream, int64_t StorageId,
                                                     int64_t IncomingId)
{
    TKsLockGuard guard(*this);
    if (!HasBackupOpen()) {
        return false;
    }
    bool complete = true;
    if (Stream) {
        try {
            // Flushed here and not left to the destructor, which has no way to report a failure.
            // Without this call a container lacking its block count could be validated.
            Stream->FlushHeader();
        } catch (const std::exception& E) {
            LogBackup(Format("cannot complete incoming file #%d (%s)", IncomingId, E.what()));
            complete = false;
        }
    }
    // Closes the file in either case, before the broker finishes it.
    Stream.reset();
    if (!complete) {
        FBroker->FinishIncoming(TKsBackupStorageBroker::kFinishRevert, 0, IncomingId);
        return false;
    }
    return FBroker->FinishIncoming(TKsBackupStorageBroker::kFinishValidate, StorageId, IncomingId);
}

// True means that the file could be opened, not that the container is whole: a bad version byte or
// a short header shows in IsDamaged, so the caller has to look there.
bool TKsServerStorageManager::OpenStoredFileStream(const TKsStoredFileInfo& FileInfo,
                                                   std::unique_ptr<TKsBlockFileStream>& Stream, int64_t StorageId)
{
    Stream.reset();
    std::unique_ptr<TKsFileStream> file;
    {
        TKsLockGuard guard(*this);
        if (!FBroker || !FBroker->OpenStoredFile(TKsFileStream::Mode::OpenRead, FileInfo, file, StorageId)) {
            return false;
        }
    }
    // The container's index is read outside the lock: the file is the caller's alone, and a
    // read that goes to the disk would hold up every other send of the session.
    Stream = std::make_unique<TKsBlockFileStream>(std::move(file), TKsBlockStreamMode::Read, FileInfo,
                                                  EmptyAlgorithmField());
    return true;
}

// Unlike OpenStoredFileStream, this holds the lock for the whole check, so other calls on this
// manager wait until the file has been read.
bool TKsServerStorageManager::VerifyStoredFile(int64_t StorageId, TKsBlockBuffer& Buffer, std::string* Failure)
{
    TKsLockGuard guard(*this);
    return FBroker != nullptr && FBroker->VerifyStoredFile(StorageId, Buffer, Failure);
}

// Without a broker the answer is false, which then says nothing about the disk.
// HighestStorageIdOnDisk answers 0 in the same case.
bool TKsServerStorageManager::StorageIdTaken(int64_t StorageId)
{
    TKsLockGuard guard(*this);
    return FBroker != nullptr && FBroker->StorageIdTaken(StorageId);
}

int64_t TKsServerStorageManager::HighestStorageIdOnDisk()
{
    TKsLockGuard guard(*this);
    return FBroker != nullptr ? FBroker->HighestStorageIdOnDisk() : 0;
}

// The common way to the metadata and content files. It takes no lock, so callers must hold it.
// Stream is emptied first and stays null on failure; on success it owns the file.
bool TKsServerStorageManager::OpenSystemStream(int FileType, TKsFileStream::Mode Mode,
                                               std::unique_ptr<TKsStream>& Stream)
{
    Stream.reset();
    if (!HasBackupOpen()) {
        return false;
    }
    std::unique_ptr<TKsFileStream> file;
    if (!FBroker->OpenSystemFile(FileType, Mode, file)) {
        return false;
    }
    Stream = std::make_unique<TKsInterfacedStream>(std::move(file));
    return true;
}

bool TKsServerStorageManager::OpenMetadataFileForRead(std::unique_ptr<TKsStream>& Stream)
{
    TKsLockGuard guard(*this);
    return OpenSystemStream(TKsBackupStorageBroker::kSystemFileMetadata, TKsFileStream::Mode::OpenRead, Stream);
}

bool TKsServerStorageManager::CreateMetadataFile(std::unique_ptr<TKsStream>& Stream)
{
    TKsLockGuard guard(*this);
    const bool created =
        OpenSystemStream(TKsBackupStorageBroker::kSystemFileMetadata, TKsFileStream::Mode::Create, Stream);
    // A borrowed pointer, since the caller owns the stream. The stream has to be closed through
    // CloseMetadataFile, which forgets the pointer; destroying it elsewhere would leave
    // GetMetadataWriteStream handing out a dead object.
    FMetadataWriteStream = created ? Stream.get() : nullptr;
    return created;
}

TKsStream* TKsServerStorageManager::GetMetadataWriteStream()
{
    TKsLockGuard guard(*this);
    return FMetadataWriteStream;
}

bool TKsServerStorageManager::OpenFatFileForRead(std::unique_ptr<TKsStream>& Stream)
{
    TKsLockGuard guard(*this);
    return OpenSystemStream(TKsBackupStorageBroker::kSystemFileContent, TKsFileStream::Mode::OpenRead, Stream);
}

bool TKsServerStorageManager::CreateFatFile(std::unique_ptr<TKsStream>& Stream)
{
    TKsLockGuard guard(*this);
    return OpenSystemStream(TKsBackupStorageBroker::kSystemFileContent, TKsFileStream::Mode::Create, Stream);
}

void TKsServerStorageManager::CloseMetadataFile(std::unique_ptr<TKsStream>& Stream)
{
    TKsLockGuard guard(*this);
    // Only the stream being written clears the pointer; closing a metadata stream opened for
    // reading must not make the manager forget a writer.
    if (Stream && Stream.get() == FMetadataWriteStream) {
        FMetadataWriteStream = nullptr;
    }
    Stream.reset();
}

void TKsServerStorageManager::CloseFatFile(std::unique_ptr<TKsStream>& Stream)
{
    TKsLockGuard guard(*this);
    Stream.reset();
}

// Builds in memory what Commit will write, so that a failed metadata export is known before the
// broker commits. False means just that failure. A failed content export is logged and leaves
// ContentOk false, and Commit then skips that file.
bool TKsServerStorageManager::PrepareCommitExport(TKsCommitExport& Export, bool ContentChanged,
                                                  TKsBackupCatalogExporter& Exporter)
{
    TKsLockGuard guard(*this);
    Export.MetadataOk = false;
    Export.ContentOk = false;
    // Commit writes no exports for these two kinds but deletes system files instead, so there is
    // nothing to prepare.
    if (FKind == tkReinitialise || FKind == tkDelete || !HasBackupOpen()) {
        return true;
    }
    Export.Metadata = std::make_unique<TKsMemoryStream>();
    Export.Content = std::make_unique<TKsMemoryStream>();
    if (!Exporter.ExportBackupMetadata(FBackupId, *Export.Metadata)) {
        LogBackup("error while writing backup metadata, ExportBackupMetadata() failed");
        return false;
    }
    Export.MetadataOk = true;
    // These are the options of the record given to OpenBackup; a change made to the record since
    // then is not seen here.
    const uint32_t options = FBackupRecord.StorageOptions;
    // Without the "keeps" bit there is no content export. With it, a backup whose content changed
    // exports, and a pending export is made up for by whichever kind gets here, a restore
    // included. An unchanged backup with nothing pending exports metadata only.
    const bool contentDue =
        (options & kStorageOptionKeepsContentExport) != 0 &&
        ((ContentChanged && FKind == tkBackup) || (options & kStorageOptionContentExportPending) != 0);
    if (contentDue) {
        Export.ContentOk = Exporter.ExportBackupContent(FBackupId, *Export.Content);
        if (!Export.ContentOk) {
            LogBackup("error while writing backup content, ExportBackupData() failed");
        }
    }
    return true;
}

// Checks that the folder belongs to this writer and this backup, then creates the broker and lists
// the folder with the lock manager. A restore skips the read-only and ownership checks, so it can
// read a folder written under another writer or id.
int TKsServerStorageManager::OpenBackup(const TKsBackupStruct& BackupRecord)
{
    TKsLockGuard guard(*this);
    if (!FStorageOpen) {
        return FStorageOptional ? kOpenBackupOpened : kOpenBackupStorageNotOpen;
    }
    if (FBroker) {
        return kOpenBackupAlreadyOpen;
    }
    FBackupRecord = BackupRecord;
    if (FKind != tkRestore) {
        if (BackupRecord.ReadOnly) {
            LogPlain(Format("error while opening storage \"%s\", the backup is marked read-only", FBackupDir));
            return kOpenBackupReadOnly;
        }
        std::string writerUID;
        std::string backupName;
        int64_t localBackupId = 0;
        if (ReadBackupInfos(FBackupDir, writerUID, localBackupId, backupName)) {
            if (!SameText(writerUID, FWriterUID)) {
                LogPlain(
                    Format("error while opening storage \"%s\", another external backup already exists", FBackupDir));
                return kOpenBackupOtherExternal;
            }
            if (localBackupId != FBackupId) {
                LogPlain(
                    Format("error while opening storage \"%s\", another internal backup already exists", FBackupDir));
                return kOpenBackupOtherInternal;
            }
        } else if (!BackupRecord.Cleared) {
            LogPlain(Format("error while opening storage \"%s\", unable to extract backup information", FBackupDir));
            return kOpenBackupNoBackupInfos;
        }
    }
    // Reported as opened although no broker is made. StoreValidatedFiles, Commit and CloseBackup
    // make the same test and answer true, so the whole sequence passes without touching the disk.
    if (IsDeleteOfNewBackup()) {
        return kOpenBackupOpened;
    }
    FBroker = std::make_unique<TKsBackupStorageBroker>(FLogger, FKind, OpenModeOf(FKind), FBackupId,
                                                       CharArrayToString(BackupRecord.Name), FWriterUID, FBackupDir);
    FBroker->SetCommitProbe(FCommitProbe);
    // Unlisted, the folder's transaction files would survive a crash: no transaction.
    TScopeFailure noBroker([this]() KS_REQUIRES(this) { FBroker.reset(); });
    TKsBackupLockManager::Instance().Acquire(FBackupDir, FBackupId);
    return kOpenBackupOpened;
}

// Needs the storage open but not the backup. The deletion reports trouble by raising, which
// becomes a log line and false here.
bool TKsServerStorageManager::DeleteBackupDirectory()
{
    TKsLockGuard guard(*this);
    if (!FStorageOpen) {
        return FStorageOptional;
    }
    try {
        TKsBackupStorageBroker::DeleteDirectoryTree(FBackupDir);
        return true;
    } catch (const std::exception& E) {
        LogBackup(Format("error while deleting backup directory \"%s\" (%s)", FBackupDir, E.what()));
        return false;
    }
}

bool TKsServerStorageManager::MarkContentForClearing()
{
    TKsLockGuard guard(*this);
    if (!HasBackupOpen()) {
        // With no backup open there is nothing to clear, which is fine for a delete and a failure
        // for any other kind.
        return FKind == tkDelete;
    }
    return FBroker->MarkContentForClearing();
}

bool TKsServerStorageManager::CloseBackup()
{
    TKsLockGuard guard(*this);
    if (IsDeleteOfNewBackup()) {
        return true;
    }
    if (!FBroker) {
        return FStorageOptional;
    }
    // The broker ends while the folder is still listed. Releasing first would open a gap in which
    // a crash leaves transaction files in a folder that the start-up clean-up does not know about.
    FBroker.reset();
    FMetadataWriteStream = nullptr;
    TKsBackupLockManager::Instance().Release(FBackupId);
    return true;
}

bool TKsServerStorageManager::StoreValidatedFiles()
{
    TKsLockGuard guard(*this);
    if (IsDeleteOfNewBackup()) {
        return true;
    }
    if (!HasBackupOpen()) {
        return FStorageOptional;
    }
    return FBroker->StoreValidated();
}

// Writes all the bytes of Text, wherever its position stands. Write errors are raised by the
// stream and become false here, as Commit still has the other file to deal with.
bool TKsServerStorageManager::WriteSystemFile(int FileType, TKsMemoryStream& Text)
{
    std::unique_ptr<TKsStream> stream;
    if (!OpenSystemStream(FileType, TKsFileStream::Mode::Create, stream)) {
        return false;
    }
    try {
        stream->WriteBuffer(Text.Bytes().data(), static_cast<int64_t>(Text.Bytes().size()));
        return true;
    } catch (const std::exception& E) {
        LogBackup(Format("cannot write system file (%s)", E.what()));
        return false;
    }
}

// Commits the broker's transaction, then brings the system files into line with it. The exports
// come from PrepareCommitExport; one that is absent or not marked Ok is passed over and does not
// count as a failure.
bool TKsServerStorageManager::Commit(const TKsCommitExport& Export)
{
    TKsLockGuard guard(*this);
    if (IsDeleteOfNewBackup()) {
        return true;
    }
    if (!HasBackupOpen()) {
        return FStorageOptional;
    }
    bool result = FBroker->Commit();
    if (!result) {
        return false;
    }
    // The broker has committed by now. A failure below makes the answer false but undoes nothing,
    // and a failed metadata file does not keep the content file from being tried.
    if (FKind == tkBackup || FKind == tkRestore) {
        if (Export.Metadata && Export.MetadataOk &&
            !WriteSystemFile(TKsBackupStorageBroker::kSystemFileMetadata, *Export.Metadata)) {
            KsTrace(kLogDetail, "debug: TKsBackupStorageManager.Commit/WriteBackupMetadataFile returned false");
            result = false;
        }
        if (Export.Content && Export.ContentOk &&
            !WriteSystemFile(TKsBackupStorageBroker::kSystemFileContent, *Export.Content)) {
            KsTrace(kLogDetail, "debug: TKsBackupStorageManager.Commit/WriteBackupContentFile returned false");
            result = false;
        }
    } else {
        // A reinitialised backup loses its content file and keeps its metadata; a deleted one
        // loses both. The answers of these deletions do not affect the result.
        FBroker->DeleteSystemFile(TKsBackupStorageBroker::kSystemFileContent);
        if (FKind == tkDelete) {
            FBroker->DeleteSystemFile(TKsBackupStorageBroker::kSystemFileMetadata);
        }
    }
    return result;
}

// One lock spans both steps, so no other thread can change the session between export and commit.
// When the metadata export fails, the broker has not committed and Rollback is still possible.
bool TKsServerStorageManager::CommitWithExport(TKsBackupCatalogExporter& Exporter, bool ContentChanged)
{
    TKsLockGuard guard(*this);
    TKsCommitExport exports;
    if (!PrepareCommitExport(exports, ContentChanged, Exporter)) {
        return false;
    }
    return Commit(exports);
}

bool TKsServerStorageManager::Rollback()
{
    TKsLockGuard guard(*this);
    if (!HasBackupOpen()) {
        return FStorageOptional;
    }
    return FBroker->Rollback();
}

// The fields are set only after every check has passed, so a refused call leaves the session as it
// was. The backup folder may be missing if creation is allowed or the storage is optional; it is
// not created here.
int TKsServerStorageManager::OpenStorage(uint8_t Kind, bool CreateAllowed, bool StorageOptional, uint8_t Options,
                                         const std::string& WriterUID, const std::string& AccessString,
                                         const std::string& BackupName, int64_t BackupId)
{
    (void)BackupName;
    TKsLockGuard guard(*this);
    if (FStorageOpen) {
        // LogBackup prints FBackupId, so the requested id is put there for one line. With backup
        // 12 open and 15 requested, the log names #15 and the field goes back to 12; the lock
        // keeps other threads from seeing the 15.
        const int64_t openId = FBackupId;
        FBackupId = BackupId;
        LogBackup("error while opening storage, the storage is already opened");
        FBackupId = openId;
        return kOpenStorageAlreadyOpen;
    }
    std::string path;
    if (!ResolveAccountPath(AccessString, path)) {
        LogPlain(Format("error while opening storage, the access string \"%s\" is not recognized", AccessString));
        return kOpenStorageNotRecognized;
    }
    if (!IsExistingDirectory(path)) {
        LogPlain(Format("error while opening storage, the directory \"%s\" does not exists", path));
        return kOpenStorageNoAccountFolder;
    }
    // No separator is added, so the account path has to end in one: "/data/acc/" with writer "W1"
    // and backup 7 gives "/data/acc/BW1_7".
    const std::string backupDir = path + Format("B%s_%d", WriterUID, BackupId);
    if (!IsExistingDirectory(backupDir) && !StorageOptional && !CreateAllowed) {
        LogPlain(Format("error while opening storage, the backup directory \"%s\" does not exists", backupDir));
        return kOpenStorageNoBackupDirectory;
    }
    FKind = Kind;
    FOptions = Options;
    FBackupId = BackupId;
    FCreateAllowed = CreateAllowed;
    FWriterUID = WriterUID;
    FStorageOptional = StorageOptional;
    FBackupDir = backupDir;
    FStorageOpen = true;
    return kOpenStorageOpened;
}

// Only checks that the access string leads to an existing account folder; nothing is recorded. No
// session field is read, so no lock is taken here, and LogPlain takes its own.
bool TKsServerStorageManager::RegisterStoragePoint(const std::string& AccessString, const std::string& BackupName,
                                                   const std::string& Text1, const std::string& Text2, bool Flag)
{
    (void)BackupName;
    (void)Text1;
    (void)Text2;
    (void)Flag;
    std::string path;
    if (!ResolveAccountPath(AccessString, path)) {
        LogPlain(Format("error while publishing a backup, the access string \"%s\" is not recognized", AccessString));
        return false;
    }
    if (!IsExistingDirectory(path)) {
        LogPlain(Format("error while publishing a backup, the storage directory \"%s\" does not exists", path));
        return false;
    }
    return true;
}

bool TKsServerStorageManager::RegisterBackupInStoragePoint(const std::string& AccessString,
                                                           const std::string& BackupName, const std::string& Text1,
                                                           const std::string& Text2, int64_t BackupId)
{
    (void)AccessString;
    (void)BackupName;
    (void)Text1;
    (void)Text2;
    (void)BackupId;
    return true;
}

void TKsServerStorageManager::SetLogger(TKsStorageLogger Logger)
{
    TKsLockGuard guard(*this);
    FLogger = std::move(Logger);
}

std::string TKsServerStorageManager::BackupDirectory()
{
    TKsLockGuard guard(*this);
    return FBackupDir;
}

// Works before or after OpenBackup: the probe is kept for the next broker, and a broker already
// open gets it at once.
void TKsServerStorageManager::SetCommitProbe(TKsCommitProbe Probe)
{
    TKsLockGuard guard(*this);
    FCommitProbe = std::move(Probe);
    if (FBroker) {
        FBroker->SetCommitProbe(FCommitProbe);
    }
}
