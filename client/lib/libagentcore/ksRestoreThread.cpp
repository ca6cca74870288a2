#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "ksAlgoRegistry.h"
#include "ksBackupSettings.h"
#include "ksBlockPipeline.h"
#include "ksBlockReceiver.h"
#include "ksClientEvents.h"
#include "ksClock.h"
#include "ksDebugTrace.h"
#include "ksEngineThreads.h"
#include "ksExceptions.h"
#include "ksFileHelpers.h"
#include "ksLimitWait.h"
#include "ksLocalWork.h"
#include "ksModuleWorkspace.h"
#include "ksRestoreFiles.h"
#include "ksRoots.h"
#include "ksScopeExit.h"
#include "ksSharedBackupItemsList.h"
#include "ksStackBase.h"
#include "ksText.h"

namespace {

constexpr char kThreadClass[] = "TKsRestoreThread";

// Where a version goes: RelativePath below Destination.
struct TTarget {
    std::string Destination;
    std::string RelativePath;
};

// Splits a path the host named into its folder (the destination) and its name.
TTarget TargetOfHostPath(const std::string& Path)
{
    TTarget target;
    SplitFolderAndName(Path, target.Destination, target.RelativePath);
    if (target.Destination.empty() && !Path.empty() && Path.front() == '/') {
        // A file right below the system's root.
        target.Destination.push_back('/');
    }
    return target;
}

std::string JoinTarget(const TTarget& Target)
{
    if (!Target.Destination.empty() && Target.Destination.back() == '/') {
        return Target.Destination + Target.RelativePath;
    }
    return Target.Destination + "/" + Target.RelativePath;
}

// Writes a decoded block and adds it to the file's hash piece by piece: each piece is hashed
// right after it was copied into the file, while it is still in the processor's cache, where
// hashing the whole block after writing it read a block's worth of memory twice.
void WriteAndHash(TKsRestoreFile& File, const uint8_t* Data, size_t Size, TKsMd5Hasher* FileHasher)
{
    constexpr size_t kPiece = 256 << 10;
    for (size_t at = 0; at < Size; at += kPiece) {
        const size_t piece = std::min(kPiece, Size - at);
        File.Write(Data + at, piece);
        if (FileHasher != nullptr) {
            FileHasher->Add(Data + at, piece);
        }
    }
}

} // namespace

TKsRestoreThread::TKsRestoreThread(const TKsBackupSettings& Settings, int64_t SessionID, TKsRootOfBackup* Root,
                                   uint8_t Mode)
    : TKsRootThread(Settings, SessionID, Root, Mode), FCrew(std::make_shared<TKsThreadCrew>(1)),
      FWork(std::make_unique<TKsModuleWorkspace>())
{
    SetPriorityLevel(Settings.ExecuteParams.LocalSettings.ThreadPriority);
}

TKsRestoreThread::~TKsRestoreThread()
{
    StopAndJoin();
}

bool TKsRestoreThread::IsSelected(const std::string& RelativePath) const
{
    return FRestoreRoot == nullptr || FRestoreRoot->Selects(RelativePath);
}

void TKsRestoreThread::Work()
{
    TraceThread(kThreadClass, "Starting thread");
    // The root's restore ends with the last of its crew, whatever became of this thread.
    struct TLeave {
        TKsRestoreThread& Thread;
        ~TLeave()
        {
            if (Thread.EngineMode() != TKsEngineMode::ManualRestore) {
                Thread.FCrew->Leave([this] { Thread.OnRestoreEnd.Fire(Thread, Thread.Root(), Thread.Mode()); });
            }
        }
    } leave{*this};
    EKsLocalException::RaiseIf(FRestoreRoot == nullptr, "The restore thread has no restore root.");
    FPassPhrase = Settings().GetEncryptionPassPhrase();
    FNewFileMode = NewFileMode();
    // However the run ends, the connection goes and the keys do not outlive it.
    TScopeExit endRun([this] {
        Disconnect();
        FWork->WipeKeys();
        TraceThread(kThreadClass, "Stopping thread");
    });
    Connect();
    if (!(EngineMode() == TKsEngineMode::ManualRestore ? ManualRestore() : RestoreScenario())) {
        SetReturnValue(1);
    }
}

void TKsRestoreThread::Count(uint8_t Kind)
{
    Root()->AddToCounter(Kind, 1);
    OnCounter.Fire(*this, Root(), Mode(), Kind, 1);
}

void TKsRestoreThread::SendEvent(int32_t Class, const std::string& Content)
{
    if (Class == ceFileError) {
        // Whatever the run's event option says: the server counts it among the operation's
        // errors, so once for each file.
        if (!FFileErrorSent) {
            FFileErrorSent = true;
            if (FDamaged) {
                SendClientEvent(ceStoredCopyDamaged, Content);
            } else if (FUndecodable) {
                SendClientEvent(ceUndecodable, Content);
            }
            // A failure this connection could not tell (refused for a connection limit past the
            // wait, or lost) is told on the run's own connection once the root's threads ended.
            if (!SendClientEvent(Class, Content)) {
                Root()->UntoldFailures.Add(Content);
            }
        }
    } else if (Class == ceRestored || Settings().Params.ReportEvents) {
        SendClientEvent(Class, Content);
    }
}

void TKsRestoreThread::TellPassPhraseDoubt()
{
    if (!Settings().PassPhraseDoubted.exchange(true)) {
        const std::string text =
            Format("Blocks that arrived whole could not be decrypted: %s", kKsPassPhraseMayBeWrong);
        TraceThread(kThreadClass, text);
        OnFileError.Fire(*this, Root(), text, Mode());
    }
}

bool TKsRestoreThread::CheckTransaction()
{
    try {
        Connect();
        TKsConnection& handler = Socket().IOHandler();
        TKsBackupStack::WriteCheckTransactionContextRequest(handler, SessionID(), 0);
        TKsStackBase::ExpectOk(handler);
        return true;
    } catch (const EKsProtocolError& Error) {
        TraceFailure("TKsRestoreThread.CheckTransaction");
        Settings().NoteTransactionEnded(Error);
        Disconnect();
        // A server without room for one more connection never read the check: the transaction
        // is taken as held.
        return TKsLimitWait::IsLimitRefusal(Error);
    } catch (...) {
        TraceFailure("TKsRestoreThread.CheckTransaction");
        Disconnect();
        return false;
    }
}

bool TKsRestoreThread::RestoreScenario()
{
    FCrew->Begin([this] { OnRestoreStart.Fire(*this, Root(), Mode()); });
    bool result = true;
    // Once the server ended the run's transaction, nothing more is asked in it.
    while (!StopRequested() && !Settings().TransactionEnded()) {
        std::optional<TKsBackupSource> version;
        if (Root()->ServerVersions.TakeFirst(Root()->QueueWait, version) == TKsTakeResult::trClosed) {
            break;
        }
        if (!version && FRemoteThread != nullptr && FRemoteThread->Terminated()) {
            // A remote thread that ended without closing the queue adds nothing more: what
            // it added before it ended is still taken.
            if (Root()->ServerVersions.TakeFirst(0, version) != TKsTakeResult::trTaken || !version) {
                break;
            }
        }
        if (!version) {
            continue;
        }
        std::optional<TKsBackupSource> local = Root()->LocalSources.TakeByPath(version->Item.RelativePath);
        if (RestoreVersion(version->Item, local ? &local->Item : nullptr)) {
            continue;
        }
        result = false;
        if (!StopRequested() && !Settings().TransactionEnded() && !CheckTransaction()) {
            break;
        }
    }
    if (Settings().TransactionEnded() && !StopRequested()) {
        FailUntried();
        result = false;
    }
    return result;
}

void TKsRestoreThread::FailUntried()
{
    // The listing may still be adding the root's last versions: they are taken to its end.
    for (;;) {
        std::optional<TKsBackupSource> version;
        const TKsTakeResult taken = Root()->ServerVersions.TakeFirst(Root()->QueueWait, version);
        if (taken == TKsTakeResult::trClosed) {
            break;
        }
        if (!version) {
            if (FRemoteThread == nullptr || FRemoteThread->Terminated()) {
                if (Root()->ServerVersions.TakeFirst(0, version) != TKsTakeResult::trTaken || !version) {
                    break;
                }
            } else {
                continue;
            }
        }
        const TKsFileVersionItem& item = version->Item;
        if (!IsSelected(TranslateRelativePath(item.RelativePath, Settings().Params.OriginalPlatform))) {
            continue;
        }
        Count(rcFailures);
        Root()->FailedItems.Add(item.RelativePath);
        Root()->UntoldFailures.Add(item.RelativePath);
        OnFileFailed.Fire(*this, item, Root(), Mode());
    }
}

bool TKsRestoreThread::RestoreVersion(const TKsFileVersionItem& Item, const TKsFileVersionItem* Local)
{
    const TKsBackupParams& params = Settings().Params;
    const std::string relative = TranslateRelativePath(Item.RelativePath, params.OriginalPlatform);
    const uint8_t flags = EffectiveRestoreFlags(FRestoreRoot->AttributeFlags, params.OriginalPlatform);
    bool changed = false;
    bool metaChanged = false;
    bool ok = true;
    TTarget target;
    FFileErrorSent = false;
    FDamaged = false;
    FUndecodable = false;
    if (!IsSelected(relative)) {
        // Not chosen: neither restored nor unchanged, the host hears nothing of it.
        return true;
    }
    if (Root()->IsFile != 0) {
        target = TargetOfHostPath(FRestoreRoot->Destination());
    } else {
        target = {FRestoreRoot->Destination(), relative};
    }
    if (!IsSafeRelativePath(target.RelativePath)) {
        // Nothing is written for a path that would leave the destination.
        const std::string text = Format("Invalid relative path \"%s\"", Item.RelativePath);
        SendEvent(ceFileError, Item.RelativePath);
        OnFileError.Fire(*this, Root(), text, Mode());
        ok = false;
    } else {
        TKsFileVersionItem found;
        if (Local == nullptr) {
            std::string folder;
            std::string name;
            SplitFolderAndName(target.RelativePath, folder, name);
            const int handle = OpenFolderBeneath(target.Destination, folder, false);
            if (handle >= 0) {
                if (ReadLocalItem(handle, name, found)) {
                    TraceThread(kThreadClass,
                                Format("Late build msg: Local item \"%s\" already on your disk", JoinTarget(target)));
                    Local = &found;
                    if ((params.CompareFlags & kCompareContentMd5) != 0) {
                        const std::string path = JoinTarget(target);
                        OnHashStart.Fire(*this, Root(), path, Mode());
                        const TKsLocalWorkScope working(SessionID());
                        found.FileHash = LocalFileMd5(handle, name);
                        OnHashDone.Fire(*this, Root(), path, Mode());
                    }
                }
                ::close(handle);
            }
        }
        if (Local != nullptr) {
            // No archive attribute here: the comparison falls through to the content or
            // the dates. A size that differs is a content that differs.
            if ((params.CompareFlags & kCompareContentMd5) != 0) {
                changed = Local->FileHash.empty() || !SameText(Local->FileHash, Item.FileHash);
            } else {
                changed = !SameSecond(Local->Modification, Item.Modification);
            }
            changed = changed || Local->Size != Item.Size || FRestoreRoot->Overwrite;
            metaChanged = changed || !SameRestoredMetadata(*Local, Item, (flags & kKsRestoreRights) != 0,
                                                           (flags & kKsRestoreOwner) != 0);
        } else {
            changed = true;
            metaChanged = true;
        }
        if (changed) {
            ok = DownloadAndReplaceFile(Item, target.Destination, target.RelativePath, Item.VersionID, flags);
            if (ok && Local != nullptr && !FRestoreRoot->Elsewhere() && Local->Modification > Item.Modification &&
                !SameSecond(Local->Modification, Item.Modification)) {
                // Restored into its own folder, a root gives back what was stored: a later edit
                // of the user's is gone, and the host must hear which.
                OnFileError.Fire(*this, Root(),
                                 Format("\"%s\": a local file newer than its stored copy was replaced by it (local "
                                        "file of %s, stored copy of %s)",
                                        JoinTarget(target), FormatDateTimeDefault(Local->Modification),
                                        FormatDateTimeDefault(Item.Modification)),
                                 Mode());
            }
        }
    }
    if (!ok) {
        // A file that could not be restored (its blocks did not decode or check, the server
        // did not give them) is a file error too, unless the run was stopped. One the server's
        // end of the transaction failed is told at the root's end, with the files that end left
        // untried, and the host hears the end's reason once for all of them.
        if (Settings().TransactionEnded()) {
            Root()->UntoldFailures.Add(Item.RelativePath);
        } else if (!StopRequested()) {
            SendEvent(ceFileError, Item.RelativePath);
        }
        Count(rcFailures);
        Root()->FailedItems.Add(Item.RelativePath);
        OnFileFailed.Fire(*this, Item, Root(), Mode());
        return false;
    }
    // The contents are in place: the file counts as done even when its attributes fail.
    TScopeExit done([&] {
        Count(changed ? rcRestored : rcUnchanged);
        Root()->DoneItems.Add(Item.RelativePath);
        OnFileDone.Fire(*this, Item, Root(), Mode());
    });
    if (metaChanged) {
        RestoreAttributes(target.Destination, target.RelativePath, Item, flags);
        if (!changed) {
            SendEvent(ceAttributesRestored, Item.RelativePath);
        }
    }
    return true;
}

bool TKsRestoreThread::ManualRestore()
{
    bool result = true;
    const uint8_t flags =
        EffectiveRestoreFlags(kKsRestoreAttributes | kKsRestoreDates | kKsRestoreOwner | kKsRestoreRights,
                              Settings().Params.OriginalPlatform);
    // The folders the report was told of: each chosen version goes where its entry says.
    std::set<std::string> told;
    for (const TKsManualRestoreVersion& version : FRestoreRoot->Versions) {
        if (StopRequested() || Settings().TransactionEnded()) {
            return false;
        }
        TTarget target = version.Destination.empty() ? TargetOfHostPath(version.TargetPath)
                                                     : TTarget{version.Destination, version.RelativeTarget};
        if (told.insert(target.Destination).second) {
            SendClientEvent(ceRestoredTo, target.Destination);
        }
        FFileErrorSent = false;
        FDamaged = false;
        FUndecodable = false;
        if (!IsSafeRelativePath(target.RelativePath)) {
            SendEvent(ceFileError, version.Item.RelativePath);
            OnFileError.Fire(*this, Root(), Format("Invalid target \"%s\"", version.TargetPath), Mode());
            result = false;
            continue;
        }
        if (DownloadAndReplaceFile(version.Item, target.Destination, target.RelativePath, version.VersionID, flags)) {
            RestoreAttributes(target.Destination, target.RelativePath, version.Item, flags);
        } else {
            if (!StopRequested() && !Settings().TransactionEnded()) {
                SendEvent(ceFileError, version.Item.RelativePath);
            }
            result = false;
        }
    }
    return result;
}

bool TKsRestoreThread::DownloadAndReplaceFile(const TKsFileVersionItem& Item, const std::string& Destination,
                                              const std::string& RelativePath, int64_t VersionID,
                                              uint8_t AttributeFlags)
{
    OnDownloadStart.Fire(*this, Item, Root(), Mode());
    // What the local file system refused is told to the host and the server.
    const auto localError = [&](const std::exception& Error) {
        SendEvent(ceFileError, Item.RelativePath);
        OnFileError.Fire(*this, Root(), Error.what(), Mode());
    };
    bool result = false;
    try {
        std::unique_ptr<TKsRestoreFile> file;
        try {
            file = std::make_unique<TKsRestoreFile>(Destination, RelativePath, &FRestoreRoot->Leftovers, true,
                                                    &FRestoreRoot->MadeFolders);
        } catch (const std::exception& Error) {
            localError(Error);
            throw;
        }
        OnDownloadBegin.Fire(*this, Item, Root(), Mode());
        FCurrentItem = Item;
        // The writes of a large file on a slow disk outlast the server's answer: the watchdog
        // tells the server meanwhile.
        const TKsLocalWorkScope working(SessionID());
        if (GetFile(*file, VersionID)) {
            OnReplaceFile.Fire(*this, Root(), file->WritePath(), file->TargetPath(), Mode());
            try {
                // Rights to come are set after the owner; until then the file stays the runner's.
                file->Commit((AttributeFlags & kKsRestoreRights) != 0 ? 0600 : FNewFileMode);
            } catch (const std::exception& Error) {
                localError(Error);
                throw;
            }
            SendEvent(ceRestored, Item.RelativePath);
            result = true;
        }
    } catch (...) {
        result = false;
    }
    if (result) {
        OnDownloadDone.Fire(*this, Item, Root(), Mode());
    } else {
        OnDownloadFailed.Fire(*this, Item, Root(), Mode());
    }
    return result;
}

bool TKsRestoreThread::GetFile(TKsRestoreFile& File, int64_t VersionID)
{
    FRefusal.clear();
    FFailure.clear();
    FUndecodable = false;
    for (int32_t attempt = 1; attempt <= Attempts && !StopRequested(); ++attempt) {
        if (attempt > 1) {
            File.Rewind();
        }
        if (TryGetFile(File, VersionID, attempt)) {
            return true;
        }
        // The rest of the answer to the attempt given up is never read: a new connection.
        Disconnect();
        if (Settings().TransactionEnded()) {
            return false;
        }
        if (!FRefusal.empty()) {
            const std::string text =
                Format("The server's answer for \"%s\" was refused: %s", FCurrentItem.RelativePath, FRefusal);
            TraceThread(kThreadClass, text);
            OnFileError.Fire(*this, Root(), text, Mode());
            return false;
        }
        if (FUndecodable || FLimitRefused) {
            break;
        }
    }
    if (!StopRequested()) {
        // The host hears why, not only that the download failed.
        const std::string text = Format("\"%s\" not restored: %s", FCurrentItem.RelativePath,
                                        FFailure.empty() ? "the attempts failed" : FFailure);
        TraceThread(kThreadClass, text);
        OnFileError.Fire(*this, Root(), text, Mode());
    }
    return false;
}

bool TKsRestoreThread::TryGetFile(TKsRestoreFile& File, int64_t VersionID, int32_t Attempt)
{
    OnTryStart.Fire(*this, FCurrentItem, Root(), Attempt, Mode());
    FDamaged = false;
    FLimitRefused = false;
    try {
        TKsGetFileResponse response;
        ExchangeWithRoom([&](TKsConnection& Handler) {
            TKsBackupStack::WriteGetFileRequest(Handler, SessionID(), VersionID, 0);
            TKsBlockStack::ReadGetFileResponse(Handler, response);
        });
        return ReceiveBlocks(File, response);
    } catch (const EKsProtocolError& Error) {
        Settings().NoteTransactionEnded(Error);
        FLimitRefused = TKsLimitWait::IsLimitRefusal(Error);
        FFailure = CurrentExceptionText();
        return false;
    } catch (...) {
        FFailure = CurrentExceptionText();
        return false;
    }
}

bool TKsRestoreThread::ReceiveBlocks(TKsRestoreFile& File, const TKsGetFileResponse& Response)
{
    OnBlockCount.Fire(*this, Response.BlocksCount, Root(), Mode());
    const TKsFileVersionItem& item = FCurrentItem;
    TKsBlockModules modules;
    if (Response.Algo.UseCustomCompressAlgo) {
        modules.Compress = FindCompressAlgo(Response.Algo.CustomCompressAlgoName);
        if (modules.Compress == nullptr) {
            FFailure = Format("the compression module \"%s\" is not installed", Response.Algo.CustomCompressAlgoName);
            return false;
        }
    }
    if (Response.Algo.UseCustomEncryptAlgo) {
        modules.Encrypt = FindEncryptAlgo(Response.Algo.CustomEncryptAlgoName);
        if (modules.Encrypt == nullptr) {
            FFailure = Format("the encryption module \"%s\" is not installed", Response.Algo.CustomEncryptAlgoName);
            return false;
        }
        modules.PassPhrase = &FPassPhrase;
    }
    const bool checkHash = Settings().ExecuteParams.LocalSettings.BlockHashCheck != 0;
    FProgress = TKsTransferProgress{};
    FProgress.StartTime = LocalNowSeconds();
    FProgress.Total = item.Size;
    OnTransferBegin.Fire(*this, Root(), item, FProgress, Mode());
    // The next block arrives and is hashed while this thread decodes, writes and adds to the
    // file's hash the one before; a single block has nothing to overlap with. Plain blocks too:
    // receiving and hashing a block costs about what writing it and hashing it into the file
    // does, so overlapping the two halves the time of a large plain file.
    TKsAnswerBounds bounds;
    bounds.VersionSize = item.Size;
    bounds.BlocksCount = Response.BlocksCount;
    bounds.PlainBlockLimit = KsPlainBlockLimit(Settings().ExecuteParams.LocalSettings.BlockSize);
    FReceiver.Begin(Socket().IOHandler(), modules, bounds, checkHash, Response.BlocksCount > 1);
    // The version's own hash, when it has one, checks the whole file: blocks that each arrived
    // as they were stored may still not make the file that was backed up.
    const bool checkFileHash = !item.FileHash.empty();
    if (checkFileHash) {
        FFileHasher.Restart();
    }
    struct TEnd {
        TKsBlockReceiver& Receiver;
        ~TEnd() { Receiver.End(); }
    } end{FReceiver};
    TKsReceivedBlock& block = FReceived;
    const bool plain = modules.Compress == nullptr && modules.Encrypt == nullptr;
    bool digestIsFile = false;
    for (int32_t index = 0;; ++index) {
        if (StopRequested()) {
            return false;
        }
        OnBlockWait.Fire(*this, index, 0, Root(), Mode());
        if (!FReceiver.Next(block, FBlock)) {
            FRefusal = FReceiver.Refusal();
            FFailure = FReceiver.Failure();
            return false;
        }
        // What the version still lacks, and the largest block, bound the block: a hostile or
        // damaged answer cannot make the kernel take more memory than one block. A block
        // received ahead was held to what was known when it came; this is the exact bound.
        const size_t plainLimit = bounds.PlainLimitAfter(File.Written());
        const int32_t storedSize = block.StoredSize;
        if (static_cast<size_t>(storedSize) > KsStoredBlockLimit(modules, plainLimit)) {
            FFailure = Format("block %d announces %d stored bytes, more than the version lacks", index, storedSize);
            return false;
        }
        OnBlockReceiving.Fire(*this, index, storedSize, Root(), Mode());
        size_t size = static_cast<size_t>(storedSize);
        OnBlockReceived.Fire(*this, index, storedSize, Root(), Mode());
        // An empty hash is no proof: with the check on, it fails the block as a wrong one does.
        if (checkHash) {
            OnBlockHashStart.Fire(*this, index, storedSize, Root(), Mode());
            OnBlockHashDone.Fire(*this, index, storedSize, Root(), Mode());
            if (!SameText(block.Digest, block.Hash)) {
                FFailure = Format("block %d does not match its hash", index);
                FDamaged = true;
                return false;
            }
        }
        OnBlockVerified.Fire(*this, item, Root(), Mode());
        if (modules.Encrypt != nullptr) {
            OnTransformStart.Fire(*this, 1, modules.Encrypt->Name(), storedSize, item, Root(), Mode());
        }
        if (modules.Compress != nullptr) {
            OnTransformStart.Fire(*this, 0, modules.Compress->Name(), storedSize, item, Root(), Mode());
        }
        const bool decoded = KsRestoreBlock(*FWork, modules, FBlock, size, plainLimit, nullptr);
        if (modules.Encrypt != nullptr) {
            OnTransformDone.Fire(*this, 1, modules.Encrypt->Name(), storedSize, item, Root(), decoded, Mode());
        }
        if (modules.Compress != nullptr) {
            OnTransformDone.Fire(*this, 0, modules.Compress->Name(), storedSize, item, Root(), decoded, Mode());
        }
        if (!decoded) {
            OnTransformFailed.Fire(*this, item, Root(), Mode());
            if (FWork->OutputPastLimit() && plainLimit == bounds.PlainBlockLimit) {
                // Past the largest block, not only past what the version lacks (which fails
                // the attempt alone, as a damaged block does).
                FRefusal = Format("block %d makes more than the %d plain bytes a block may hold", index, plainLimit);
            }
            // A block whose hash matched is the one stored: fetching it again changes nothing.
            // Stored bytes that do not decrypt are most likely decrypted with another pass
            // phrase than the one they were stored with.
            FUndecodable = checkHash;
            if (!FUndecodable) {
                FFailure = Format("block %d could not be decoded", index);
            } else if (modules.Encrypt != nullptr) {
                FFailure =
                    Format("block %d arrived whole but could not be decrypted: %s", index, kKsPassPhraseMayBeWrong);
                TellPassPhraseDoubt();
            } else {
                FFailure = Format("block %d arrived whole but could not be decompressed", index);
                // No pass phrase in the way: the stored copy itself is unusable.
                FDamaged = true;
            }
            return false;
        }
        if (size == 0 && !block.Last) {
            // Blocks that make nothing could follow one another without end.
            FRefusal = Format("block %d makes no plain byte and is not the last", index);
            return false;
        }
        OnBlockDecoded.Fire(*this, item, Root(), Mode());
        // A plain version of one block: the block's digest, taken as it arrived, is the file's,
        // so its bytes need no second hash.
        digestIsFile = index == 0 && block.Last && plain && !block.Digest.empty();
        WriteAndHash(File, FBlock.Data(), size, checkFileHash && !digestIsFile ? &FFileHasher : nullptr);
        FReceiver.SetDecoded(File.Written());
        FProgress.Done = File.Written();
        FProgress.EndTime = LocalNowSeconds();
        const int64_t elapsed = FProgress.EndTime - FProgress.StartTime;
        FProgress.Speed = elapsed > 0 ? static_cast<double>(FProgress.Done) / static_cast<double>(elapsed)
                                      : static_cast<double>(FProgress.Done);
        OnTransferProgress.Fire(*this, Root(), item, FProgress, Mode());
        if (block.Last) {
            break;
        }
    }
    OnTransferEnd.Fire(*this, Root(), item, FProgress, Mode());
    // The blocks must make the whole version, not a byte less, and its hash when it has one.
    if (File.Written() != item.Size) {
        FFailure = Format("the blocks make %d bytes, the version has %d", File.Written(), item.Size);
        return false;
    }
    if (checkFileHash && !SameText(digestIsFile ? block.Digest : FFileHasher.FinishHex(), item.FileHash)) {
        // Decrypted with another pass phrase than the blocks were stored with, whole blocks
        // can make another file: only a plain version's mismatch proves the copy damaged.
        FDamaged = modules.Encrypt == nullptr;
        if (modules.Encrypt != nullptr && checkHash) {
            // Every block matched its hash: the bytes stored are the ones that come, and
            // fetching them again would make the same wrong file.
            FUndecodable = true;
            FFailure = Format("the file does not match its hash once decrypted: %s", kKsPassPhraseMayBeWrong);
            TellPassPhraseDoubt();
        } else {
            FFailure = "the file does not match its hash";
        }
        return false;
    }
    return true;
}

bool TKsRestoreThread::RestoreAttributes(const std::string& Destination, const std::string& RelativePath,
                                         const TKsFileVersionItem& Item, uint8_t AttributeFlags)
{
    OnAttributesStart.Fire(*this, Item, Root(), Mode());
    struct TEnd {
        TKsRestoreThread& Thread;
        const TKsFileVersionItem& Item;
        ~TEnd() { Thread.OnAttributesDone.Fire(Thread, Item, Thread.Root(), Thread.Mode()); }
    } end{*this, Item};
    std::string folder;
    std::string name;
    SplitFolderAndName(RelativePath, folder, name);
    const int handle = OpenFolderBeneath(Destination, folder, false);
    if (handle < 0) {
        return false;
    }
    const bool done = RestoreItemProperties(handle, name, Item, AttributeFlags);
    ::close(handle);
    return done;
}
