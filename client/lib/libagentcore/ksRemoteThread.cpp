// The remote comparison thread: the server's versions of a root, and the decision for every
// local file the list maker finds.

#include <cassert>
#include <cctype>
#include <optional>
#include <thread>
#include <utility>

#include "ksBackupSettings.h"
#include "ksCoreEngine.h"
#include "ksDebugTrace.h"
#include "ksEngineThreads.h"
#include "ksFileHelpers.h"
#include "ksPlatforms.h"
#include "ksRoots.h"
#include "ksSharedBackupItemsList.h"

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
    try {
        if (!GetRemoteList(root)) {
            SetReturnValue(1);
        } else if (Mode() == 1 || Mode() == 2) {
            BackupScenario(root);
        }
    } catch (...) {
        TraceThread("TKsRemoteThread", "Stopping thread");
        throw;
    }
    TraceThread("TKsRemoteThread", "Stopping thread");
}

bool TKsRemoteThread::GetRemoteList(TKsRootOfBackup& Root)
{
    OnRemoteListStart.Fire(*this, &Root, Mode());
    bool listed = false;
    try {
        Connect();
        TKsBaseClientSocket& socket = Socket();
        TKsBackupStack::WriteGetRootVersionsRequest(socket.IOHandler(), SessionID(), FVersionsListParams);
        std::optional<TKsBackupSource> stale;
        while (Root.ServerVersions.TakeFirst(0, stale) == TKsTakeResult::trTaken) {
        }
        TKsFileVersionItems items;
        TKsBackupStack::ReadGetRootVersionsResponse(socket.IOHandler(), items);
        const std::string& rootPath = Root.LocalPath();
        for (TKsFileVersionItem& item : items) {
            // Sources carry their own copy; the event sees it before it goes into the queue.
            TKsBackupSource source(std::move(item), std::string(), Root.IsFile != 0, rootPath);
            OnRemoteVersion.Fire(*this, source.Item, &Root, Mode());
            Root.ServerVersions.Add(std::move(source));
            Count(Root, rcServerVersions);
        }
        listed = true;
    } catch (const std::exception& Error) {
        TraceThread("TKsRemoteThread", std::string("Listing failed: ") + Error.what());
    }
    Disconnect();
    if (listed) {
        OnRemoteListDone.Fire(*this, &Root, Mode());
    } else {
        OnRemoteListFailed.Fire(*this, &Root, Mode());
    }
    return listed;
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

void TKsRemoteThread::Decide(TKsRootOfBackup& Root, TKsBackupSource& Local)
{
    const TKsBackupParams& params = Settings().Params;
    std::optional<TKsBackupSource> server = Root.ServerVersions.TakeByPath(Local.Item.RelativePath);
    if (!server) {
        Local.State = 2;
    } else {
        bool changed = true;
        bool metadata = true;
        if ((params.CompareFlags & kCompareArchiveBit) != 0 && params.UseArchiveBit &&
            Settings().BackupInfos.BackupSucceeded) {
            changed = IsArchiveBitSet(Local.Item.Attributes);
        } else {
            changed = CompareByCriteria(Local, *server);
        }
        if (!changed) {
            metadata = params.CompareMetadata && !SameMetadata(Local.Item, server->Item, params.OriginalPlatform);
        }
        Local.Item.FileID = server->Item.FileID;
        Local.Item.VersionID = server->Item.VersionID;
        Local.State = changed ? 2 : (metadata ? 1 : 0);
    }
    if (Local.State != 0) {
        if ((params.CompareFlags & kCompareContentMd5) != 0) {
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

bool TKsRemoteThread::CompareByCriteria(TKsBackupSource& Local, const TKsBackupSource& Server)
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
        if (Settings().Params.TrustServerHash && sameDate && !Server.Item.FileHash.empty()) {
            Local.SetHash(Server.Item.FileHash);
        } else {
            HashLocal(Local);
        }
        return !SameHash(Local.Item.FileHash, Server.Item.FileHash);
    }
    return (flags & (kCompareSize | kCompareModification | kCompareContentMd5)) == 0;
}

void TKsRemoteThread::HashLocal(TKsBackupSource& Local)
{
    TKsRootOfBackup* root = Root();
    Local.ComputeHash([&](const std::string& Path) { OnHashStart.Fire(*this, root, Path, Mode()); },
                      [&](const std::string& Path) { OnHashDone.Fire(*this, root, Path, Mode()); });
}

void TKsRemoteThread::Count(TKsRootOfBackup& Root, uint8_t Kind)
{
    Root.AddToCounter(Kind, 1);
    OnCounter.Fire(*this, &Root, Mode(), Kind, 1);
}
