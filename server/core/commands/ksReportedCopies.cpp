#include "ksReportedCopies.h"

#include <chrono>
#include <exception>
#include <memory>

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

void TKsReportedCopies::Queue(int64_t BackupId, int64_t VersionId, const std::string& SessionText)
{
    bool full = false;
    {
        TKsMutexLock guard(FLock);
        if (FStopping || FQueued.count({BackupId, VersionId}) != 0) {
            return;
        }
        full = FWaiting.size() >= kMostWaiting;
        if (!full) {
            FWaiting.push_back({BackupId, VersionId, SessionText});
            FQueued.insert({BackupId, VersionId});
            if (!FReader.joinable()) {
                FReader = std::thread([this] { Run(); });
            }
        }
    }
    if (full) {
        FServer.Log(kLogWarning, Format("The stored copy of version #%d (backup #%d) that the client of session %s "
                                        "found damaged is not read: %d copies wait for their read already.",
                                        VersionId, BackupId, SessionText, static_cast<int64_t>(kMostWaiting)));
        return;
    }
    FChanged.notify_all();
}

void TKsReportedCopies::Stop()
{
    std::thread reader;
    {
        TKsMutexLock guard(FLock);
        FStopping = true;
        FWaiting.clear();
        FQueued.clear();
        reader = std::move(FReader);
    }
    FChanged.notify_all();
    if (reader.joinable()) {
        reader.join();
    }
    TKsMutexLock guard(FLock);
    FStopping = false;
}

void TKsReportedCopies::Run()
{
    for (;;) {
        TItem item;
        {
            TKsMutexLock guard(FLock);
            guard.Wait(FChanged, [this]() KS_NO_THREAD_SAFETY_ANALYSIS { return FStopping || !FWaiting.empty(); });
            if (FStopping) {
                return;
            }
            item = FWaiting.front();
            FWaiting.pop_front();
        }
        int64_t bytes = 0;
        try {
            bytes = Check(item);
        } catch (const std::exception& E) {
            // Read again when a client next reports it.
            FServer.Log(kLogCritical, Format("Error while checking the stored copy of version #%d (backup #%d): %s",
                                             item.VersionId, item.BackupId, E.what()));
        }
        TKsMutexLock guard(FLock);
        FQueued.erase({item.BackupId, item.VersionId});
        // The pace: the next read waits as long as this one's bytes take at the bounded rate.
        const auto pause = std::chrono::milliseconds(bytes * 1000 / kReadBytesPerSecond);
        if (guard.WaitFor(FChanged, pause, [this]() KS_NO_THREAD_SAFETY_ANALYSIS { return FStopping; })) {
            return;
        }
    }
}

int64_t TKsReportedCopies::Check(const TItem& Item)
{
    const std::shared_ptr<TKsCatalogPool> pool = FServer.TransactionCatalog();
    if (!pool) {
        return 0;
    }
    const std::unique_ptr<TKsDriverSessionCatalog> catalog =
        TKsDriverSessionCatalog::Open(pool, ServerSettings().DBSettings, 0);
    TKsServerDbDriver& db = catalog->Driver();
    TKsDbFileVersions versions(db);
    const std::string copy = Format("The stored copy of version #%d (backup #%d) that the client of session %s found "
                                    "damaged",
                                    Item.VersionId, Item.BackupId, Item.SessionText);
    TKsDbFileVersions::TVersionCopy live;
    if (!versions.ReadVersionCopy(Item.VersionId, Item.BackupId, live)) {
        FServer.Log(kLogInformation, copy + " is no longer kept: it is not read.");
        return 0;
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
    if ((live.StorageOpts & kKsStorageOptFoundSound) != 0) {
        // The same word on a sound copy again: a faulty line, or a client that insists.
        FServer.Log(kLogWarning, copy + " was found whole by an earlier read: it is not read again.");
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
        versions.MarkVersionFoundSound(Item.VersionId);
        db.CommitAndRestart();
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
