// The remote comparison thread: the server's versions of a root, and the decision for every
// local file the list maker finds.

#include <cassert>
#include <cctype>
#include <optional>
#include <thread>
#include <utility>

#include "ksBackupSettings.h"
#include "ksClientEvents.h"
#include "ksCoreEngine.h"
#include "ksDebugTrace.h"
#include "ksEngineThreads.h"
#include "ksFileHelpers.h"
#include "ksFileTimes.h"
#include "ksLocalWork.h"
#include "ksPlatforms.h"
#include "ksRoots.h"
#include "ksScopeExit.h"
#include "ksSharedBackupItemsList.h"
#include "ksText.h"

namespace {

// Hash texts are hexadecimal: equal whatever the case of their letters.
bool SameHash(const std::string& A, const std::string& B)
{
    if (A.size() != B.size()) {
        return false;
    }
    for (size_t i = 0; i < A.size(); ++i) {
        const auto a = static_cast<unsigned char>(A[i]);
        const auto b = static_cast<unsigned char>(B[i]);
        if (a != b && std::toupper(a) != std::toupper(b)) {
            return false;
        }
    }
    return true;
}

// Closes a queue when the scope ends, however it ends.
class TCloseAtEnd {
public:
    explicit TCloseAtEnd(TKsSharedBackupSources& Queue) : FQueue(Queue) {}
    ~TCloseAtEnd() { FQueue.Close(); }
    TCloseAtEnd(const TCloseAtEnd&) = delete;
    TCloseAtEnd& operator=(const TCloseAtEnd&) = delete;

private:
    TKsSharedBackupSources& FQueue;
};

} // namespace

bool TKsRemoteThread::SameMetadata(const TKsFileVersionItem& Local, const TKsFileVersionItem& Server,
                                   uint8_t OriginalPlatform)
{
    const auto both = [&](uint8_t Feature) {
        return BothPlatformsHaveFeature(Feature, kKsKernelPlatform, OriginalPlatform);
    };
    constexpr uint32_t kIgnored = kKsAttrArchive | kKsAttrNormal;
    if (both(pfAttributes) && (Local.Attributes & ~kIgnored) != (Server.Attributes & ~kIgnored)) {
        return false;
    }
    if (both(pfRights) && Local.Rights != Server.Rights) {
        return false;
    }
    if (both(pfUID) && Local.UID != Server.UID) {
        return false;
    }
    if (both(pfGID) && Local.GID != Server.GID) {
        return false;
    }
    if (both(pfModification) && !SameSecond(Local.Modification, Server.Modification)) {
        return false;
    }
    return !both(pfSize) || Local.Size == Server.Size;
}

void TKsRemoteThread::Work()
{
    TraceThread("TKsRemoteThread", "Starting thread");
    assert(Root() != nullptr);
    TKsRootOfBackup& root = *Root();
    // Whatever happens here, nothing more comes from this thread: the sender and the restore
    // thread must see the end of their queue rather than wait for it.
    const TCloseAtEnd closeSend(root.SendQueue);
    const TCloseAtEnd closeVersions(root.ServerVersions);
    const TKsExecuteParams& params = Settings().ExecuteParams;
    if (params.UseThreadPriority[1] != 0) {
        SetPriorityLevel(params.ThreadPriorities[1]);
    }
    TScopeExit stopping([] { TraceThread("TKsRemoteThread", "Stopping thread"); });
    if (!GetRemoteList(root)) {
        SetReturnValue(1);
    } else if (IsBackupMode(EngineMode())) {
        BackupScenario(root);
    }
}

bool TKsRemoteThread::GetRemoteList(TKsRootOfBackup& Root)
{
    OnRemoteListStart.Fire(*this, &Root, Mode());
    Root.ListingFailure.clear();
    bool listed = false;
    std::string failure;
    try {
        TKsFileVersionItems items;
        ExchangeWithRoom([&](TKsConnection& Handler) {
            TKsBackupStack::WriteGetRootVersionsRequest(Handler, SessionID(), FVersionsListParams);
            std::optional<TKsBackupSource> stale;
            while (Root.ServerVersions.TakeFirst(0, stale) == TKsTakeResult::trTaken) {
            }
            TKsBackupStack::ReadGetRootVersionsResponse(Handler, items);
        });
        TKsBaseClientSocket& socket = Socket();
        const std::string& rootPath = Root.LocalPath();
        for (TKsFileVersionItem& item : items) {
            // Sources carry their own copy; the event sees it before it goes into the queue.
            TKsBackupSource source(std::move(item), std::string(), Root.IsFile != 0, rootPath);
            OnRemoteVersion.Fire(*this, source.Item, &Root, Mode());
            Root.ServerVersions.Add(std::move(source));
            Count(Root, rcServerVersions);
        }
        listed = true;
        if (IsRestoreMode(EngineMode())) {
            TellNotKeptAtDate(socket, Root);
        }
    } catch (const std::exception& Error) {
        failure = Error.what();
        TraceThread("TKsRemoteThread", std::string("Listing failed: ") + Error.what());
        Settings().NoteTransactionEnded(Error);
    }
    Disconnect();
    if (listed) {
        OnRemoteListDone.Fire(*this, &Root, Mode());
    } else if (Settings().TransactionEnded()) {
        // The run tells that once, at its end.
        Root.ListingFailure = Settings().TransactionEndedReason();
    } else {
        Root.ListingFailure =
            Format("the files the server holds for \"%s\" could not be listed: %s", Root.LocalPath(),
                   failure.empty() ? std::string("the listing was stopped") : failure);
        OnFileError.Fire(*this, &Root, Root.ListingFailure, Mode());
        OnRemoteListFailed.Fire(*this, &Root, Mode());
    }
    return listed;
}

// The files a restore as of a date leaves out because their version of that date is no longer
// kept: the server names them (nothing for a restore of the newest versions); each is told to
// the host and to the run's report, and is no failure. A server that does not know the
// question names nothing.
void TKsRemoteThread::TellNotKeptAtDate(TKsBaseClientSocket& Socket, TKsRootOfBackup& Root)
{
    TKsFileVersionItems pruned;
    try {
        TKsBackupStack::WriteGetRootPrunedFilesRequest(Socket.IOHandler(), SessionID(), FVersionsListParams);
        TKsBackupStack::ReadGetRootVersionsResponse(Socket.IOHandler(), pruned);
    } catch (const EKsProtocolError& Error) {
        TraceThread("TKsRemoteThread", std::string("Files not kept at the date not asked: ") + Error.what());
        return;
    }
    for (const TKsFileVersionItem& item : pruned) {
        OnFileError.Fire(*this, &Root,
                         Format("\"%s\": not restored, its version of that date is no longer kept",
                                item.RelativePath),
                         Mode());
        SendClientEvent(ceNotKeptAtDate, item.RelativePath);
    }
}

void TKsRemoteThread::BackupScenario(TKsRootOfBackup& Root)
{
    const int wait = Root.QueueWait;
    while (!StopRequested()) {
        std::optional<TKsBackupSource> local;
        const TKsTakeResult taken = Root.LocalSources.TakeFirst(wait, local);
        if (taken == TKsTakeResult::trClosed) {
            break;
        }
        if (taken == TKsTakeResult::trNothingYet) {
            // A list maker that ended without closing its queue (it failed, or was stopped),
            // or none at all (the host queued the sources): what is queued is all there is.
            if (FListMaker == nullptr || FListMaker->StopRequested()) {
                if (Root.LocalSources.TakeFirst(0, local) != TKsTakeResult::trTaken) {
                    break;
                }
            } else {
                if (wait <= 0) {
                    std::this_thread::yield();
                }
                continue;
            }
        }
        Decide(Root, *local);
    }
}

bool TKsRemoteThread::IsDamagedCopyMark(const TKsFileVersionItem& Server)
{
    return Server.Size == -1 && Server.Modification == 0 && Server.FileHash.empty();
}

void TKsRemoteThread::Decide(TKsRootOfBackup& Root, TKsBackupSource& Local)
{
    const TKsBackupParams& params = Settings().Params;
    std::optional<TKsBackupSource> server = Root.ServerVersions.TakeByPath(Local.Item.RelativePath);
    if (!server) {
        Local.State = 2;
    } else {
        Local.Item.FileID = server->Item.FileID;
        Local.Item.VersionID = server->Item.VersionID;
        if (IsDamagedCopyMark(server->Item)) {
            // Sent though it may not have changed: the host hears why. No failure.
            OnFileError.Fire(*this, &Root,
                             Format("\"%s\" stored again: its stored copy was found damaged", Local.GetFullPath()),
                             Mode());
            Local.State = 2;
        } else if (ContentChanged(Local, *server)) {
            Local.State = 2;
        } else {
            const bool metadata =
                params.CompareMetadata && !SameMetadata(Local.Item, server->Item, params.OriginalPlatform);
            Local.State = metadata ? 1 : 0;
            // Properties stand for the stored content: they carry its hash, never one of
            // other bytes, nor none.
            Local.SetHash(server->Item.FileHash);
        }
    }
    if (Local.State != 0) {
        // Content goes with its hash, whatever the criteria: a later run compares a file it
        // cannot judge by its dates with it, and a restore checks the file it writes.
        if (Local.State == 2) {
            HashLocal(Local);
        }
        OnFileQueued.Fire(*this, Local.Item, &Root, Local.State, Mode());
        Root.SendQueue.Add(std::move(Local));
        return;
    }
    OnFileUnchanged.Fire(*this, Local.Item, &Root, Mode());
    Count(Root, rcUnchanged);
    Root.UnchangedItems.Add(Local.Item.RelativePath);
}

bool TKsRemoteThread::ChangedSince(const TKsBackupSource& Local, TDateTime Since)
{
    if (Since == 0) {
        return true;
    }
    // Compared as instants, never as readings of the local clock: a file changed while the
    // clock repeats an hour reads as older than a run of the hour's first pass. A start in such
    // an hour is taken at its first reading, the earlier.
    const int64_t since = LocalSecondsToFileTime(DateTimeToLocalSeconds(Since));
    const int64_t modified = Local.ModifiedAt != 0 || Local.Item.Modification == 0
                                 ? Local.ModifiedAt
                                 : LocalSecondsToFileTime(DateTimeToLocalSeconds(Local.Item.Modification));
    const auto notOlder = [&](int64_t Time) { return Time != 0 && Time >= since; };
    return notOlder(modified) || notOlder(Local.ChangedAt);
}

bool TKsRemoteThread::ContentChanged(TKsBackupSource& Local, const TKsBackupSource& Server)
{
    const TKsBackupParams& params = Settings().Params;
    const bool recent = ChangedSince(Local, Server.Item.RunStart);
    bool changed = false;
    if ((params.CompareFlags & kCompareArchiveBit) != 0 && params.UseArchiveBit &&
        Settings().BackupInfos.BackupSucceeded) {
        changed = IsArchiveBitSet(Local.Item.Attributes);
    } else {
        changed = CompareByCriteria(Local, Server, recent);
    }
    if (changed) {
        return true;
    }
    // Whatever the criteria say, other size is other content: never a properties update,
    // which would give the stored bytes a size they do not have.
    if (BothPlatformsHaveFeature(pfSize, kKsKernelPlatform, params.OriginalPlatform) &&
        Local.Item.Size != Server.Item.Size) {
        return true;
    }
    if (!recent) {
        return false;
    }
    // Written at or after the read that stored the version: a write within the same second,
    // or bytes replaced with their date kept, leave the size and the modification second as
    // they were. Only the content tells, read as the walk saw the file.
    HashLocal(Local);
    const TKsContentStamp& read = Local.HashStamp;
    const bool asWalked = Local.HashKnown && read.Size == Local.Item.Size &&
                          SameSecond(FileTimeToDateTime(read.Modified.tv_sec), Local.Item.Modification) &&
                          (Local.ChangedAt == 0 || read.Changed.tv_sec == Local.ChangedAt);
    return !asWalked || Server.Item.FileHash.empty() || !SameHash(Local.Item.FileHash, Server.Item.FileHash);
}

bool TKsRemoteThread::CompareByCriteria(TKsBackupSource& Local, const TKsBackupSource& Server, bool Recent)
{
    const uint8_t flags = Settings().Params.CompareFlags;
    if ((flags & kCompareSize) != 0 && Local.Item.Size != Server.Item.Size) {
        return true;
    }
    const bool sameDate = SameSecond(Local.Item.Modification, Server.Item.Modification);
    if ((flags & kCompareModification) != 0 && !sameDate) {
        return true;
    }
    if ((flags & kCompareContentMd5) != 0) {
        if (Settings().Params.TrustServerHash && sameDate && !Recent && !Server.Item.FileHash.empty()) {
            return false; // the stored content's hash stands for the file
        }
        HashLocal(Local);
        return !Local.HashKnown || !SameHash(Local.Item.FileHash, Server.Item.FileHash);
    }
    return (flags & (kCompareSize | kCompareModification | kCompareContentMd5)) == 0;
}

void TKsRemoteThread::HashLocal(TKsBackupSource& Local)
{
    TKsRootOfBackup* root = Root();
    // A large file on a slow disk takes long: the watchdog tells the server meanwhile.
    const TKsLocalWorkScope working(SessionID());
    Local.ComputeHash([&](const std::string& Path) { OnHashStart.Fire(*this, root, Path, Mode()); },
                      [&](const std::string& Path) { OnHashDone.Fire(*this, root, Path, Mode()); },
                      Settings().Params.FollowJunctions);
}

void TKsRemoteThread::Count(TKsRootOfBackup& Root, uint8_t Kind)
{
    Root.AddToCounter(Kind, 1);
    OnCounter.Fire(*this, &Root, Mode(), Kind, 1);
}
