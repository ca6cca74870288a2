// The engine's restore work: the restore roots of a run, the selection of chosen versions,
// and the workers of each restore root.

#include <string>

#include "ksBackupStack.h"
#include "ksClientEvents.h"
#include "ksCoreEngine.h"
#include "ksDebugTrace.h"
#include "ksFileTimes.h"
#include "ksRestoreFiles.h"
#include "ksScopeExit.h"

namespace {

void Trace(const char* Method)
{
    TraceCall(std::string("TKsBaseBackupClient.") + Method);
}

// The part of RelativePath below BasePath when it lies there (BasePath followed by "/"), else
// the whole of it.
std::string BelowBasePath(const std::string& RelativePath, std::string BasePath)
{
    while (!BasePath.empty() && BasePath.back() == '/') {
        BasePath.pop_back();
    }
    if (BasePath.empty()) {
        return RelativePath;
    }
    if (RelativePath.size() > BasePath.size() + 1 && RelativePath.compare(0, BasePath.size(), BasePath) == 0 &&
        RelativePath[BasePath.size()] == '/') {
        return RelativePath.substr(BasePath.size() + 1);
    }
    return RelativePath;
}

} // namespace

bool TKsBaseBackupClient::InternalRestore(TKsEngineMode Mode)
{
    Trace("InternalRestore");
    TKsBackupParams& params = FSettings->Params;
    if (params.Roots.Count() == 0) {
        OnNoRootToRestore.Fire(*this);
        return false;
    }
    FRestoreSettings->RestoreRoots.FillFromRoots(params.Roots, FSettings->ExecuteParams);
    return Mode == TKsEngineMode::ManualRestore ? RestoreChosenVersions(Mode) : RestoreWholeRoots();
}

bool TKsBaseBackupClient::RestoreWholeRoots()
{
    TKsRestoreRoots& roots = FRestoreSettings->RestoreRoots;
    const TKsExecuteParams& record = FSettings->ExecuteParams;
    OnRestoreRootCount.Fire(*this, static_cast<int32_t>(FSettings->Params.Roots.Count()));
    roots.SetOverwrite(record.RestoreOverwrite != 0);
    roots.SetUseArchiveBit(record.RestoreUseArchiveBit != 0);
    roots.SetGetPV(record.RestoreGetPV);
    roots.SetUseAsOfDate(record.RestoreAsOf != 0);
    if (record.RestoreAsOf != 0) {
        roots.SetAsOfDate(LocalSecondsToDateTime(record.RestoreAsOfDate));
    }
    roots.SetAttributeFlags(static_cast<uint8_t>(kKsRestoreAttributes | kKsRestoreDates |
                                                 (record.RestoreAttributeFlags & kKsRestoreOwner) |
                                                 (record.RestoreAttributeFlags & kKsRestoreRights)));
    bool allRestored = true;
    for (size_t index = 0; index < roots.Count(); ++index) {
        TKsRestoreRoot& root = roots[index];
        if (!root.Selected) {
            continue;
        }
        bool cancelled = false;
        const bool restored = RestoreRoot(root, cancelled);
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
        if (!restored && (FSettings->BackupInfos.Options & kBackupOptionStopAtFailedRoot) != 0) {
            return false;
        }
        // The other roots are restored all the same; the run fails at the end.
        allRestored = allRestored && restored;
    }
    return allRestored;
}

bool TKsBaseBackupClient::RestoreChosenVersions(TKsEngineMode Mode)
{
    const uint8_t mode = KsModeByte(Mode);
    TKsRestoreRoots& roots = FRestoreSettings->RestoreRoots;
    const TKsExecuteParams& record = FSettings->ExecuteParams;
    const int32_t entries = record.ManualItems != nullptr ? record.ManualItemCount : 0;
    int32_t total = 0;
    for (int32_t index = 0; index < entries; ++index) {
        total += record.ManualItems[index].Count > 0 ? record.ManualItems[index].Count : 0;
    }
    OnManualRestoreTotal.Fire(*this, mode, total);
    {
        TScopeExit prepared([&] { OnManualRestorePrepared.Fire(*this, mode); });
        int64_t currentRoot = -1;
        bool rootSet = false;
        for (int32_t index = 0; index < entries; ++index) {
            const TKsManualRestoreItem& entry = record.ManualItems[index];
            if (!QueryContinue(nullptr, mode)) {
                if (FSettings->Params.ReportEvents) {
                    SendClientEvent(ceCancelled, "");
                }
                return false;
            }
            const int32_t count = entry.VersionIDs != nullptr && entry.Count > 0 ? entry.Count : 0;
            TKsRestoreRoot* root = nullptr;
            for (size_t at = 0; at < roots.Count(); ++at) {
                if (roots[at].BackupRoot != nullptr && roots[at].BackupRoot->ID == entry.RootID) {
                    root = &roots[at];
                    break;
                }
            }
            if (root == nullptr) {
                OnManualVersionMissing.Fire(*this, mode, count > 0 ? entry.VersionIDs[0] : -1);
                continue;
            }
            if (!rootSet || currentRoot != entry.RootID) {
                SetCurrentRoot(*root->BackupRoot);
                currentRoot = entry.RootID;
                rootSet = true;
            }
            const std::string destination = KsFixedText(entry.Path);
            const std::string basePath =
                TranslateRelativePath(KsFixedText(entry.BasePath), FSettings->Params.OriginalPlatform);
            for (int32_t at = 0; at < count; ++at) {
                const int64_t versionID = entry.VersionIDs[at];
                TKsFileVersionItem item;
                if (!DownloadFileMetadatas(versionID, item)) {
                    OnManualVersionMissing.Fire(*this, mode, versionID);
                } else {
                    if (count == 1) {
                        root->Versions.emplace_back(item, destination, versionID);
                    } else {
                        const std::string relative =
                            TranslateRelativePath(item.RelativePath, FSettings->Params.OriginalPlatform);
                        root->Versions.emplace_back(item, destination, BelowBasePath(relative, basePath), versionID);
                    }
                    OnManualVersionAdded.Fire(*this, mode, versionID);
                }
                if (count > 1 && !QueryContinue(nullptr, mode)) {
                    break;
                }
            }
        }
    }
    const size_t withVersions = roots.CountWithVersions();
    if (withVersions == 0) {
        // Nothing chosen is on the server: a restore that restored nothing did not succeed.
        OnNoRootToRestore.Fire(*this);
        return false;
    }
    OnRestoreRootCount.Fire(*this, static_cast<int32_t>(withVersions));
    bool allRestored = true;
    for (size_t index = 0; index < roots.Count(); ++index) {
        TKsRestoreRoot& root = roots[index];
        if (root.Versions.empty()) {
            continue;
        }
        bool cancelled = false;
        const bool restored = ManualRestoreRoot(root, cancelled);
        if (cancelled) {
            if (FSettings->Params.ReportEvents) {
                SendClientEvent(ceCancelled, "");
            }
            return false;
        }
        if (!restored && (FSettings->BackupInfos.Options & kBackupOptionStopAtFailedRoot) != 0) {
            return false;
        }
        allRestored = allRestored && restored;
    }
    return allRestored;
}

bool TKsBaseBackupClient::DownloadFileMetadatas(int64_t VersionID, TKsFileVersionItem& Item)
{
    Trace("DownloadFileMetadatas");
    try {
        TKsConnection& handler = ConnectedMainSocket().IOHandler();
        TKsBackupStack::WriteDownloadFileMetadatasRequest(handler, FSessionID, VersionID);
        TKsBackupStack::ReadDownloadFileMetadatasResponse(handler, Item);
        return true;
    } catch (...) {
        TraceFailure("TKsBaseBackupClient.DownloadFileMetadatas");
        return false;
    }
}

bool TKsBaseBackupClient::RestoreRoot(TKsRestoreRoot& RestoreRoot, bool& Cancelled)
{
    Trace("RestoreRoot");
    Cancelled = false;
    bool result = true;
    TRoot root = RestoreRoot.BackupRoot;
    const uint8_t mode = FCurrentMode;
    const auto done = BeginRootRun(*root, mode);
    if (!EnterRoot(*root, mode)) {
        return result;
    }
    if (RestoreRoot.Elsewhere()) {
        SendClientEvent(ceRestoredTo, RestoreRoot.Destination());
    }

    TKsVersionsListParams params;
    // Now: every version stored so far, also one dated in the first pass of an hour the clock
    // repeats now.
    params.Date = RestoreRoot.UseAsOfDate ? RestoreRoot.AsOfDate : LatestLocalNow();
    params.GetPV = RestoreRoot.GetPV != 0;
    StartRemoteThread(root, &RestoreRoot, params);
    // A crew of restore threads takes the versions side by side: one file's transfer and
    // decoding overlap another's writing and putting in place.
    StartRestoreThreads(RestoreRoot, RestoreCrewSize());
    try {
        for (;;) {
            if (!QueryContinue(root, mode)) {
                Cancelled = true;
                break;
            }
            // A worker that failed ends the wait, the others are stopped below.
            if (!WaitForWorker(RemoteThread())) {
                if (RestoreThreadsFailed()) {
                    result = false;
                    break;
                }
                continue;
            }
            if (!WaitForRestoreThreads()) {
                continue;
            }
            break;
        }
    } catch (...) {
        // A worker ended with a non-zero return value: a file failed (its failure is
        // counted) or the versions could not be listed. The root fails; the other roots are
        // still restored, then the run fails.
        result = false;
    }
    if (!Cancelled && WorkerSucceeded(RemoteThread()) && FSettings->Params.ResetArchiveBits) {
        ResetArchAttr(RestoreRoot);
    }
    if (StopRestoreThread() != 0) {
        result = false;
    }
    if (StopRemoteThread() != 0) {
        result = false;
    }
    // No thread writes any more: a folder made only for files that all failed goes.
    RestoreRoot.MadeFolders.RemoveEmpty();
    TellUntoldFailures(*root);
    return result;
}

bool TKsBaseBackupClient::ManualRestoreRoot(TKsRestoreRoot& RestoreRoot, bool& Cancelled)
{
    Trace("ManualRestoreRoot");
    Cancelled = false;
    TRoot root = RestoreRoot.BackupRoot;
    const uint8_t mode = FCurrentMode;
    const auto done = BeginRootRun(*root, mode);
    if (!EnterRoot(*root, mode)) {
        return true;
    }
    StartRestoreThread(RestoreRoot);
    try {
        for (;;) {
            if (!QueryContinue(root, mode)) {
                Cancelled = true;
                break;
            }
            if (WaitForWorker(RestoreThread())) {
                break;
            }
        }
    } catch (...) {
        // A version failed: the stop below gives its return value.
    }
    const bool restored = StopRestoreThread() == 0;
    RestoreRoot.MadeFolders.RemoveEmpty();
    return restored;
}

void TKsBaseBackupClient::ResetArchAttr(TKsRestoreRoot& /*RestoreRoot*/)
{
    // No file here carries an archive attribute: nothing to clear, no event to fire.
    Trace("ResetArchAttr");
}
