#include "ksReportedCopies.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "ksAdminCommands.h"
#include "ksBackupServer.h"
#include "ksBlockStack.h"
#include "ksClock.h"
#include "ksDbFileVersions.h"
#include "ksDriverSessionCatalog.h"
#include "ksLogger.h"
#include "ksServerStorageManager.h"
#include "ksText.h"

TKsReportedCopies::TKsReportedCopies(TKsBackupServer& Server) : FServer(Server) {}

TKsReportedCopies::~TKsReportedCopies()
{
    Stop();
}

void TKsReportedCopies::Queue(int64_t BackupId, int64_t VersionId, const std::string& SessionText, TWord Word)
{
    const TItem item{BackupId, VersionId, SessionText, Word != TWord::Other};
    std::optional<TItem> kept; // the word kept in the catalog instead of waiting in memory
    bool readLately = false;
    {
        TKsMutexLock guard(FLock);
        if (FStopping) {
            return;
        }
        readLately = !item.AtOnce && ReadWholeLately(VersionId);
        if (!readLately) {
            TBackupWords& words = FBackups[BackupId];
            // The first word on a backup since the start: an earlier start may have kept some.
            if (FSeen.insert(BackupId).second) {
                words.Kept = true;
            }
            const auto afterAtOnce = [&words]() KS_NO_THREAD_SAFETY_ANALYSIS {
                return std::find_if(words.Items.begin(), words.Items.end(),
                                    [](const TItem& Waiting) { return !Waiting.AtOnce; });
            };
            if (FQueued.count({BackupId, VersionId}) != 0) {
                const auto waiting =
                    std::find_if(words.Items.begin(), words.Items.end(),
                                 [VersionId](const TItem& Waiting) { return Waiting.VersionId == VersionId; });
                if (item.AtOnce && waiting != words.Items.end() && !waiting->AtOnce) {
                    words.Items.erase(waiting);
                    words.Items.insert(afterAtOnce(), item);
                } else if (item.AtOnce && waiting == words.Items.end()) {
                    // Read right now, maybe before what the word tells of: read again after.
                    words.Items.insert(afterAtOnce(), item);
                    ++FWaiting;
                }
            } else if (words.Items.size() < kBackupShare && FWaiting < kMostWaiting) {
                words.Items.insert(item.AtOnce ? afterAtOnce() : words.Items.end(), item);
                ++FWaiting;
                FQueued.insert({BackupId, VersionId});
            } else if (item.AtOnce && !words.Items.empty() && !words.Items.back().AtOnce) {
                // A word read at once takes the place of the last that is not.
                kept = words.Items.back();
                words.Items.pop_back();
                FQueued.erase({BackupId, kept->VersionId});
                words.Items.insert(afterAtOnce(), item);
                FQueued.insert({BackupId, VersionId});
            } else {
                kept = item;
            }
            if (words.Items.empty() && !words.Kept && !kept) {
                FBackups.erase(BackupId);
            }
            if (!FReader.joinable()) {
                FReader = std::thread([this] { Run(); });
            }
        }
    }
    if (readLately) {
        FServer.Log(kLogWarning,
                    CopyText(item) + Format(" was found whole by a read less than %d hours ago: it is not read again "
                                            "before they have passed, unless its owner or a block that fails its "
                                            "hash names it.",
                                            static_cast<int64_t>(kRereadPeriod.count())));
        return;
    }
    if (kept && Keep(*kept)) {
        TKsMutexLock guard(FLock);
        if (!FStopping) {
            TBackupWords& words = FBackups[BackupId];
            words.Kept = true;
            ++words.KeptCount;
        }
    }
    FChanged.notify_all();
}

void TKsReportedCopies::Stop()
{
    std::thread reader;
    std::vector<int64_t> waiting;
    {
        TKsMutexLock guard(FLock);
        FStopping = true;
        for (const auto& [backupId, words] : FBackups) {
            for (const TItem& item : words.Items) {
                waiting.push_back(item.VersionId);
            }
        }
        FBackups.clear();
        FWaiting = 0;
        FQueued.clear();
        FSeen.clear();
        reader = std::move(FReader);
    }
    FChanged.notify_all();
    if (reader.joinable()) {
        reader.join();
    }
    // What waits in memory waits in the catalog: read after the next start.
    if (!waiting.empty()) {
        try {
            if (const std::shared_ptr<TKsCatalogPool> pool = FServer.TransactionCatalog()) {
                const std::unique_ptr<TKsDriverSessionCatalog> catalog =
                    TKsDriverSessionCatalog::Open(pool, ServerSettings().DBSettings, 0);
                TKsDbFileVersions versions(catalog->Driver());
                for (const int64_t versionId : waiting) {
                    versions.MarkVersionReported(versionId, true);
                }
                catalog->Driver().CommitAndRestart();
            }
        } catch (const std::exception& E) {
            FServer.Log(kLogCritical, Format("Error while keeping %d damaged copies that wait for their read in the "
                                             "catalog: %s",
                                             static_cast<int64_t>(waiting.size()), E.what()));
        }
    }
    TKsMutexLock guard(FLock);
    FStopping = false;
}

void TKsReportedCopies::Run()
{
    for (;;) {
        TItem item;
        int64_t fetch = -1;
        {
            TKsMutexLock guard(FLock);
            guard.Wait(FChanged, [this]() KS_NO_THREAD_SAFETY_ANALYSIS { return FStopping || !FBackups.empty(); });
            if (FStopping) {
                return;
            }
            TakeNext(item, fetch);
        }
        if (fetch >= 0) {
            FetchKept(fetch);
            continue;
        }
        int64_t bytes = 0;
        bool whole = false;
        bool failed = false;
        try {
            bytes = Check(item, whole);
        } catch (const std::exception& E) {
            failed = true;
            // Read again when a client next reports it.
            FServer.Log(kLogCritical, Format("Error while checking the stored copy of version #%d (backup #%d): %s",
                                             item.VersionId, item.BackupId, E.what()));
        }
        TKsMutexLock guard(FLock);
        const auto words = FBackups.find(item.BackupId);
        const bool again = words != FBackups.end() &&
                           std::any_of(words->second.Items.begin(), words->second.Items.end(),
                                       [&item](const TItem& Waiting) { return Waiting.VersionId == item.VersionId; });
        if (!again) {
            FQueued.erase({item.BackupId, item.VersionId});
        }
        if (whole) {
            RememberWhole(item.VersionId);
        } else {
            FFoundWhole.erase(item.VersionId);
        }
        // The pace: the next read waits as long as this one's bytes take at the bounded rate. A
        // read that failed (its catalog or its storage out of reach) may have left its word kept
        // in the catalog, fetched again at once: it waits kFailedReadPause, so that the reader
        // does not spin on it.
        const auto pause = failed ? kFailedReadPause : std::chrono::milliseconds(bytes * 1000 / kReadBytesPerSecond);
        if (guard.WaitFor(FChanged, pause, [this]() KS_NO_THREAD_SAFETY_ANALYSIS { return FStopping; })) {
            return;
        }
    }
}

void TKsReportedCopies::TakeNext(TItem& Item, int64_t& Fetch)
{
    // Every backup listed has words waiting in memory or kept in the catalog.
    auto next = FBackups.upper_bound(FLastServed);
    if (next == FBackups.end()) {
        next = FBackups.begin();
    }
    TBackupWords& words = next->second;
    if (words.Items.empty()) {
        // Its turn stays: its first kept word is read next.
        Fetch = next->first;
        return;
    }
    FLastServed = next->first;
    Item = std::move(words.Items.front());
    words.Items.pop_front();
    --FWaiting;
    if (words.Items.empty() && !words.Kept) {
        FBackups.erase(next);
    }
}

void TKsReportedCopies::FetchKept(int64_t BackupId)
{
    uint64_t keptBefore = 0;
    {
        TKsMutexLock guard(FLock);
        const auto words = FBackups.find(BackupId);
        keptBefore = words == FBackups.end() ? 0 : words->second.KeptCount;
    }
    std::vector<int64_t> kept;
    bool failed = false;
    try {
        if (const std::shared_ptr<TKsCatalogPool> pool = FServer.TransactionCatalog()) {
            const std::unique_ptr<TKsDriverSessionCatalog> catalog =
                TKsDriverSessionCatalog::Open(pool, ServerSettings().DBSettings, 0);
            kept = TKsDbFileVersions(catalog->Driver()).ReportedVersions(BackupId, static_cast<int32_t>(kBackupShare));
            catalog->Driver().EndTransactionAndRestart(kKsEndRollback);
        }
    } catch (const std::exception& E) {
        // Looked for again when a word on the backup next comes.
        failed = true;
        FServer.Log(kLogCritical, Format("Error while looking for the damaged copies of backup #%d that wait for their "
                                         "read: %s",
                                         BackupId, E.what()));
    }
    TKsMutexLock guard(FLock);
    if (failed) {
        FSeen.erase(BackupId);
    }
    const auto words = FBackups.find(BackupId);
    if (words == FBackups.end()) {
        return;
    }
    size_t taken = 0;
    for (const int64_t versionId : kept) {
        if (FQueued.count({BackupId, versionId}) != 0) {
            ++taken;
            continue;
        }
        // One at least, whatever the other backups hold: its turn is its read.
        if (words->second.Items.size() >= kBackupShare ||
            (FWaiting >= kMostWaiting && !words->second.Items.empty())) {
            break;
        }
        words->second.Items.push_back({BackupId, versionId, "", false});
        ++FWaiting;
        FQueued.insert({BackupId, versionId});
        ++taken;
    }
    // All of them in memory now: the catalog keeps no other, unless one was kept meanwhile.
    if ((failed || (kept.size() < kBackupShare && taken == kept.size())) &&
        words->second.KeptCount == keptBefore) {
        words->second.Kept = false;
    }
    if (words->second.Items.empty() && !words->second.Kept) {
        FBackups.erase(words);
    }
}

bool TKsReportedCopies::Keep(const TItem& Item)
{
    try {
        const std::shared_ptr<TKsCatalogPool> pool = FServer.TransactionCatalog();
        if (!pool) {
            return false;
        }
        const std::unique_ptr<TKsDriverSessionCatalog> catalog =
            TKsDriverSessionCatalog::Open(pool, ServerSettings().DBSettings, 0);
        TKsDbFileVersions(catalog->Driver()).MarkVersionReported(Item.VersionId, true);
        catalog->Driver().CommitAndRestart();
    } catch (const std::exception& E) {
        FServer.Log(kLogCritical, CopyText(Item) + " cannot wait for its read in the catalog: " + E.what());
        return false;
    }
    // A flood of words, worth the administrator's knowing.
    FServer.Log(kLogWarning, CopyText(Item) + Format(" waits for its read in the catalog: its backup's %d places "
                                                         "in the reader's queue are taken.",
                                                         static_cast<int64_t>(kBackupShare)));
    return true;
}

void TKsReportedCopies::RememberWhole(int64_t VersionId)
{
    const TClock::time_point now = TClock::now();
    FFoundWhole[VersionId] = now;
    FFoundWholeOrder.emplace_back(now, VersionId);
    while (FFoundWholeOrder.size() > kMostRemembered) {
        ForgetFirstWhole();
    }
}

bool TKsReportedCopies::ReadWholeLately(int64_t VersionId)
{
    const TClock::time_point since = TClock::now() - kRereadPeriod;
    while (!FFoundWholeOrder.empty() && FFoundWholeOrder.front().first <= since) {
        ForgetFirstWhole();
    }
    return FFoundWhole.count(VersionId) != 0;
}

void TKsReportedCopies::ForgetFirstWhole()
{
    const auto [when, versionId] = FFoundWholeOrder.front();
    FFoundWholeOrder.pop_front();
    // A later read of the same copy has a later entry of its own: only the entry that still
    // dates the copy forgets it.
    const auto found = FFoundWhole.find(versionId);
    if (found != FFoundWhole.end() && found->second == when) {
        FFoundWhole.erase(found);
    }
}

std::string TKsReportedCopies::CopyText(const TItem& Item)
{
    if (Item.SessionText.empty()) {
        return Format("The stored copy of version #%d (backup #%d) that a client found damaged", Item.VersionId,
                      Item.BackupId);
    }
    return Format("The stored copy of version #%d (backup #%d) that the client of session %s found damaged",
                  Item.VersionId, Item.BackupId, Item.SessionText);
}

int64_t TKsReportedCopies::Check(const TItem& Item, bool& FoundWhole)
{
    const std::shared_ptr<TKsCatalogPool> pool = FServer.TransactionCatalog();
    if (!pool) {
        return 0;
    }
    const std::unique_ptr<TKsDriverSessionCatalog> catalog =
        TKsDriverSessionCatalog::Open(pool, ServerSettings().DBSettings, 0);
    TKsServerDbDriver& db = catalog->Driver();
    TKsDbFileVersions versions(db);
    const std::string copy = CopyText(Item);
    TKsDbFileVersions::TVersionCopy live;
    if (!versions.ReadVersionCopy(Item.VersionId, Item.BackupId, live)) {
        FServer.Log(kLogInformation, copy + " is no longer kept: it is not read.");
        return 0;
    }
    if ((live.StorageOpts & kKsStorageOptReported) != 0) {
        // Its word is dealt with now, whatever the read finds.
        versions.MarkVersionReported(Item.VersionId, false);
        db.CommitAndRestart();
    }
    if (!live.Live) {
        // An older version a restore as of a date gave back: kept, but the next backup run
        // would not store its file again for it, so a mark would change nothing.
        FServer.Log(kLogInformation, copy + " is kept but is not its file's current version: it is not read.");
        return 0;
    }
    if ((live.StorageOpts & kKsStorageOptDamaged) != 0) {
        FServer.Log(kLogInformation, copy + " is marked damaged already: it is not read again.");
        return 0;
    }
    TKsBackupStruct backup{};
    db.GetBackupInfo(backup, Item.BackupId);
    bool sound = false;
    std::string failure; // said in this reader's own line: the copy is logged once
    {
        // Opened for reading, as a restore opens it: nothing else holds the backup for it.
        TKsAdminStorage storage(FServer, db, backup, Now(), tkRestore);
        TKsBlockBuffer buffer;
        sound = storage.Storage().VerifyStoredFile(live.StorageID, buffer, &failure);
        storage.Close();
    }
    if (sound) {
        FoundWhole = true;
        db.EndTransactionAndRestart(kKsEndRollback);
        // A faulty line, or a client's false word: the administrator should know either.
        FServer.Log(kLogWarning, copy + " reads whole on the server: it is not marked.");
        return live.StoredSize;
    }
    // A run that ended the version may have deleted its stored file meanwhile: only a version
    // still live after the read has a damaged copy.
    db.EndTransactionAndRestart(kKsEndRollback);
    TKsDbFileVersions::TVersionCopy after;
    if (!versions.ReadVersionCopy(Item.VersionId, Item.BackupId, after) || !after.Live ||
        after.StorageID != live.StorageID) {
        FServer.Log(kLogInformation, copy + " was ended by a run or deleted while it was read: it is not marked.");
        return live.StoredSize;
    }
    versions.MarkVersionDamaged(Item.VersionId);
    db.CommitAndRestart();
    FServer.Log(kLogWarning, copy + " fails the server's read too (" + failure +
                                 "): its file is stored again by the next backup run.");
    return live.StoredSize;
}
