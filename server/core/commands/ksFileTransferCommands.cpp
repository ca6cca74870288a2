// The file transfer commands of the backup server: PutFile stores one version of one client
// file in the open backup transaction, block by block, into an incoming block container that
// becomes a transaction file; GetFile sends a stored version back, block by block.
//
// Both run under the session's transaction gate held shared, so a commit never closes the
// storage under a transfer. A block's bytes are never copied between the socket and the
// container: an upload receives each block straight into one of two buffers kept for the
// command, and hashes it on one thread and appends it from there on another while the next
// block comes in, the last one while the version's catalog rows are written; a download
// reads each block into one buffer and sends it from there. The buffers are borrowed from the
// server's block buffer pool, so that a transfer does not start on fresh memory. The detail
// lines of a file or a block are formatted only when the server log takes them: their text
// costs more than a small file's work.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <zlib.h>

#include "ksAdminCommands.h"
#include "ksBackupRights.h"
#include "ksBackupServer.h"
#include "ksBackupStack.h"
#include "ksBlockBufferPool.h"
#include "ksBlockFileStream.h"
#include "ksBlockStack.h"
#include "ksBrowseRecords.h"
#include "ksDbCatalogBrowser.h"
#include "ksDbFileVersions.h"
#include "ksDbSavepoint.h"
#include "ksExceptions.h"
#include "ksLogger.h"
#include "ksMd5.h"
#include "ksMutex.h"
#include "ksRelativePaths.h"
#include "ksScopeExit.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTrace.h"
#include "ksTransactionSessionData.h"

namespace {

bool IsNetworkError(const std::exception& E)
{
    return dynamic_cast<const EKsNetworkError*>(&E) != nullptr;
}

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

// The server-wide pool of block buffers, bounded by the BlockBufferPoolMiB setting as it
// stands when a transfer starts.
TKsBlockBufferPool& BlockBuffers()
{
    static TKsBlockBufferPool pool(0);
    const int32_t mib = std::clamp(ServerCoreSettings().BlockBufferPoolMiB, 0, kMaxBlockBufferPoolMiB);
    pool.SetMaxBytes(static_cast<size_t>(mib) << 20);
    return pool;
}

// One upload per connection: the connection's commands run one after another on its own
// thread, so the flag lives with that thread.
thread_local bool tUploadRunning = false;

class TKsUploadMark {
public:
    TKsUploadMark() { tUploadRunning = true; }
    ~TKsUploadMark() { tUploadRunning = false; }
    TKsUploadMark(const TKsUploadMark&) = delete;
    TKsUploadMark& operator=(const TKsUploadMark&) = delete;
};

// What one upload's block loop needs and gathers.
struct TKsUploadState {
    TKsBackupServer& Server;
    TKsClientTracker& Context;
    TKsTransactionSessionData& Session;
    TKsUserQuotas* Quotas; // null for a session without a user in memory
    int64_t BackupId;
    const std::string& Path;   // the file's relative path, as the client named it
    int32_t BlocksMaxSize;     // the plain block size the PutFile reply allowed
    int64_t StoredBlockBound;  // the largest stored block accepted (StoredBlockBoundOf)
    int64_t ReceivedBytes = 0; // sum of the announced sizes that got the go-ahead
};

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

// The alert names no cause, whatever it was (a full disk, an I/O error, a permission, a file
// size limit): the server log gets it, with the file, beside the alert.
[[noreturn]] void RaiseBlockNotSaved(TKsUploadState& State, int32_t Index, const TKsBlockFileStream& Stream)
{
    State.Server.LogSession(kLogCritical, State.Session.LoginName(),
                            Format("Cannot write data block #%d of file \"%s\": %s", Index, State.Path,
                                   Stream.LastError()),
                            State.Session.SessionId());
    State.Server.PostAlert(
        Format("Cannot write data block #%d for stream -- check free disk space on the account containing the backup.",
               Index));
    EKsProtocolError::RaiseCode(555, "Error when saving data block.");
}

// The two block buffers of one upload and the workers checking and appending from them.
// Declared where the container is still open after it: going out of scope waits for the jobs
// in hand.
struct TKsUploadBlocks {
    explicit TKsUploadBlocks(TKsBlockBufferPool& Pool) : Buffers{TKsPooledBlockBuffer(Pool), TKsPooledBlockBuffer(Pool)}
    {
    }
    // The buffers outlive the workers, which may still be reading one of them.
    TKsPooledBlockBuffer Buffers[2];
    TKsBlockWorker Checker;
    TKsBlockWorker Appender;
};

// Waits for the block in hand; 555 when it, or any block before it, could not be appended.
void FinishBlocks(TKsUploadState& State, TKsUploadBlocks& Blocks, const TKsBlockFileStream& Stream)
{
    if (!Blocks.Appender.Wait()) {
        RaiseBlockNotSaved(State, Blocks.Appender.FailedIndex(), Stream);
    }
}

// Waits for the jobs of the block handed over before: 552 when its hash, or any before it,
// was wrong, then 555 when it could not be appended.
void FinishBlockBefore(TKsUploadState& State, TKsUploadBlocks& Blocks, const TKsBlockFileStream& Stream)
{
    EKsProtocolError::RaiseIfNot(Blocks.Checker.Wait(), 552, "Invalid block hash.");
    FinishBlocks(State, Blocks, Stream);
}

// Receives blocks until the one marked last, each into one of two buffers. While the next
// block arrives, the one before is hashed and checked on one worker and appended to the
// container on another: the connection's thread only receives, so the upload goes at the pace
// of the hash alone. A block whose hash is wrong fails the command with 552, and one that
// cannot be appended with 555, once the block after it has arrived (it was being worked on
// meanwhile) and, unless that one was the last, the header that follows it: the refusal takes
// the place of that header's go-ahead. A wrong block may so reach the incoming container,
// which the failure drops. The
// last block's hash is known before this returns; the last block of a file of several blocks
// is left in the appender's hand, so that its append overlaps what the caller does before it
// needs the file whole (the run's version): the caller must call FinishBlocks before the
// version's rows and the completion of the container, so that no failure is left unseen at the
// acknowledgement. A file of one block is hashed as it arrives and appended
// here: starting the threads for it would cost more than the work.
void ReceiveFileBlocks(TKsUploadState& State, TKsUploadBlocks& Blocks, TKsBlockFileStream& Stream)
{
    TKsConnection& connection = State.Context.Connection();
    TKsPooledBlockBuffer* const buffers = Blocks.Buffers;
    TKsMd5Hasher hasher;
    int current = 0;
    bool lastBlock = false;
    for (int32_t i = 0; !lastBlock; ++i) {
        if (State.Server.ServerLogger().Wants(kLogDetail)) {
            State.Server.LogSession(kLogDetail, State.Session.LoginName(), Format("Data block #%d received.", i + 1),
                                    State.Session.SessionId());
        }
        std::string hash;
        int32_t originalSize = 0;
        int32_t size = 0;
        // A size beyond what the reply allowed is refused before anything is made for it.
        EKsProtocolError::RaiseIfNot(TKsBlockStack::ReadBlockHeader(connection, hash, originalSize, size, lastBlock) &&
                                         size >= 0 && size <= State.StoredBlockBound,
                                     577, "Error while reading block header on the connection");
        if (State.Quotas != nullptr) {
            EKsProtocolError::RaiseIfNot(State.Quotas->Check(State.BackupId, 0, size) != kKsQuotaHardExceeded, 572,
                                         "Cannot put block, quotas exceeded.");
        }
        TKsBlockStack::WriteGoAhead(connection);
        State.ReceivedBytes += size;

        const bool alone = lastBlock && i == 0;
        uint8_t* const data = buffers[current]->Reserve(static_cast<size_t>(size));
        size_t received = static_cast<size_t>(size);
        hasher.Restart();
        if (!TKsBlockStack::ReceiveBlockData(connection, data, received, alone && !hash.empty() ? &hasher : nullptr)) {
            State.Server.LogSession(kLogDetail, State.Session.LoginName(),
                                    Format("Error while receiving data block at block #%d", i),
                                    State.Session.SessionId());
            EKsProtocolError::RaiseCode(573, "Error while reading block on the connection");
        }
        State.Session.NoteDataMoved(size);
        if (alone) {
            EKsProtocolError::RaiseIfNot(hash.empty() || hasher.FinishHex() == hash, 552, "Invalid block hash.");
            if (!Stream.WriteBlockData(data, size, hash)) {
                RaiseBlockNotSaved(State, i, Stream);
            }
            return;
        }
        try {
            FinishBlockBefore(State, Blocks, Stream);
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
        Blocks.Appender.Start([&Stream, data, size, hash] { return Stream.WriteBlockData(data, size, hash); }, i);
        current = 1 - current;
    }
    // The last block's hash before the version's catalog work, as for a file of one block.
    EKsProtocolError::RaiseIfNot(Blocks.Checker.Wait(), 552, "Invalid block hash.");
}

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

void TKsBackupServer::HandlePutFile(TKsClientTracker& Context, int64_t)
{
    try {
        EKsProtocolError::RaiseIfNot(!tUploadRunning, 557, "Another upload started in the same context.");
        TKsUploadMark mark;
        const auto session = TransactionSession(Context);
        TKsConnection& connection = Context.Connection();
        // Before the request, which is decoded with the transaction's platforms: a commit or
        // rollback on another connection of the session resets them under the gate.
        TKsReadLock gate(session->TransactionGate());
        TKsPutFileInfos infos;
        int64_t rootId = -1;
        bool tryResume = false;
        TKsBackupStack::ReadPutFileRequest(connection, session->ClientPlatform(), session->OriginalPlatform(), infos,
                                           rootId, tryResume);
        KsCheckBackupTransaction(*session);
        if (!IsStorableRelativePath(infos.Item.RelativePath)) {
            KsAdminReply::RaiseInvalidValue();
        }
        TKsServerDbDriver& db = session->Driver();
        const int64_t backupId = session->BackupId();
        const TKsRootOfBackupStruct root = session->CurrentRoot();
        if (infos.Item.RelativePath.size() > kKsCatalogPathBytes) {
            RefuseLongPath(*this, *session, infos.Item.RelativePath, rootId == -1 ? root.ID : rootId);
        }
        if (rootId == -1) {
            rootId = root.ID;
        } else if (rootId != root.ID) {
            // Rows of a root of another backup would never be committed with this one.
            EKsProtocolError::RaiseIfNot(db.RootOfBackupExists(rootId, backupId), 551, "Invalid root id.");
        }
        if (!infos.Algo.UseCustomCompressAlgo) {
            infos.Algo.CustomCompressAlgoName.clear();
        }
        if (!infos.Algo.UseCustomEncryptAlgo) {
            infos.Algo.CustomEncryptAlgoName.clear();
        }
        RefuseLongVersionText(*this, *session, infos.Item.RelativePath, rootId, LongVersionText(infos));
        TKsStoredFileInfo fileInfo{};
        BuildStoredFileInfo(root, infos, fileInfo);
        const TKsAlgorithmField algorithms =
            MakeAlgorithmField(infos.Algo.CustomCompressAlgoName, infos.Algo.CustomEncryptAlgoName);
        const std::string& path = infos.Item.RelativePath;

        EKsProtocolError::RaiseIfNot(session->BeginUpload(path, rootId), 558,
                                     "Concurrent upload of a same file denied.");
        TScopeExit endUpload([&] { session->EndUpload(path, rootId); });

        TKsServerStorageManager& storage = session->Storage();
        int64_t incomingId = -1;
        std::unique_ptr<TKsBlockFileStream> stream;
        if (!storage.OpenIncomingStream(fileInfo, algorithms, incomingId, stream)) {
            if (session->CountFailedFile(path, rootId)) {
                session->Report().AddIncomingStreamError(path, rootId, session->ToClientTime());
            }
            EKsProtocolError::RaiseCode(553, "Cannot open storage incoming stream.");
        }
        // Every way out but the one that put the file in place (or dropped it on purpose)
        // leaves the container held here: it goes with the command. Why the command failed
        // is noted by the one handler below for the trace.
        std::string failure;
        TScopeExit cancelIncoming([&] {
            if (!stream) {
                return;
            }
            try {
                if (TKsTraceSink* trace = TraceSinkFor(kLogDetail)) {
                    trace->Write("LTracker.SessionData.BackupStorageManager.CancelIncomingStream() on exception " +
                                 failure);
                }
                if (!storage.CancelIncomingStream(stream, incomingId)) {
                    if (session->CountFailedFile(path, rootId)) {
                        session->Report().AddStreamCanceledWithError(path, rootId, session->ToClientTime());
                    }
                }
            } catch (const std::exception&) {
                // Only memory could fail here; the upload's own failure is on its way. What
                // stays of the incoming file goes at the next start-up's clean-up.
            }
        });
        try {
            TKsUserQuotas* quotas = session->User() ? &session->User()->Quotas() : nullptr;
            const int32_t blocksMaxSize = ServerSettings().SystemSettings.MaxBlocksSize;
            TKsUploadState state{*this,   Context,        *session,      quotas, backupId, path,
                                 blocksMaxSize, StoredBlockBoundOf(blocksMaxSize)};
            if (ServerLogger().Wants(kLogDetail)) {
                LogSession(kLogDetail, session->LoginName(), Format("Putting file \"%s\"...", FileNameOf(path)),
                           session->SessionId());
            }
            int32_t quota = kKsQuotaWithin;
            if (quotas != nullptr) {
                quota = quotas->Check(backupId, 1, 0);
            }
            TKsPutFileReply reply;
            reply.PutType = quota == kKsQuotaHardExceeded   ? TKsPutType::HardQuota
                            : quota == kKsQuotaSoftExceeded ? TKsPutType::SoftQuota
                                                            : TKsPutType::SendFile;
            reply.BlocksMaxSize = state.BlocksMaxSize;
            TKsBackupStack::WritePutFileResponse(connection, reply);
            if (reply.PutType == TKsPutType::HardQuota) {
                session->Report().MarkHardQuotaExceeded();
                // Nothing will come for this file: its incoming container goes now.
                if (!storage.CancelIncomingStream(stream, incomingId)) {
                    stream.reset();
                }
                return;
            }
            // Until the client is told the file is stored, a failure gives back what the
            // quota counted for it and reports the file as not read.
            bool stored = false;
            TScopeExit unstored([&] {
                if (stored) {
                    return;
                }
                if (quotas != nullptr) {
                    quotas->Release(backupId, 1, state.ReceivedBytes);
                }
                try {
                    if (session->CountFailedFile(path, rootId)) {
                        session->Report().AddStreamReadError(path, rootId, session->ToClientTime());
                    }
                } catch (const std::exception&) {
                    // Only memory could fail here; the upload's own failure is on its way.
                }
            });
            TKsBlockStack::ReadFileHeader(connection);
            TKsUploadBlocks blocks(BlockBuffers());
            ReceiveFileBlocks(state, blocks, *stream);
            infos.Item.StoredSize = state.ReceivedBytes;
            const int64_t storageId = session->NextStorageId();
            const TKsBackupStruct& backup = session->BackupRecord();
            const bool lookup = !(backup.Cleared && backup.BackupSucceeded) || !session->NoteStoredPath(path, rootId);
            // Before the savepoint: the run's version is made under the session's version
            // lock, which is not to be waited for under the driver's lock, and it stays
            // whatever becomes of this file.
            const int64_t versionId = session->GetVersionId();
            // Every block written before the savepoint: the wait for the last one needs no
            // row, and under the savepoint it would hold the driver's lock, which the
            // session's other uploads wait for. The file is completed and put in place, and
            // the client told, only once every block was written.
            FinishBlocks(state, blocks, *stream);
            TKsFileVersionResult result;
            TKsDbFileVersions files(db, PathMatchOfPlatform(session->FilesPlatform()));
            // The version's rows stay only once its file is in place: a failure in between
            // undoes them, so that the commit neither names a file that was never stored nor
            // drops the version that the new one replaced.
            TKsDbSavepoint savepoint(db);
            if (backup.Multiple) {
                files.AddFileVersion(lookup, infos, result, fileInfo.Reserved, session->HasPartialVersions(),
                                     storageId, versionId, rootId);
                // Stored again because its stored copy was damaged: it takes the damaged
                // version's place, not an older version's.
                if (session->IsDamagedPath(path, rootId)) {
                    files.MarkRepairedVersions(result.FileID, versionId);
                }
            } else {
                files.ReplaceFileVersion(lookup, infos, result, fileInfo.Reserved, storageId, versionId, rootId);
            }
            if (!storage.ValidateIncomingStream(stream, storageId, incomingId)) {
                // The storage dropped the incoming file and logged why.
                savepoint.Rollback();
                stream.reset();
                if (session->CountFailedFile(path, rootId)) {
                    session->Report().AddIncomingStreamNotValidated(path, rootId, session->ToClientTime());
                }
                EKsProtocolError::RaiseCode(554, "Cannot convert incoming file.");
            }
            savepoint.Release();
            stream.reset();
            // A file mended is listed as such, once, and not among the files that changed.
            if (session->TakeDamagedPath(path, rootId)) {
                session->Report().AddStoredAgainFile(path, rootId, session->ToClientTime());
            } else {
                session->Report().AddUpdatedFileContent(path, rootId, session->ToClientTime());
            }
            session->AddRootCounter(rcUploadedContent);
            TKsStackBase::SendOK(connection);
            stored = true;
            if (reply.PutType == TKsPutType::SoftQuota) {
                session->Report().MarkSoftQuotaExceeded();
            }
        } catch (const std::exception& E) {
            failure = E.what();
            throw;
        }
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleGetFile(TKsClientTracker& Context, int64_t)
{
    try {
        TKsConnection& connection = Context.Connection();
        int64_t versionId = -1;
        int64_t startOffset = 0;
        TKsBackupStack::ReadGetFileRequest(connection, versionId, startOffset);
        const auto session = TransactionSession(Context);
        TKsReadLock gate(session->TransactionGate());
        if (ServerLogger().Wants(kLogDetail)) {
            LogSession(kLogDetail, session->LoginName(), Format("Gettting file #%d...", versionId),
                       session->SessionId());
        }
        TKsServerDbDriver& db = session->Driver();
        const int64_t backupId = session->BackupId();
        EKsProtocolError::RaiseIfNot(db.VersionBelongsToBackup(versionId, backupId), 562, "Invalid version ID.");
        TKsVersionStorageInfo storageInfo;
        TKsDbFileVersions(db).GetVersionStorageInfo(storageInfo, versionId);
        TKsFileVersionItem item;
        TKsDbCatalogBrowser(db).GetVersionItem(item, versionId);
        const TKsRootOfBackupStruct root = session->CurrentRoot();
        TKsStoredFileInfo fileInfo{};
        BuildStoredFileInfoFromVersion(root, item, fileInfo);
        session->Files().NoteSent(root.ID, item.RelativePath, versionId);

        std::unique_ptr<TKsBlockFileStream> container;
        if (!session->Storage().OpenStoredFileStream(fileInfo, container, item.StorageID)) {
            session->Files().NoteDamagedVersion(versionId);
            if (session->CountFailedFile(item.RelativePath, root.ID)) {
                session->Report().AddStorageFileUnavailable(item.RelativePath, root.ID, session->ToClientTime());
            }
            PostAlert(Format("Backup file does not exists : ID=#%d (BackupID:#%d, user name:%s). The backup archive "
                             "may be damaged on the server.",
                             versionId, backupId, session->LoginName()));
            EKsProtocolError::RaiseCode(563, "File not stored on the server.");
        }

        TKsGetFileResponse response;
        response.Algo.UseCustomCompressAlgo = !storageInfo.CmprAlgo.empty();
        response.Algo.UseCustomEncryptAlgo = !storageInfo.EncrAlgo.empty();
        response.Algo.CustomCompressAlgoName = storageInfo.CmprAlgo;
        response.Algo.CustomEncryptAlgoName = storageInfo.EncrAlgo;
        // The client may refuse a block it cannot use (one it cannot decode): nothing failed
        // on this side, and the client reports that file's failure itself.
        bool refusedByClient = false;
        try {
            response.BlocksCount = container->BlockCount();
            TKsBlockStack::WriteGetFileResponse(connection, response);
            TKsPooledBlockBuffer block(BlockBuffers());
            std::string hash;
            bool lastBlock = false;
            for (int32_t n = 0; !lastBlock; ++n) {
                int32_t size = 0;
                if (!container->ReadBlockData(*block, size, hash, lastBlock)) {
                    LogSession(kLogCritical, session->LoginName(),
                               Format("Cannot read data block #%d of version #%d: %s", n, versionId,
                                      container->LastError()),
                               session->SessionId());
                    session->Files().NoteDamagedVersion(versionId);
                    PostAlert(
                        Format("Cannot read data block #%d for stream -- check file system and data avaibility.", n));
                    EKsProtocolError::RaiseCode(556, "Error when reading data block.");
                }
                if (hash.empty()) {
                    // Stored without a hash by a client that checked none: it goes with the
                    // hash of the bytes read, as a client that checks blocks refuses a block
                    // without one.
                    TKsMd5Hasher hasher;
                    hasher.Add(block->Data(), static_cast<size_t>(size));
                    hash = hasher.FinishHex();
                }
                // Going on after a header that did not leave would read the client's next
                // answer out of step.
                if (!TKsBlockStack::WriteBlockHeader(connection, size, lastBlock, hash, size)) {
                    throw EKsLocalException(Format("Cannot send the header of block #%d.", n));
                }
                try {
                    TKsBlockStack::ReadGoAhead(connection);
                } catch (const EKsProtocolError&) {
                    refusedByClient = true;
                    throw;
                }
                if (ServerLogger().Wants(kLogDetail)) {
                    LogSession(kLogDetail, session->LoginName(),
                               Format("New block sent, %d/%d.", n + 1, response.BlocksCount), session->SessionId());
                }
                if (size > 0 && !TKsBlockStack::SendBlockData(connection, block->Data(), static_cast<size_t>(size))) {
                    throw EKsNetworkError(Format("Cannot send block #%d.", n));
                }
                session->NoteDataMoved(size);
                session->Files().NoteBlockSent(versionId);
            }
            // A file sent whole is not yet a file restored: the client may still fail to decode
            // or write it, and says so on another connection, maybe later. It counts as
            // restored on the client's word (client event 16) alone.
        } catch (...) {
            if (!refusedByClient) {
                session->FailUnfinishedSend(item.RelativePath, root.ID);
            }
            throw;
        }
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}
