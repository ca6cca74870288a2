// The sender: the files the remote thread queued go to the server, as properties or as
// blocks.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "ksAlgoRegistry.h"
#include "ksBackupSettings.h"
#include "ksBlockPipeline.h"
#include "ksClientEvents.h"
#include "ksCoreEngine.h"
#include "ksDebugTrace.h"
#include "ksEngineThreads.h"
#include "ksExceptions.h"
#include "ksFileHelpers.h"
#include "ksFileTimes.h"
#include "ksKernelNotices.h"
#include "ksLimitWait.h"
#include "ksRoots.h"
#include "ksScopeExit.h"
#include "ksSendRetry.h"
#include "ksSharedBackupItemsList.h"
#include "ksStackBase.h"
#include "ksStreams.h"
#include "ksText.h"

namespace {

// Read access, others may read but not write (this platform checks the sharing, it cannot
// enforce it).
constexpr uint8_t kReadShareDenyWrite = 0x20;
// The block size when neither the server nor the execute record gives one.
constexpr int32_t kDefaultBlockSize = 0xA00000;
const char* const kHardQuotaText =
    "Vos quotas sont d\xE9pass\xE9s. Contactez votre administrateur pour \xE9tendre votre espace disque.";
const char* const kSoftQuotaText = "Vos quotas sont d\xE9pass\xE9s. Vous devez r\xE9gulariser votre situation pour "
                                   "continuer \xE0 sauvegarder des donn\xE9"
                                   "es.";

// The file being sent as a stream for the host's stream handler; reads only.
class TBackupFileStream : public TKsStream {
public:
    explicit TBackupFileStream(int Handle) : FHandle(Handle) {}

    int64_t Read(void* Buffer, int64_t Count) override
    {
        const ssize_t done = ::read(FHandle, Buffer, static_cast<size_t>(Count));
        return done < 0 ? 0 : done;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TKsSeekOrigin Origin) override
    {
        static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
        const off_t at = ::lseek(FHandle, Offset, kWhence[static_cast<int>(Origin)]);
        if (at < 0) {
            throw EStreamError("Stream seek error");
        }
        return at;
    }

private:
    const int FHandle;
};

// Closes a file handle when the scope ends.
class THandleCloser {
public:
    explicit THandleCloser(int Handle) : FHandle(Handle) {}
    ~THandleCloser() { ::close(FHandle); }
    THandleCloser(const THandleCloser&) = delete;
    THandleCloser& operator=(const THandleCloser&) = delete;

private:
    const int FHandle;
};

// True when the open file's size, modification or change time differs from Before (or it
// cannot be examined): something wrote to it since.
bool ChangedSince(int Handle, const struct stat& Before)
{
    struct stat now {};
    if (::fstat(Handle, &now) != 0) {
        return true;
    }
    return now.st_size != Before.st_size || now.st_mtim.tv_sec != Before.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != Before.st_mtim.tv_nsec || now.st_ctim.tv_sec != Before.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != Before.st_ctim.tv_nsec;
}

// Why block Index of the file Item, open as Handle and as it was Before the attempt, cannot go
// as Block holds it: it was not read or not stored, the file ended before it, or (when it is
// the Last) the file was written while it was read; "" when it can go.
std::string BlockReadFailure(const TKsBlockJob& Block, int32_t Index, bool Last, const TKsFileVersionItem& Item,
                             int Handle, const struct stat& Before)
{
    if (!Block.Failure.empty()) {
        return Format("block %d could not be read and stored: %s", Index, Block.Failure);
    }
    if (!Block.Read && Block.ReadError != 0) {
        return Format("block %d could not be read: %s", Index, SystemErrorText(Block.ReadError));
    }
    if (!Block.Read) {
        // The file ended sooner than the size announced: the server would wait for bytes that
        // never come.
        TraceThread("TKsBackupThread", Format("File shorter than announced: \"%s\"", Item.RelativePath));
        return Format("the file ended before its block %d (%d bytes announced)", Index, Item.Size);
    }
    // Every block before this one was read already: after the last, the whole file was.
    if (Last && ChangedSince(Handle, Before)) {
        // Written while it was read (Linux cannot deny writers): the blocks may hold parts of
        // two contents. The last block is held back, so the server never stores the mix; the
        // next attempt reads the file again.
        TraceThread("TKsBackupThread", Format("File changed while it was read: \"%s\"", Item.RelativePath));
        return "the file changed while it was read";
    }
    return "";
}

// What the server answered, as the system writes its answers: "text (code)". An error raised
// here with a code already carries it.
std::string AnswerOf(const EKsProtocolError& Error)
{
    const std::string text = Error.what();
    if (Error.Code() == 0) {
        return text;
    }
    const std::string code = Format(" (%d)", static_cast<int>(Error.Code()));
    if (text.size() >= code.size() && text.compare(text.size() - code.size(), code.size(), code) == 0) {
        return text;
    }
    return text + code;
}

// Why a file the server would not take was not sent, by the put type of its answer.
std::string RefusalOf(TKsPutType PutType)
{
    const int value = static_cast<int>(PutType);
    switch (PutType) {
    case TKsPutType::HardQuota:
        return Format("the server refused it: the hard quota is exceeded (put type %d)", value);
    case TKsPutType::RetryLater:
        return Format("the server asked to send it later (put type %d)", value);
    default:
        return Format("the server refused it (put type %d)", value);
    }
}

// The state of a file the server refused by its reply's put type (or whose module failed:
// RefusedNoWire), by that put type; none for an attempt that met no refusal.
std::optional<TKsPutFileState> RefusalStateOf(std::optional<TKsPutType> PutType)
{
    static constexpr std::pair<TKsPutType, TKsPutFileState> kRefusals[] = {
        {TKsPutType::RefusedNoWire, TKsPutFileState::RefusedNoWire},
        {TKsPutType::Refused, TKsPutFileState::Refused},
        {TKsPutType::RetryLater, TKsPutFileState::RetryLater},
        {TKsPutType::HardQuota, TKsPutFileState::HardQuota},
    };
    for (const auto& [putType, state] : kRefusals) {
        if (PutType == putType) {
            return state;
        }
    }
    return std::nullopt;
}

// The module of the first validator of Validators that accepts Item, or null.
template <typename TAlgo, typename TValidators>
const TAlgo* PickModule(const TValidators& Validators, const TKsFileVersionItem& Item, const std::string& RootPath)
{
    const TKsValidator* found = nullptr;
    if (!Validators.Find(Item, RootPath, true, &found) || found == nullptr) {
        return nullptr;
    }
    return dynamic_cast<const TAlgo*>(found->Algo);
}

} // namespace

// What one attempt at one file carries between its steps.
struct TKsBackupThread::TAttempt {
    int Handle = -1;
    int32_t Number = 1;
    std::optional<TKsPutType> PutType; // none: the attempt got no reply
    bool DataSent = false;
    TKsPutFileReply Reply;
    const TKsCompressAlgo* Compress = nullptr;
    const TKsEncryptAlgo* Encrypt = nullptr;
    std::string PassPhrase;
    int32_t BlockSize = 0;
    int32_t BlockCount = 0;
    // The open file as it was just before PutFile.
    struct stat Before {};
    // Why the attempt failed, for the host; empty when it did not (or was stopped).
    std::string Cause;
    // The server refused the attempt's connection for one of its connection limits.
    bool LimitRefused = false;
    // The server found the storage full (kKsStorageFull).
    bool StorageFull = false;
};

void TKsBackupThread::Work()
{
    TraceThread("TKsBackupThread", "Starting thread");
    assert(Root() != nullptr);
    TKsRootOfBackup& root = *Root();
    // The root's sending ends with the last of its crew, however this thread ends.
    struct TLeave {
        TKsBackupThread& Thread;
        ~TLeave() { Thread.FCrew->Leave([this] { Thread.OnPutterEnd.Fire(Thread, Thread.Root(), Thread.Mode()); }); }
    } leave{*this};
    const TKsExecuteParams& params = Settings().ExecuteParams;
    if (params.UseThreadPriority[2] != 0) {
        SetPriorityLevel(params.ThreadPriorities[2]);
    }
    FCrew->Begin([this, &root] { OnPutterStart.Fire(*this, &root, Mode()); });
    TScopeExit stopping([this] {
        Disconnect();
        TraceThread("TKsBackupThread", "Stopping thread");
    });
    std::optional<TKsBackupSource> source;
    // Whether the file in hand has its outcome in the root's lists yet.
    bool settled = true;
    // The file in hand when an error ends the thread counts as failed: it exists locally and
    // must not look done. One already done or failed is not counted again.
    TScopeFailure failInHand([&] {
        if (source && !settled) {
            root.FailedItems.Add(source->Item.RelativePath);
            root.UntoldFailures.Add(root.ReportPath(source->Item.RelativePath));
            root.AddToCounter(rcFailures, 1);
        }
    });
    // A file that the server's end of the run's transaction leaves unsent is failed: the host
    // counts and names every file of the root that was not stored, the run says once, at its
    // end, why, and the root's end tells the server each file, which amends the ended run's
    // record with them (nothing more is asked in the transaction).
    const auto failUnsent = [&](const TKsBackupSource& Unsent) {
        root.FailedItems.Add(Unsent.Item.RelativePath);
        root.UntoldFailures.Add(root.ReportPath(Unsent.Item.RelativePath));
        Count(rcFailures);
        OnFileFailed.Fire(*this, Unsent.Item, &root, Mode(), PutResultCode(TKsPutFileState::Failed, 0));
    };
    TScopeExit failLeft([&] {
        if (!Settings().TransactionEnded()) {
            return;
        }
        std::optional<TKsBackupSource> left;
        while (root.SendQueue.TakeFirst(0, left) == TKsTakeResult::trTaken && left) {
            failUnsent(*left);
            left.reset();
        }
        // The root is not whole, whether this sender had a file left or not.
        SetReturnValue(1);
    });
    while (!StopRequested()) {
        const TKsTakeResult taken = root.SendQueue.TakeFirst(root.QueueWait, source);
        if (taken == TKsTakeResult::trClosed) {
            break;
        }
        if (taken == TKsTakeResult::trNothingYet) {
            // A remote thread that ended without closing the queue, or none at all: what is
            // queued is all there is.
            if (FRemoteThread == nullptr || FRemoteThread->StopRequested()) {
                if (root.SendQueue.TakeFirst(0, source) != TKsTakeResult::trTaken) {
                    break;
                }
            } else {
                if (root.QueueWait <= 0) {
                    std::this_thread::yield();
                }
                continue;
            }
        }
        if (Settings().TransactionEnded()) {
            failUnsent(*source);
            source.reset();
            continue;
        }
        settled = false;
        OnFileStart.Fire(*this, source->Item, &root, Mode());
        bool dataSent = false;
        TKsPutFileState state = TKsPutFileState::Sent;
        uint8_t flags = 0;
        PutFile(*source, dataSent, state, flags);
        const int32_t result = PutResultCode(state, flags);
        const std::string& path = source->Item.RelativePath;
        if (state == TKsPutFileState::Sent) {
            root.DoneItems.Add(path);
            settled = true;
            if (dataSent) {
                Count(rcSent);
            }
            OnFileDone.Fire(*this, source->Item, &root, Mode(), result);
        } else {
            root.FailedItems.Add(path);
            // An unreadable file was told as it failed; any other failure came from the
            // exchange with the server, whose connection cannot be counted on to tell it.
            if (state != TKsPutFileState::NotReadable || !FFailureTold) {
                root.UntoldFailures.Add(root.ReportPath(source->Item.RelativePath));
            }
            settled = true;
            Count(rcFailures);
            OnFileFailed.Fire(*this, source->Item, &root, Mode(), result);
            // Once the storage is full, the files that follow fail without a word to the server
            // until the root's end tells them: nothing is asked meanwhile.
            if (!StopRequested() && (state == TKsPutFileState::HardQuota ||
                                     (!Settings().StorageFull() && !CheckTransaction()))) {
                if (!Settings().TransactionEnded()) {
                    SetReturnValue(1);
                    break;
                }
                // The files the walk still queues are failed unsent as they come, to its end.
            }
        }
        source.reset();
    }
}

bool TKsBackupThread::CheckTransaction()
{
    try {
        Connect();
        TKsConnection& io = Socket().IOHandler();
        TKsBackupStack::WriteCheckTransactionContextRequest(io, SessionID(), 0);
        TKsStackBase::ExpectOk(io);
        return true;
    } catch (const EKsProtocolError& Error) {
        TraceFailure("TKsBackupThread.CheckTransaction");
        Settings().NoteTransactionEnded(Error);
        Disconnect();
        // A server without room for one more connection never read the check: the transaction
        // is taken as held.
        return TKsLimitWait::IsLimitRefusal(Error);
    } catch (...) {
        TraceFailure("TKsBackupThread.CheckTransaction");
        Disconnect();
        return false;
    }
}

void TKsBackupThread::PutFile(TKsBackupSource& Source, bool& DataSent, TKsPutFileState& State, uint8_t& Flags)
{
    const auto started = std::chrono::steady_clock::now();
    FCurrentItem = Source.Item;
    DataSent = false;
    Flags = 0;
    const std::string path = Source.GetFullPath();
    if (Source.State != 1 && Settings().StorageFull()) {
        // The storage has no room for content: the file fails unsent, told to the server with
        // the root's failures and to the host once for the run.
        State = TKsPutFileState::Refused;
        TraceThread("TKsBackupThread", Format("\"%s\" not sent: the storage is full", path));
        return;
    }
    const int handle = OpenForBackup(path, kReadShareDenyWrite, Settings().Params.FollowJunctions);
    if (handle < 0) {
        const int error = errno;
        State = TKsPutFileState::NotReadable;
        TellNotReadable(Source, path, error);
        return;
    }
    const THandleCloser closer(handle);
    const std::string cause = SendAttempts(Source, handle, DataSent, State, Flags);
    if (State != TKsPutFileState::Sent && !StopRequested() && !Settings().TransactionEnded() &&
        !Settings().StorageFull()) {
        // The host hears why, and the trace says the file's end as it does each attempt: the
        // server's answer or the system's.
        const std::string told =
            Format("\"%s\" not backed up: %s", path, cause.empty() ? "the attempts failed" : cause);
        TraceThread("TKsBackupThread", told);
        OnFileError.Fire(*this, Root(), told, Mode());
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    TraceLine(Format("Exec: %d", static_cast<int>(elapsed)));
}

void TKsBackupThread::TellNotReadable(const TKsBackupSource& Source, const std::string& Path, int Error)
{
    // Sent whatever the run's event option says: the server counts it among the operation's
    // errors. Not sent is not a reason to stop: the file is counted failed all the same.
    FFailureTold = SendClientEvent(ceFileError, Root()->ReportPath(Source.Item.RelativePath));
    TraceThread("TKsBackupThread", Format("\"%s\" could not be opened: %s", Path, SystemErrorText(Error)));
    OnFileError.Fire(*this, Root(), Format("Impossible d'ouvrir le fichier \"%s\". %s", Path, SystemErrorText(Error)),
                     Mode());
}

std::string TKsBackupThread::SendAttempts(TKsBackupSource& Source, int Handle, bool& DataSent, TKsPutFileState& State,
                                          uint8_t& Flags)
{
    // A stop before the first attempt leaves the file unsent: a failure, never a success.
    State = TKsPutFileState::Failed;
    std::string cause; // the last failed attempt's
    TKsSendRetry retry(Settings().NewLimitWait());
    for (uint32_t pause = 0; !StopRequested();) {
        // A stop ends the pause at once.
        if (pause > 0 && WaitForStop(pause, false)) {
            break;
        }
        TellFileStream(Source, Handle);
        TAttempt tried;
        tried.Handle = Handle;
        tried.Number = retry.Number();
        const bool ok = TryPutFile(Source, tried);
        DataSent = tried.DataSent;
        cause = tried.Cause;
        if (ok) {
            State = TKsPutFileState::Sent;
            if (tried.PutType == TKsPutType::SoftQuota) {
                Flags |= kKsPutFilePastSoftQuota;
                if (FCrew->ClaimQuotaNotice(TKsPutType::SoftQuota)) {
                    QuotaNotice(TKsPutType::SoftQuota);
                }
            }
            break;
        }
        // The exchange of a failed attempt may be anywhere: the next one starts on a fresh
        // connection, so it never reads an answer meant for this one.
        Disconnect();
        const std::optional<TKsPutFileState> refusal = RefusalStateOf(tried.PutType);
        const TKsSendRetry::TStep next = retry.AfterFailure({.LimitRefused = tried.LimitRefused,
                                                             .TransactionEnded = Settings().TransactionEnded(),
                                                             .Refused = refusal.has_value() || tried.StorageFull,
                                                             .Cause = cause});
        if (next.Kind == TKsSendFailure::LimitRefused) {
            Settings().TellLimitWait(retry.LimitWait(), *next.PauseMs, "TKsBackupThread");
        }
        if (!next.PauseMs) {
            State = next.Kind != TKsSendFailure::Refused ? TKsPutFileState::Failed
                    : refusal                            ? *refusal
                                                         : TKsPutFileState::Refused;
            if (State == TKsPutFileState::HardQuota && FCrew->ClaimQuotaNotice(TKsPutType::HardQuota)) {
                QuotaNotice(TKsPutType::HardQuota);
            }
            break;
        }
        pause = *next.PauseMs;
    }
    return cause;
}

void TKsBackupThread::TellFileStream(TKsBackupSource& Source, int Handle)
{
    if (!OnFileStream) {
        return;
    }
    TBackupFileStream stream(Handle);
    const int64_t position = stream.Position();
    OnFileStream.Fire(*this, Source.Item, Root(), Mode(), stream);
    stream.SetPosition(position);
    Source.MarkTransformed();
}

bool TKsBackupThread::TryPutFile(TKsBackupSource& Source, TAttempt& Attempt)
{
    TKsRootOfBackup& root = *Root();
    const TKsBackupSettings& settings = Settings();
    try {
        Connect();
        TKsConnection& io = Socket().IOHandler();
        if (Source.State == 1) {
            OnPropertiesUpdate.Fire(*this, Source.Item, &root, Attempt.Number, Mode());
            TKsBackupStack::WriteFileMetadataRequest(io, SessionID(), kKsKernelPlatform,
                                                     settings.Params.OriginalPlatform, Source.Item);
            TKsStackBase::ExpectOk(io);
            return true;
        }
        // The file may have changed since it was listed: what goes is what the open handle
        // holds now, and the blocks cover exactly that size.
        struct stat& status = Attempt.Before;
        if (!StatPastLastWrite(Attempt.Handle, status)) {
            Attempt.Cause = "the open file cannot be examined: " + SystemErrorText(errno);
            return false;
        }
        if (Source.HashKnown && !SameStamp(Source.HashStamp, ContentStampOf(status))) {
            // A hash not read from the file as it is now (a write within the same second
            // included) would be stored for other bytes.
            Source.ForgetHash();
        }
        // The version's properties are those the content is read with.
        Source.Item.Size = status.st_size;
        Source.Item.Modification = FileTimeToDateTime(status.st_mtime);
        Source.Item.Rights = status.st_mode & 07777;
        Source.Item.UID = status.st_uid;
        Source.Item.GID = status.st_gid;
        FCurrentItem = Source.Item;

        TKsPutFileInfos infos;
        infos.Item = Source.Item;
        const std::string& rootPath = root.LocalPath();
        Attempt.Compress = PickModule<TKsCompressAlgo>(root.CompressValidators, Source.Item, rootPath);
        Attempt.Encrypt = PickModule<TKsEncryptAlgo>(root.EncryptValidators, Source.Item, rootPath);
        if (Attempt.Compress != nullptr) {
            infos.Algo.UseCustomCompressAlgo = true;
            infos.Algo.CustomCompressAlgoName = Attempt.Compress->Name();
            Source.MarkTransformed();
        }
        if (Attempt.Encrypt != nullptr) {
            infos.Algo.UseCustomEncryptAlgo = true;
            infos.Algo.CustomEncryptAlgoName = Attempt.Encrypt->Name();
            Attempt.PassPhrase = settings.GetEncryptionPassPhrase();
            Source.MarkTransformed();
        }
        TKsBackupStack::WritePutFileRequest(io, SessionID(), kKsKernelPlatform, settings.Params.OriginalPlatform, infos,
                                            -1, !settings.BackupInfos.BackupSucceeded);
        TKsBackupStack::ReadPutFileResponse(io, Attempt.Reply);
        Attempt.PutType = Attempt.Reply.PutType;
        switch (Attempt.Reply.PutType) {
        case TKsPutType::SendFile:
        case TKsPutType::SoftQuota:
            return SendBlocks(Source, Attempt);
        case TKsPutType::NothingToSend:
            return true;
        default:
            Attempt.Cause = RefusalOf(Attempt.Reply.PutType);
            return false;
        }
    } catch (const EKsProtocolError& Error) {
        settings.NoteTransactionEnded(Error);
        if (Error.Code() == 572) {
            Attempt.PutType = TKsPutType::HardQuota;
        }
        Attempt.LimitRefused = TKsLimitWait::IsLimitRefusal(Error);
        Attempt.Cause = AnswerOf(Error);
        if (Error.Code() == kKsStorageFull) {
            Attempt.StorageFull = true;
            if (settings.NoteStorageFull(Error)) {
                TellStorageFull(Attempt.Cause);
            }
        }
        TraceThread("TKsBackupThread", std::string("Attempt failed: ") + Error.what());
    } catch (const std::exception& Error) {
        Attempt.Cause = Error.what();
        TraceThread("TKsBackupThread", std::string("Attempt failed: ") + Error.what());
    }
    return false;
}

bool TKsBackupThread::SendBlocks(TKsBackupSource& Source, TAttempt& Attempt)
{
    TKsRootOfBackup& root = *Root();
    const TKsPutFileReply& reply = Attempt.Reply;
    const int32_t offered = reply.BlocksSize;
    int32_t blockSize = offered >= 1 ? offered : Settings().ExecuteParams.LocalSettings.BlockSize;
    if (blockSize < 1) {
        blockSize = kDefaultBlockSize;
    }
    if (reply.BlocksMaxSize > 0 && reply.BlocksMaxSize < blockSize) {
        blockSize = reply.BlocksMaxSize;
    }
    Attempt.BlockSize = blockSize;
    OnSendStart.Fire(*this, Source.Item, &root, Attempt.Number, Mode());
    const int64_t start = std::clamp<int64_t>(reply.StartOffset, 0, Source.Item.Size);
    const int64_t remaining = Source.Item.Size - start;
    Attempt.Reply.StartOffset = start;
    Attempt.BlockCount = static_cast<int32_t>(remaining / blockSize + (remaining % blockSize != 0 ? 1 : 0));
    OnBlockCount.Fire(*this, Attempt.BlockCount, &root, Mode());
    TKsConnection& io = Socket().IOHandler();
    TKsBackupStack::WriteFileHeader(io, blockSize, SessionID());
    TKsBlockModules modules;
    modules.Compress = Attempt.Compress;
    modules.Encrypt = Attempt.Encrypt;
    modules.PassPhrase = &Attempt.PassPhrase;
    // Always the stored bytes' own hash: a file hash in its place would leave the block
    // unchecked whenever it is empty or stale.
    const bool hashed = Settings().ExecuteParams.LocalSettings.BlockHashCheck != 0;
    // However the attempt ends, no block of it is left reading the file.
    TKsBlocksAhead blocks(&FCrew->BlockWorkers(), FWork, FBlock);
    // An empty file still goes as one empty block.
    blocks.Begin(Attempt.Handle, start, Source.Item.Size, blockSize, std::max(Attempt.BlockCount, 1), modules, hashed);
    bool last = false;
    for (int32_t i = 0; !last; ++i) {
        if (StopRequested() || !SendBlock(Source, Attempt, blocks, i, last)) {
            return false;
        }
    }
    TKsStackBase::ExpectOk(io);
    Attempt.DataSent = true;
    return true;
}

// The host follows a block through the pipeline, as it was stored; a stop after a module ends
// it there.
class TKsBackupThread::TBlockEvents final : public TKsStoreBlockWatcher {
public:
    TBlockEvents(TKsBackupThread& Thread, const TKsFileVersionItem& Item, TAttempt& Attempt, int32_t Index)
        : FThread(Thread), FItem(Item), FAttempt(Attempt), FIndex(Index)
    {
    }
    void TransformStart(uint8_t Kind, const std::string& Name, size_t Size) override
    {
        FThread.OnTransformStart.Fire(FThread, Kind, Name, static_cast<int64_t>(Size), FItem, FThread.Root(),
                                      FThread.Mode());
    }
    bool TransformDone(uint8_t Kind, const std::string& Name, size_t Size, bool Ok) override
    {
        FThread.OnTransformDone.Fire(FThread, Kind, Name, static_cast<int64_t>(Size), FItem, FThread.Root(), Ok,
                                     FThread.Mode());
        if (!Ok) {
            FAttempt.PutType = TKsPutType::RefusedNoWire;
            FAttempt.Cause = Format("the module \"%s\" failed on block %d", Name, FIndex);
            return false;
        }
        return !FThread.StopRequested();
    }
    void Ready(size_t) override { FThread.OnBlockReady.Fire(FThread, FItem, FThread.Root(), FThread.Mode()); }
    void HashStart(size_t Size) override
    {
        FThread.OnBlockHashStart.Fire(FThread, FIndex, static_cast<int64_t>(Size), FThread.Root(), FThread.Mode());
    }
    void HashDone(size_t Size) override
    {
        FThread.OnBlockHashDone.Fire(FThread, FIndex, static_cast<int64_t>(Size), FThread.Root(), FThread.Mode());
    }

private:
    TKsBackupThread& FThread;
    const TKsFileVersionItem& FItem;
    TAttempt& FAttempt;
    const int32_t FIndex;
};

bool TKsBackupThread::SendBlock(TKsBackupSource& Source, TAttempt& Attempt, TKsBlocksAhead& Blocks, int32_t Index,
                                bool& Last)
{
    TKsRootOfBackup& root = *Root();
    Last = Index + 1 >= Attempt.BlockCount;
    struct TBlockDone {
        TKsBackupThread& Thread;
        int32_t Index;
        size_t Size = 0;
        ~TBlockDone()
        {
            Thread.OnBlockDone.Fire(Thread, Index, static_cast<int64_t>(Size), Thread.Root(), Thread.Mode());
        }
    } done{*this, Index};
    const TKsBlockJob& block = Blocks.Next();
    done.Size = block.Size;
    std::string failure = BlockReadFailure(block, Index, Last, Source.Item, Attempt.Handle, Attempt.Before);
    if (!failure.empty()) {
        Attempt.Cause = std::move(failure);
        return false;
    }
    OnBlockRead.Fire(*this, Index, static_cast<int64_t>(block.Plain), &root, Mode());
    TBlockEvents events(*this, Source.Item, Attempt, Index);
    if (!block.Steps.TellTo(events) || !block.Stored) {
        if (Attempt.Cause.empty() && !StopRequested()) {
            Attempt.Cause = Format("the hash of block %d could not be computed", Index);
        }
        return false;
    }
    return WriteBlock(Attempt, block, Index, Last);
}

bool TKsBackupThread::WriteBlock(TAttempt& Attempt, const TKsBlockJob& Block, int32_t Index, bool Last)
{
    OnBlockSending.Fire(*this, Index, static_cast<int64_t>(Block.Size), Root(), Mode());
    TKsConnection& io = Socket().IOHandler();
    if (!TKsBackupStack::WriteBlockHeader(io, static_cast<int32_t>(Block.Size), Last, Block.Digest,
                                          static_cast<int32_t>(Block.Plain))) {
        Attempt.Cause = Format("the header of block %d could not be sent: %s", Index, io.LastError());
        return false;
    }
    TKsBackupStack::ReadGoAhead(io);
    if (!SendBlockBytes(Block.Block.Data(), Block.Size)) {
        Attempt.Cause = Format("the connection failed while block %d was sent: %s", Index, io.LastError());
        return false;
    }
    return true;
}

bool TKsBackupThread::SendBlockBytes(const uint8_t* Data, size_t Size)
{
    TKsConnection& io = Socket().IOHandler();
    FProgress = TKsTransferProgress();
    FProgress.StartTime = LocalNowSeconds();
    FProgress.Total = static_cast<int64_t>(Size);
    OnTransferBegin.Fire(*this, Root(), FCurrentItem, FProgress, Mode());
    bool sent = true;
    size_t at = 0;
    do { // an empty block too is written once
        const size_t piece = std::min(kProgressPiece, Size - at);
        if (!TKsBackupStack::SendBlockData(io, Data + at, piece)) {
            sent = false;
            break;
        }
        at += piece;
        FProgress.Done = static_cast<int64_t>(at);
        const int64_t seconds = LocalNowSeconds() - FProgress.StartTime;
        FProgress.Speed = seconds > 0 ? static_cast<double>(at) / static_cast<double>(seconds) : 0;
        OnTransferProgress.Fire(*this, Root(), FCurrentItem, FProgress, Mode());
    } while (at < Size);
    FProgress.EndTime = LocalNowSeconds();
    OnTransferEnd.Fire(*this, Root(), FCurrentItem, FProgress, Mode());
    return sent;
}

void TKsBackupThread::QuotaNotice(TKsPutType PutType)
{
    const TKsBackupSettings& settings = Settings();
    if (settings.Params.SaveAlerts) {
        SaveAlert(KsFixedText(settings.UserSettings.AlertName), PutType == TKsPutType::HardQuota ? 0 : 1,
                  PutType == TKsPutType::HardQuota ? kHardQuotaText : kSoftQuotaText, -1);
    }
    OnQuota.Fire(*this, Root(), Mode(), static_cast<uint8_t>(PutType), FCurrentItem);
}

void TKsBackupThread::TellStorageFull(const std::string& Answer)
{
    const std::string told = Answer + ": the run sends no more files.";
    TraceThread("TKsBackupThread", told);
    OnFileError.Fire(*this, Root(), told, Mode());
}

void TKsBackupThread::Count(uint8_t Kind)
{
    Root()->AddToCounter(Kind, 1);
    OnCounter.Fire(*this, Root(), Mode(), Kind, 1);
}

TKsSenderCrew::TKsSenderCrew(int Size)
    : TKsThreadCrew(Size), FBlockWorkers(TKsBlockWorkers::ThreadsFor(Size, std::thread::hardware_concurrency()))
{
}

bool TKsSenderCrew::ClaimQuotaNotice(TKsPutType PutType)
{
    std::atomic<bool>& noticed = PutType == TKsPutType::HardQuota ? FHardQuotaNoticed : FSoftQuotaNoticed;
    return !noticed.exchange(true);
}
