// The engine's backup of the run's roots: the loop over the roots, the workers of each root,
// mirroring deletions to the server, and the snapshots around the backup.

#include <optional>
#include <string>
#include <vector>

#include "ksClientEvents.h"
#include "ksCoreEngine.h"
#include "ksDebugTrace.h"
#include "ksFileHelpers.h"
#include "ksFileTimes.h"
#include "ksReportNames.h"
#include "ksRunVerdict.h"
#include "ksScopeExit.h"
#include "ksSnapshots.h"
#include "ksText.h"

namespace {

void Trace(const char* Method)
{
    TraceCall(std::string("TKsBaseBackupClient.") + Method);
}

// The most files one DeleteFile of mirroring names.
constexpr size_t kMirrorBatchSize = 30;

// The failed folders of a root (its failed items that end with "/"), as the catalog compares
// the root's paths.
std::vector<std::string> FailedFolders(const TKsRootOfBackup& Root)
{
    std::vector<std::string> folders;
    for (const std::string& name : Root.FailedItems.Names()) {
        if (name.empty() || name.back() == '/') {
            folders.push_back(Root.PathKey(name));
        }
    }
    return folders;
}

// Whether Path lies below one of Folders (each as the root's PathKey gives it, ending with "/"
// or empty for the root).
bool BelowAny(const TKsRootOfBackup& Root, const std::vector<std::string>& Folders, const std::string& Path)
{
    if (Folders.empty()) {
        return false;
    }
    const std::string key = Root.PathKey(Path);
    for (const std::string& folder : Folders) {
        if (key.compare(0, folder.size(), folder) == 0) {
            return true;
        }
    }
    return false;
}

// The status of a snapshot call as the number its client event carries.
std::string StatusText(uint32_t Status)
{
    return std::to_string(static_cast<int32_t>(Status));
}

} // namespace

bool TKsBaseBackupClient::InternalBackup(TKsEngineMode)
{
    Trace("InternalBackup");
    TKsRootsOfBackup& roots = FSettings->Params.Roots;
    if (roots.Count() == 0) {
        OnNoRootToBackup.Fire(*this);
        return false;
    }
    OnBackupRootCount.Fire(*this, static_cast<int32_t>(roots.Count()));
    for (size_t index = 0; index < roots.Count(); ++index) {
        bool cancelled = false;
        const bool done = BackupRoot(roots[index], cancelled);
        if (FSettings->TransactionEnded()) {
            // Nothing more is asked in a transaction the server ended; the run tells it.
            return false;
        }
        if (cancelled) {
            if (FSettings->Params.ReportEvents) {
                SendClientEvent(ceCancelled, "");
            }
            return false;
        }
        if (!roots[index].ListingFailure.empty()) {
            // Without the server's list the walk cannot tell what changed nor what is gone:
            // the run stops, and what it would keep could be taken for a whole backup.
            KeepRefusal("GetRootVersions", roots[index].ListingFailure, 0,
                        Format("la liste des versions stock\xE9"
                               "es de \"%s\" n'a pu \xEAtre obtenue du serveur [%s]",
                               roots[index].LocalPath(), roots[index].ListingFailure));
            SendClientEvent(ceRunGivenUp, FRefusal);
            return false;
        }
        if (!done && (FSettings->BackupInfos.Options & kBackupOptionStopAtFailedRoot) != 0) {
            return false;
        }
    }
    // Every root missing: the run stored nothing, and is not kept as a run that did.
    const auto count = static_cast<int64_t>(roots.Count());
    return KsRunSucceeded(KsRunVerdict({true, count - FRootsMissing, FRootsMissing, roots.TotalFailures()}));
}

TScopeExit<std::function<void()>> TKsBaseBackupClient::BeginRootRun(TKsRootOfBackup& Root, uint8_t Mode)
{
    StopAllWorkers();
    OnRootStart.Fire(*this, &Root, Mode);
    Root.MarkStart();
    return TScopeExit<std::function<void()>>([this, &Root, Mode] {
        Root.MarkEnd();
        OnRootDone.Fire(*this, &Root, Mode);
    });
}

bool TKsBaseBackupClient::EnterRoot(TKsRootOfBackup& Root, uint8_t Mode)
{
    try {
        SetCurrentRoot(Root);
    } catch (...) {
        TraceFailure("TKsBaseBackupClient.SetCurrentRoot");
        OnSetRootFailed.Fire(*this, &Root, Mode);
        return false;
    }
    OnSetRootDone.Fire(*this, &Root, Mode);
    return true;
}

bool TKsBaseBackupClient::BackupRoot(TKsRootOfBackup& Root, bool& Cancelled)
{
    Trace("BackupRoot");
    const uint8_t mode = FCurrentMode;
    bool result = true;
    Cancelled = false;
    const auto done = BeginRootRun(Root, mode);
    try {
        if (!Root.LocalExists()) {
            RootUnavailable(Root);
            return false;
        }
        if (!EnterRoot(Root, mode)) {
            return true;
        }
        result = RunRootWorkers(Root, Cancelled);
    } catch (...) {
        TraceFailure("TKsBaseBackupClient.BackupRoot");
        result = false;
    }
    TellUntoldFailures(Root);
    return result;
}

void TKsBaseBackupClient::TellUntoldFailures(TKsRootOfBackup& Root)
{
    // The root is still the session's current one on the server, which counts each path once
    // whichever side named it first.
    for (const std::string& path : Root.UntoldFailures.Names()) {
        // A name that cannot travel is told as the worker would have told it: both notices in
        // the form reports show names, so that the report lists it under its own heading and
        // by a name that reads as itself, not with blanks in place of its control characters.
        const bool travels = NameTravels(path);
        const std::string shown = travels ? path : NameForReport(path);
        if ((!travels && !SendClientEvent(ceNameNotStorable, shown)) || !SendClientEvent(ceFileError, shown)) {
            TraceLine(Format("TKsBaseBackupClient.TellUntoldFailures: \"%s\" could not be told", shown));
        }
    }
    Root.UntoldFailures.Clear();
}

bool TKsBaseBackupClient::RunRootWorkers(TKsRootOfBackup& Root, bool& Cancelled)
{
    const uint8_t mode = FCurrentMode;
    bool result = true;
    {
        // Whatever happens, the workers are stopped and freed before the root ends (before
        // its result is read); a worker that failed fails the root.
        TScopeExit stopAll([&] {
            const int32_t putter = StopPutterThread();
            const int32_t remote = StopRemoteThread();
            const int32_t list = mode != 2 ? StopLocalListGen() : 0;
            if (putter != 0 || remote != 0 || list != 0 || mode == 2) {
                result = false;
            }
        });
        [&] {
            const bool pipeline = FSettings->Params.PipelineThreads;
            if (mode != 2) {
                // The walk writes back each file system it enters before reading from it.
                StartLocalListGen(&Root);
                if (!pipeline && !WaitAlone(LocalListMaker(), Root, Cancelled)) {
                    return;
                }
            }
            TKsVersionsListParams versions;
            // Every version stored so far, also while the clock repeats an hour: one stored in
            // its first pass is dated later than now, and would read as a file never stored.
            versions.Date = LatestLocalNow();
            versions.GetPV = true;
            versions.RestrictPathMode = 0;
            versions.RestrictPathDelim.clear();
            StartRemoteThread(&Root, nullptr, versions);
            if (!pipeline && !WaitAlone(RemoteThread(), Root, Cancelled)) {
                return;
            }
            // A crew of senders takes the files side by side: one file's round trips with the
            // server overlap another's reading, compression and encryption.
            StartPutterThreads(&Root, SenderCrewSize());

            bool allDone = false;
            for (;;) {
                if (!QueryContinue(&Root, mode)) {
                    Cancelled = true;
                    break;
                }
                try {
                    allDone = WaitForWorker(mode != 2 ? RemoteThread() : nullptr) && WaitForPutterThreads() &&
                              WaitForWorker(LocalListMaker());
                } catch (...) {
                    // A worker that finished with a non-zero return value.
                    result = false;
                    break;
                }
                if (allDone || PutterThreadsFailed() || WorkerFailed(LocalListMaker()) ||
                    (mode == 2 && WorkerFailed(RemoteThread()))) {
                    break;
                }
            }
            // Only a walk and a comparison that both ran to their end leave in the server-version
            // queue exactly the files gone here; after a cancel, a failed worker or a stop for the
            // quota, what is left there may still exist, and must not be deleted on the server.
            if (allDone && !Cancelled && WorkerSucceeded(LocalListMaker()) && WorkerSucceeded(RemoteThread()) &&
                PutterThreadsSucceeded() && FSettings->Params.Mirror && Root.IsFile == 0) {
                MirrorizeRootOnServerAfterBackup(Root);
            }
            // No file here carries an archive attribute: nothing to reset after the backup.
        }();
    }
    return result;
}

bool TKsBaseBackupClient::WaitAlone(TKsBaseBackupClientThread* Thread, TKsRootOfBackup& Root, bool& Cancelled)
{
    for (;;) {
        if (!QueryContinue(&Root, FCurrentMode)) {
            Cancelled = true;
            return false;
        }
        if (WaitForWorker(Thread)) {
            return true;
        }
    }
}

void TKsBaseBackupClient::RootUnavailable(TKsRootOfBackup& Root)
{
    Trace("RootUnavailable");
    // Sent whatever the run's event option says: the server counts it among the operation's
    // errors, so that a run that could not read its root is not recorded as a whole one.
    SendClientEvent(ceRootMissing, Root.LocalPath());
    ++FRootsMissing;
    FMissingRoots.push_back(Root.LocalPath());
    // Said in the trace as the host and the alert hear it, one root of several as well.
    TraceLine(Format("TKsBaseBackupClient.RootUnavailable: the root \"%s\" is missing (%d of the run's %d roots "
                     "so far)",
                     Root.LocalPath(), FRootsMissing, static_cast<int64_t>(FSettings->Params.Roots.Count())));
    OnRootUnavailable.Fire(*this, &Root, FCurrentMode);
}

void TKsBaseBackupClient::MirrorizeRootOnServerAfterBackup(TKsRootOfBackup& Root)
{
    Trace("MirrorizeRootOnServerAfterBackup");
    const uint8_t mode = FCurrentMode;
    TKsSharedBackupSources& left = Root.ServerVersions;
    if (left.Count() == 0) {
        return;
    }
    OnMirrorStart.Fire(*this, &Root, mode);
    TScopeExit end([&] { OnMirrorEnd.Fire(*this, &Root, mode); });
    // A folder that could not be listed hides files that still exist.
    const std::vector<std::string> failedFolders = FailedFolders(Root);
    TKsFileToDeleteArray batch;
    batch.reserve(kMirrorBatchSize);
    const auto send = [&] {
        const auto count = static_cast<int32_t>(batch.size());
        try {
            DeleteFiles(batch);
            Root.AddToCounter(rcMirrorDeleted, count);
            OnMirrorBatchResult.Fire(*this, &Root, mode, 1, count);
        } catch (...) {
            TraceFailure("TKsBaseBackupClient.DeleteFiles");
            Root.AddToCounter(rcFailures, count);
            for (const TKsFileToDelete& file : batch) {
                Root.UntoldFailures.Add(Root.ReportPath(file.FilePath));
            }
            OnMirrorBatchResult.Fire(*this, &Root, mode, 4, count);
        }
        batch.clear();
    };
    std::optional<TKsBackupSource> source;
    while (left.TakeFirst(0, source) == TKsTakeResult::trTaken && source) {
        const TKsFileVersionItem& item = source->Item;
        if (Root.FailedItems.Contains(item.RelativePath) || BelowAny(Root, failedFolders, item.RelativePath)) {
            continue; // it exists here but could not be read
        }
        batch.push_back(TKsFileToDelete{item.FileID, item.RelativePath});
        OnMirrorFileToDelete.Fire(*this, item, &Root, mode);
        if (batch.size() == kMirrorBatchSize) {
            send();
        }
    }
    if (!batch.empty()) {
        send();
    }
}

void TKsBaseBackupClient::OpenSnapshots()
{
    Trace("OpenSnapshots");
    TKsBackupParams& params = FSettings->Params;
    if (params.Roots.Count() == 0 || !params.UseShadowCopies) {
        return;
    }
    if (!SnapshotsAvailable()) {
        SendClientEvent(ceSnapshotsUnavailable, "");
        return;
    }
    OnSnapshotOpenStart.Fire(*this);
    std::vector<std::string> volumes;
    for (size_t index = 0; index < params.Roots.Count(); ++index) {
        volumes.push_back(VolumeRootOf(params.Roots[index].LocalPath()));
    }
    TKsSnapshotRequest request{};
    TKsSnapshotSetHandle handle;
    const uint32_t status =
        MakeSnapshotRequest(volumes, request) ? OpenSnapshotSet(request, handle) : kKsSnapshotFailed;
    const bool opened = !SnapshotFailed(status);
    if (!opened) {
        SendClientEvent(ceSnapshotsFailed, StatusText(status));
    } else {
        FSettings->SnapshotsActive = true;
        FSettings->SnapshotRequest = request;
        params.SnapshotSetID = handle.SetID;
        for (size_t index = 0; index < request.VolumeCount; ++index) {
            const std::string volume = KsFixedText(request.Volumes[index]);
            std::string translated;
            if (!TranslateToSnapshot(handle, volume, translated)) {
                SendClientEvent(ceVolumeWithoutSnapshot, volume);
            }
        }
    }
    OnSnapshotOpened.Fire(*this, opened);
}

void TKsBaseBackupClient::CloseSnapshots()
{
    Trace("CloseSnapshots");
    if (!FSettings->SnapshotsActive) {
        return;
    }
    OnSnapshotCloseStart.Fire(*this);
    const TKsSnapshotSetHandle handle{&CurrentSnapshotProvider(), FSettings->Params.SnapshotSetID};
    const uint32_t status = CloseSnapshotSet(handle);
    FSettings->SnapshotsActive = false;
    FSettings->Params.SnapshotSetID = -1;
    if (SnapshotFailed(status)) {
        SendClientEvent(ceSnapshotsReleaseFailed, StatusText(status));
    }
    OnSnapshotClosed.Fire(*this, !SnapshotFailed(status));
}
