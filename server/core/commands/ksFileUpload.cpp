// The steps of one upload (see ksFileUpload.h) and the workers that hash and append its blocks
// beside the connection's thread.

#include "ksFileUpload.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <zlib.h>

#include "ksAdminCommands.h"
#include "ksBackupRights.h"
#include "ksBackupServer.h"
#include "ksBlockBufferPool.h"
#include "ksBlockStack.h"
#include "ksDbFileVersions.h"
#include "ksDbSavepoint.h"
#include "ksExceptions.h"
#include "ksLogger.h"
#include "ksMd5.h"
#include "ksMutex.h"
#include "ksRelativePaths.h"
#include "ksReportEvents.h"
#include "ksScopeExit.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTrace.h"
#include "ksTransactionSessionData.h"

namespace {

// The largest stored block accepted under a plain block size of BlocksMaxSize. A client cuts
// files into plain blocks of at most BlocksMaxSize bytes, but compression makes an
// incompressible block a little longer and a cipher may pad it: the bound leaves room for
// zlib's worst case and for a cipher's padding, so such a file is stored rather than refused
// at every attempt.
int64_t StoredBlockBoundOf(int32_t BlocksMaxSize)
{
    return static_cast<int64_t>(compressBound(static_cast<uLong>(std::max(BlocksMaxSize, 0)))) + 64;
}

// The file name part of a relative path.
std::string FileNameOf(const std::string& Path)
{
    const size_t last = Path.find_last_of("\\/");
    return last == std::string::npos ? Path : Path.substr(last + 1);
}

thread_local bool tUploadRunning = false;

// Works on the blocks of one upload on a thread of its own, one block at a time, so that the
// work overlaps receiving the next block: one worker checks each block's hash, another appends
// it to the incoming container. The caller hands a job over with Start, and must neither touch
// what the job uses (the container, the block's bytes) nor start another until Wait has
// returned. The thread starts with the first job; the destructor waits for the job in hand and
// ends it.
class TKsBlockWorker {
public:
    TKsBlockWorker() = default;
    ~TKsBlockWorker()
    {
        if (FThread.joinable()) {
            {
                TKsMutexLock lock(FLock);
                FStopping = true;
            }
            FChanged.notify_all();
            FThread.join();
        }
    }
    TKsBlockWorker(const TKsBlockWorker&) = delete;
    TKsBlockWorker& operator=(const TKsBlockWorker&) = delete;

    // Job runs on the worker's thread and tells whether it succeeded; it must not raise. Once
    // a job failed, the later ones are not run. Contract: no job in hand (Wait returned since
    // the last Start).
    void Start(std::function<bool()> Job, int32_t Index)
    {
        {
            TKsMutexLock lock(FLock);
            FJob = std::move(Job);
            FIndex = Index;
            FPending = true;
        }
        if (!FThread.joinable()) {
            FThread = std::thread([this] { Run(); });
        } else {
            FChanged.notify_all();
        }
    }

    // Waits for the job in hand, if any. False when a job failed; FailedIndex tells which
    // block's.
    bool Wait()
    {
        TKsMutexLock lock(FLock);
        lock.Wait(FChanged, [this]() KS_REQUIRES(FLock) { return !FPending; });
        return FFailedIndex < 0;
    }

    int32_t FailedIndex() const { return FFailedIndex; }
    // Whether the thread was started (a job was handed over before).
    bool Running() const { return FThread.joinable(); }

private:
    void Run()
    {
        TKsMutexLock lock(FLock);
        for (;;) {
            lock.Wait(FChanged, [this]() KS_REQUIRES(FLock) { return FPending || FStopping; });
            if (!FPending) {
                return;
            }
            lock.Unlock();
            // The job's fields are not written while it is pending.
            const bool done = FFailedIndex < 0 && FJob();
            lock.Lock();
            if (!done && FFailedIndex < 0) {
                FFailedIndex = FIndex;
            }
            FPending = false;
            FChanged.notify_all();
        }
    }

    // Guards FPending and FStopping, and the handing over of the job in hand: its fields
    // below are written with it held, then read by the thread without it while FPending (a
    // hand-over the analysis cannot follow, so they are not declared guarded).
    TKsMutex FLock;
    std::condition_variable FChanged;
    std::thread FThread;
    // The job in hand; read by the thread while FPending.
    std::function<bool()> FJob;
    int32_t FIndex = 0;
    bool FPending KS_GUARDED_BY(FLock) = false;
    bool FStopping KS_GUARDED_BY(FLock) = false;
    int32_t FFailedIndex = -1; // written by the thread while FPending, read after Wait
};

// A path the catalog cannot hold is refused before the catalog sees it: one log line and a
// reply that say the limit and the length, and the file counted as failed in the run.
[[noreturn]] void RefuseLongPath(TKsBackupServer& Server, TKsTransactionSessionData& Session, const std::string& Path,
                                 int64_t RootId)
{
    const std::string why = Format("its path holds %d bytes, the catalog holds paths of at most %d bytes",
                                   static_cast<int64_t>(Path.size()), static_cast<int64_t>(kKsCatalogPathBytes));
    Server.LogSession(kLogWarning, Session.LoginName(), Format("File \"%s\" refused: %s.", Path, why),
                      Session.SessionId());
    if (Session.Report().AddIncomingStreamError(Path, RootId, Session.ToClientTime())) {
        Session.AddRootCounter(rcErrorsFile);
    }
    EKsProtocolError::RaiseCode(576, Format("Invalid value for object received: %s.", why));
}

// The first text of an upload that its version's row cannot hold whole: its hash, then its
// modules' names (those it asks for). Empty Key when all fit.
TKsLongText LongVersionText(const TKsPutFileInfos& Infos)
{
    const struct {
        const char* Key;
        const std::string& Text;
        size_t Room;
    } texts[] = {
        {"FileHash", Infos.Item.FileHash, kKsCatalogHashBytes},
        {"CustomCompressAlgoName", Infos.Algo.CustomCompressAlgoName, kKsCatalogModuleNameBytes},
        {"CustomEncryptAlgoName", Infos.Algo.CustomEncryptAlgoName, kKsCatalogModuleNameBytes},
    };
    for (const auto& text : texts) {
        if (text.Text.size() > text.Room) {
            return TKsLongText{text.Key, text.Text.size(), text.Room};
        }
    }
    return {};
}

// Refuses an upload with such a text before any of its blocks comes (the engine would refuse
// the row only once the whole file had arrived), as a long path is: one log line, the file
// counted as failed in the run, and 576 naming the field and both lengths.
void RefuseLongVersionText(TKsBackupServer& Server, TKsTransactionSessionData& Session, const std::string& Path,
                           int64_t RootId, const TKsLongText& Text)
{
    if (Text.Key.empty()) {
        return;
    }
    Server.LogSession(kLogWarning, Session.LoginName(),
                      Format("File \"%s\" refused: its %s holds %d bytes, the catalog holds at most %d.", Path,
                             Text.Key, static_cast<int64_t>(Text.Length), static_cast<int64_t>(Text.Room)),
                      Session.SessionId());
    if (Session.Report().AddIncomingStreamError(Path, RootId, Session.ToClientTime())) {
        Session.AddRootCounter(rcErrorsFile);
    }
    KsAdminReply::RefuseLongText(Text);
}

} // namespace

TKsBlockBufferPool& KsTransferBlockBuffers()
{
    static TKsBlockBufferPool pool(0);
    const int32_t mib = std::clamp(ServerCoreSettings().BlockBufferPoolMiB, 0, kMaxBlockBufferPoolMiB);
    pool.SetMaxBytes(static_cast<size_t>(mib) << 20);
    return pool;
}

TKsUploadMark::TKsUploadMark()
{
    EKsProtocolError::RaiseIfNot(!tUploadRunning, 557, "Another upload started in the same context.");
    tUploadRunning = true;
}

TKsUploadMark::~TKsUploadMark()
{
    tUploadRunning = false;
}

// The two block buffers of one upload and the workers checking and appending from them.
// Declared where the container is still open after it: going out of scope waits for the jobs
// in hand.
struct TKsFileUpload::TBlocks {
    explicit TBlocks(TKsBlockBufferPool& Pool) : Buffers{TKsPooledBlockBuffer(Pool), TKsPooledBlockBuffer(Pool)} {}
    // The buffers outlive the workers, which may still be reading one of them.
    TKsPooledBlockBuffer Buffers[2];
    TKsBlockWorker Checker;
    TKsBlockWorker Appender;
};

TKsFileUpload::TKsFileUpload(TKsBackupServer& Server, TKsClientTracker& Context, TKsTransactionSessionData& Session)
    : FServer(Server), FContext(Context), FSession(Session)
{
}

TKsFileUpload::~TKsFileUpload()
{
    // Every way out but the one that put the file in place (or dropped it on purpose) leaves
    // the container held here: it goes with the command.
    if (FStream) {
        try {
            if (TKsTraceSink* trace = TraceSinkFor(kLogDetail)) {
                trace->Write("LTracker.SessionData.BackupStorageManager.CancelIncomingStream() on exception " +
                             FFailure);
            }
            if (!FSession.Storage().CancelIncomingStream(FStream, FIncomingId)) {
                if (FSession.CountFailedUpload(FInfos.Item.RelativePath, FRootId,
                                               KsReportCode::StreamCanceledWithError)) {
                    FSession.Report().AddStreamCanceledWithError(FInfos.Item.RelativePath, FRootId,
                                                                 FSession.ToClientTime());
                }
            }
        } catch (const std::exception&) {
            // Only memory could fail here; the upload's own failure is on its way. What stays
            // of the incoming file goes at the next start-up's clean-up.
        }
    }
    FStream.reset();
    if (FRegistered) {
        FSession.EndUpload(FInfos.Item.RelativePath, FRootId);
    }
}

void TKsFileUpload::ReadRequest()
{
    TKsBackupStack::ReadPutFileRequest(FContext.Connection(), FSession.ClientPlatform(), FSession.OriginalPlatform(),
                                       FInfos, FRootId, FTryResume);
}

void TKsFileUpload::CheckRequest()
{
    KsCheckBackupTransaction(FSession);
    if (!IsStorableRelativePath(FInfos.Item.RelativePath)) {
        KsAdminReply::RaiseInvalidValue();
    }
    FBackupId = FSession.BackupId();
    FRoot = FSession.CurrentRoot();
    if (FInfos.Item.RelativePath.size() > kKsCatalogPathBytes) {
        RefuseLongPath(FServer, FSession, FInfos.Item.RelativePath, FRootId == -1 ? FRoot.ID : FRootId);
    }
    if (FRootId == -1) {
        FRootId = FRoot.ID;
    } else if (FRootId != FRoot.ID) {
        // Rows of a root of another backup would never be committed with this one.
        EKsProtocolError::RaiseIfNot(FSession.Driver().RootOfBackupExists(FRootId, FBackupId), 551, "Invalid root id.");
    }
}

void TKsFileUpload::DescribeFile()
{
    if (!FInfos.Algo.UseCustomCompressAlgo) {
        FInfos.Algo.CustomCompressAlgoName.clear();
    }
    if (!FInfos.Algo.UseCustomEncryptAlgo) {
        FInfos.Algo.CustomEncryptAlgoName.clear();
    }
    RefuseLongVersionText(FServer, FSession, FInfos.Item.RelativePath, FRootId, LongVersionText(FInfos));
    BuildStoredFileInfo(FRoot, FInfos, FFileInfo);
    FAlgorithms = MakeAlgorithmField(FInfos.Algo.CustomCompressAlgoName, FInfos.Algo.CustomEncryptAlgoName);
}

void TKsFileUpload::Register()
{
    EKsProtocolError::RaiseIfNot(FSession.BeginUpload(FInfos.Item.RelativePath, FRootId), 558,
                                 "Concurrent upload of a same file denied.");
    FRegistered = true;
}

void TKsFileUpload::OpenIncoming()
{
    if (FSession.StorageFull()) {
        // An upload of the run found no room: this file would find none either, and nothing of
        // it is read.
        FailForFullStorage();
        RaiseStorageFull();
    }
    if (!FSession.Storage().OpenIncomingStream(FFileInfo, FAlgorithms, FIncomingId, FStream)) {
        if (FSession.CountFailedUpload(FInfos.Item.RelativePath, FRootId, KsReportCode::IncomingStreamError)) {
            FSession.Report().AddIncomingStreamError(FInfos.Item.RelativePath, FRootId, FSession.ToClientTime());
        }
        EKsProtocolError::RaiseCode(553, "Cannot open storage incoming stream.");
    }
}

void TKsFileUpload::Store()
{
    try {
        if (!Answer()) {
            return;
        }
        TScopeExit unstored([this] {
            if (!FStored) {
                GiveBack();
            }
        });
        TKsBlockStack::ReadFileHeader(FContext.Connection());
        TBlocks blocks(KsTransferBlockBuffers());
        ReceiveFileBlocks(blocks);
        RecordVersion(blocks);
        Acknowledge();
    } catch (const std::exception& E) {
        FFailure = E.what();
        throw;
    }
}

bool TKsFileUpload::Answer()
{
    const std::string& path = FInfos.Item.RelativePath;
    FQuotas = FSession.User() ? &FSession.User()->Quotas() : nullptr;
    const int32_t blocksMaxSize = ServerSettings().SystemSettings.MaxBlocksSize;
    FStoredBlockBound = StoredBlockBoundOf(blocksMaxSize);
    if (FServer.ServerLogger().Wants(kLogDetail)) {
        FServer.LogSession(kLogDetail, FSession.LoginName(), Format("Putting file \"%s\"...", FileNameOf(path)),
                           FSession.SessionId());
    }
    int32_t quota = kKsQuotaWithin;
    if (FQuotas != nullptr) {
        quota = FQuotas->Check(FBackupId, 1, 0);
    }
    FReply.PutType = quota == kKsQuotaHardExceeded   ? TKsPutType::HardQuota
                     : quota == kKsQuotaSoftExceeded ? TKsPutType::SoftQuota
                                                     : TKsPutType::SendFile;
    FReply.BlocksMaxSize = blocksMaxSize;
    TKsBackupStack::WritePutFileResponse(FContext.Connection(), FReply);
    if (FReply.PutType == TKsPutType::HardQuota) {
        FSession.Report().MarkHardQuotaExceeded();
        // Nothing will come for this file: its incoming container goes now.
        if (!FSession.Storage().CancelIncomingStream(FStream, FIncomingId)) {
            FStream.reset();
        }
        return false;
    }
    return true;
}

void TKsFileUpload::GiveBack() noexcept
{
    if (FQuotas != nullptr) {
        FQuotas->Release(FBackupId, 1, FReceivedBytes);
    }
    try {
        if (FNoSpaceLeft) {
            FailForFullStorage();
        } else if (FSession.CountFailedUpload(FInfos.Item.RelativePath, FRootId, KsReportCode::StreamReadError)) {
            FSession.Report().AddStreamReadError(FInfos.Item.RelativePath, FRootId, FSession.ToClientTime());
        }
    } catch (const std::exception&) {
        // Only memory could fail here; the upload's own failure is on its way.
    }
}

// The alert names no cause, whatever it was (a full disk, an I/O error, a permission, a file
// size limit): the server log gets it, with the file, beside the alert.
void TKsFileUpload::RaiseBlockNotSaved(int32_t Index)
{
    if (FStream->NoSpaceLeft()) {
        FNoSpaceLeft = true;
        // Said once for the run, by its first upload that found no room; the later ones of the
        // run are refused as full without a word more.
        if (FSession.NoteStorageFull()) {
            const std::string& account = FSession.StorageAccountName();
            FServer.LogSession(kLogCritical, FSession.LoginName(),
                               Format("The storage of account \"%s\" is full: backup #%d stores no more files in this "
                                      "run (%s)",
                                      account, FBackupId, FStream->LastError()),
                               FSession.SessionId());
            FServer.PostAlert(Format("The storage of account \"%s\" is full: backup #%d stores no more files.", account,
                                     FBackupId));
            FSession.Report().AddStorageFull(account, FSession.ToClientTime());
        }
        RaiseStorageFull();
    }
    FServer.LogSession(
        kLogCritical, FSession.LoginName(),
        Format("Cannot write data block #%d of file \"%s\": %s", Index, FInfos.Item.RelativePath, FStream->LastError()),
        FSession.SessionId());
    FServer.PostAlert(
        Format("Cannot write data block #%d for stream -- check free disk space on the account containing the backup.",
               Index));
    EKsProtocolError::RaiseCode(555, "Error when saving data block.");
}

void TKsFileUpload::FailForFullStorage()
{
    if (FSession.CountFailedUpload(FInfos.Item.RelativePath, FRootId, KsReportCode::StreamStoreError)) {
        FSession.Report().AddStreamStoreError(FInfos.Item.RelativePath, FRootId, FSession.ToClientTime());
    }
}

void TKsFileUpload::RaiseStorageFull()
{
    EKsProtocolError::RaiseCode(kKsStorageFull,
                                Format("The storage of account \"%s\" is full.", FSession.StorageAccountName()));
}

void TKsFileUpload::FinishBlocks(TBlocks& Blocks)
{
    if (!Blocks.Appender.Wait()) {
        RaiseBlockNotSaved(Blocks.Appender.FailedIndex());
    }
}

void TKsFileUpload::FinishBlockBefore(TBlocks& Blocks)
{
    EKsProtocolError::RaiseIfNot(Blocks.Checker.Wait(), 552, "Invalid block hash.");
    FinishBlocks(Blocks);
}

void TKsFileUpload::ReceiveFileBlocks(TBlocks& Blocks)
{
    TKsConnection& connection = FContext.Connection();
    TKsBlockFileStream& stream = *FStream;
    TKsPooledBlockBuffer* const buffers = Blocks.Buffers;
    TKsMd5Hasher hasher;
    int current = 0;
    bool lastBlock = false;
    for (int32_t i = 0; !lastBlock; ++i) {
        if (FServer.ServerLogger().Wants(kLogDetail)) {
            FServer.LogSession(kLogDetail, FSession.LoginName(), Format("Data block #%d received.", i + 1),
                               FSession.SessionId());
        }
        std::string hash;
        int32_t originalSize = 0;
        int32_t size = 0;
        // A size beyond what the reply allowed is refused before anything is made for it.
        EKsProtocolError::RaiseIfNot(TKsBlockStack::ReadBlockHeader(connection, hash, originalSize, size, lastBlock) &&
                                         size >= 0 && size <= FStoredBlockBound,
                                     577, "Error while reading block header on the connection");
        if (FQuotas != nullptr) {
            EKsProtocolError::RaiseIfNot(FQuotas->Check(FBackupId, 0, size) != kKsQuotaHardExceeded, 572,
                                         "Cannot put block, quotas exceeded.");
        }
        TKsBlockStack::WriteGoAhead(connection);
        FReceivedBytes += size;

        const bool alone = lastBlock && i == 0;
        uint8_t* const data = buffers[current]->Reserve(static_cast<size_t>(size));
        size_t received = static_cast<size_t>(size);
        hasher.Restart();
        if (!TKsBlockStack::ReceiveBlockData(connection, data, received, alone && !hash.empty() ? &hasher : nullptr)) {
            FServer.LogSession(kLogDetail, FSession.LoginName(),
                               Format("Error while receiving data block at block #%d", i), FSession.SessionId());
            EKsProtocolError::RaiseCode(573, "Error while reading block on the connection");
        }
        FSession.NoteDataMoved(size);
        if (alone) {
            EKsProtocolError::RaiseIfNot(hash.empty() || hasher.FinishHex() == hash, 552, "Invalid block hash.");
            if (!stream.WriteBlockData(data, size, hash)) {
                RaiseBlockNotSaved(i);
            }
            return;
        }
        try {
            FinishBlockBefore(Blocks);
        } catch (const EKsProtocolError&) {
            // The client sends the next block's header before it reads anything: the refusal
            // is the answer to that header, read first, or every later request of the
            // session would get the answer meant for the one before.
            if (!lastBlock) {
                std::string nextHash;
                int32_t nextOriginalSize = 0;
                int32_t nextSize = 0;
                bool nextLast = false;
                (void)TKsBlockStack::ReadBlockHeader(connection, nextHash, nextOriginalSize, nextSize, nextLast);
            }
            throw;
        }
        if (!hash.empty()) {
            Blocks.Checker.Start(
                [data, size, hash] {
                    try {
                        TKsMd5Hasher blockHasher;
                        blockHasher.Add(data, static_cast<size_t>(size));
                        return blockHasher.FinishHex() == hash;
                    } catch (...) {
                        return false;
                    }
                },
                i);
        }
        Blocks.Appender.Start([&stream, data, size, hash] { return stream.WriteBlockData(data, size, hash); }, i);
        current = 1 - current;
    }
    // The last block's hash before the version's catalog work, as for a file of one block.
    EKsProtocolError::RaiseIfNot(Blocks.Checker.Wait(), 552, "Invalid block hash.");
}

void TKsFileUpload::RecordVersion(TBlocks& Blocks)
{
    const std::string& path = FInfos.Item.RelativePath;
    FInfos.Item.StoredSize = FReceivedBytes;
    const int64_t storageId = FSession.NextStorageId();
    const TKsBackupStruct& backup = FSession.BackupRecord();
    const bool lookup = !(backup.Cleared && backup.BackupSucceeded) || !FSession.Files().NoteStoredPath(FRootId, path);
    // Before the savepoint: the run's version is made under the session's version lock, which
    // is not to be waited for under the driver's lock, and it stays whatever becomes of this
    // file.
    const int64_t versionId = FSession.GetVersionId();
    // Every block written before the savepoint: the wait for the last one needs no row, and
    // under the savepoint it would hold the driver's lock, which the session's other uploads
    // wait for. The file is completed and put in place, and the client told, only once every
    // block was written.
    FinishBlocks(Blocks);
    TKsServerDbDriver& db = FSession.Driver();
    TKsFileVersionResult result;
    TKsDbFileVersions files(db, PathMatchOfPlatform(FSession.FilesPlatform()));
    // The version's rows stay only once its file is in place: a failure in between undoes
    // them, so that the commit neither names a file that was never stored nor drops the
    // version that the new one replaced.
    TKsDbSavepoint savepoint(db);
    if (backup.Multiple) {
        files.AddFileVersion(lookup, FInfos, result, FFileInfo.Reserved, FSession.HasPartialVersions(), storageId,
                             versionId, FRootId);
        // Stored again because its stored copy was damaged: it takes the damaged version's
        // place, not an older version's.
        if (FSession.Files().IsDamagedPath(FRootId, path)) {
            files.MarkRepairedVersions(result.FileID, versionId);
        }
    } else {
        files.ReplaceFileVersion(lookup, FInfos, result, FFileInfo.Reserved, storageId, versionId, FRootId);
    }
    if (!FSession.Storage().ValidateIncomingStream(FStream, storageId, FIncomingId)) {
        // The storage dropped the incoming file and logged why.
        savepoint.Rollback();
        FStream.reset();
        if (FSession.CountFailedUpload(path, FRootId, KsReportCode::IncomingStreamNotValidated)) {
            FSession.Report().AddIncomingStreamNotValidated(path, FRootId, FSession.ToClientTime());
        }
        EKsProtocolError::RaiseCode(554, "Cannot convert incoming file.");
    }
    savepoint.Release();
    FStream.reset();
}

void TKsFileUpload::Acknowledge()
{
    const std::string& path = FInfos.Item.RelativePath;
    // An earlier attempt of the run that failed on the server is no failure of the file: it is
    // stored.
    FSession.StoredAfterFailedUpload(path, FRootId);
    // A file mended is listed as such, once, and not among the files that changed.
    if (FSession.Files().TakeDamagedPath(FRootId, path)) {
        FSession.Report().AddStoredAgainFile(path, FRootId, FSession.ToClientTime());
    } else {
        FSession.Report().AddUpdatedFileContent(path, FRootId, FSession.ToClientTime());
    }
    FSession.AddRootCounter(rcUploadedContent);
    TKsStackBase::SendOK(FContext.Connection());
    FStored = true;
    if (FReply.PutType == TKsPutType::SoftQuota) {
        FSession.Report().MarkSoftQuotaExceeded();
    }
}
