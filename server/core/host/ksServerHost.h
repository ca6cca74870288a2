#pragma once
// The backup server as vaultd and vaultrun run it: the command server with its server-wide
// catalog driver, the users of the catalog in memory, the crash clean-up of the storage and
// the attached volumes, switched on and off in this order:
//
//   on:  single-instance lock, run-as-user line, settings, the mail sender on its spool (the
//        mails the last stop kept go first), listening address and port probe, state
//        "disabled", catalog cache cleared, catalog connection and structure upgrade, writer
//        identity, purge of old operation records, the runs in flight recorded as
//        interrupted, the roots' usage rows recounted, attached volumes, users, crash
//        clean-up, state "running", listening;
//   off: running commands waited for, sessions removed, users stopped, listening stopped,
//        the reads of reported copies stopped, the mail sender stopped (what it could not
//        send stays spooled), catalog disconnected and its pool emptied, lock released,
//        volumes unmounted.
//
// A start that fails undoes what it did (catalog connection, volumes, lock) and raises, so a
// later start in the same process begins afresh.
//
// Locks: FSwitchLock serialises SetActive (taken before anything of the command server);
// FServerDbLock (BeginServerDbWork) guards every use of the server-wide driver by commands
// and the user loading; the start-up uses the driver before listening, under FSwitchLock only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ksBackupServer.h"
#include "ksCacheEngine.h"
#include "ksDriverUsersCatalog.h"
#include "ksKestrumDbDriver.h"
#include "ksMailSender.h"
#include "ksMutex.h"
#include "ksProcessLock.h"
#include "ksServerPaths.h"
#include "ksUsersManager.h"
#include "ksVolumeMounts.h"

// The folder of the mails queued and not sent yet, in the etc folder.
inline constexpr const char* kKsMailQueueFolderName = "mailqueue";
// Why a run that the server's end cut off failed, in its report.
inline constexpr const char* kKsRunInterruptedText =
    "The server ended while the run was in progress: the run was interrupted.";
// The attached volumes file, in the etc folder.
inline constexpr const char* kKsAttachedVolumesFileName = "attachedvolumes.ksconf";

// One section of the attached volumes file.
struct TKsAttachedVolume {
    std::string PathName;
    std::string VolumeName;
    std::string UserName;
    std::string Password;
};

// The sections of an attached volumes text in file order, each key's first value (keys
// without regard to case, missing keys empty), a trailing "/" or "\" of PathName and
// VolumeName removed, UserName and Password cut to 127 characters.
std::vector<TKsAttachedVolume> ParseAttachedVolumes(const std::string& Text);

// Date-time moved by a number of calendar months, the day kept or cut to the month's last.
TDateTime IncMonth(TDateTime Value, int32_t Months);

class TKsServerHost : public TKsBackupServer {
public:
    // Mounter nullptr: the real one. The server-wide driver is made on the configuration's
    // database settings (re-read at every start) with the embedded client library.
    explicit TKsServerHost(const TKsServerOptions& Options = {}, std::unique_ptr<TKsVolumeMounter> Mounter = nullptr);
    ~TKsServerHost() override;

    // The start-up and shut-down above; nothing when Value is the current state. Never from
    // a connection thread.
    void SetActive(bool Value) override;

    // Asked of the server-wide driver under the server-wide catalog lock; false when the
    // catalog cannot answer. Lock order: the session lock, then the server-wide catalog lock.
    bool IsBackupOfUser(int64_t BackupId, int64_t UserId) override;

    // The server management commands' catalog work: the cache emptied; a catalog backup or
    // restore through the services API with the server-wide driver and the session's own
    // disconnected meanwhile (under the server-wide catalog lock) and connected again
    // afterwards, whatever happened, the cache emptied after a restore.
    void ClearCatalogCache() override;
    // The server's mail sender (the daily log is queued on it) takes the new settings.
    void ApplyMailSettings(const TKsMailConfigSettings& Settings) override;
    // Onto the server's mail sender's queue.
    void QueueMail(std::unique_ptr<TKsBaseMail> Mail) override;
    bool RunCatalogMaintenance(bool Restore, const std::string& FileName, TKsSessionData& Session,
                               std::string& Error) override;

    // Loads or refreshes users from the catalog; LastIndex -1 means every user, else the ids
    // UserIds[0..LastIndex]. Takes the server-wide catalog lock.
    void LoadUsers(const std::vector<int64_t>& UserIds, int32_t LastIndex);
    // Adds the built-in user when no user exists, and sets the only-system-user flag.
    void EnsureSystemUser() override;
    // LoadUsers of these ids inside the server-wide catalog work bracket, so the rows
    // committed by the sessions are seen.
    void ReloadUsers(const std::vector<int64_t>& UserIds) override;

    // The server-wide catalog work bracket around every use of ServerDriver outside the
    // start-up, as TKsServerDbWork makes it: the lock, then the driver's transaction rolled
    // back and restarted so that the work reads a fresh snapshot; at the end a rollback and
    // the lock released. Begin raises (the lock released) when the restart fails.
    void BeginServerDbWork() KS_ACQUIRE(FServerDbLock);
    void EndServerDbWork() KS_RELEASE(FServerDbLock);
    TKsServerDbDriver& ServerDriver() { return *FDriver; }
    TKsCacheEngine& CacheEngine() { return FCache; }
    // The attachments the sessions borrow.
    TKsCatalogPool& CatalogPool() { return *FCatalogPool; }
    TKsUsersManager& UsersManager() { return *FUsersManager; }
    // The built-in group (id -2, domain "kestrum"), filled when the built-in user is added.
    TKsGroupStruct SystemGroup();

    // Volumes mounted by the last start, in file order.
    std::vector<std::string> MountedVolumes();

protected:
    void LogRunAsUser();
    void ProbeListenPort(const std::string& Address, int32_t Port);
    void MountAttachedVolumes();
    void UnmountAttachedVolumes();
    void CleanupAccounts();
    // The runs a death of the server left in flight go into the history as failed, each with
    // a report that says it was interrupted; a stop removes its sessions first, so it leaves
    // none.
    void RecordInterruptedRuns();
    // The roots' usage rows, which the users' quotas sum, counted again from the versions: a
    // row that a writer left wrong is mended and logged, before the users load their usage.
    void MendRootUsage();

private:
    void SwitchOn() KS_REQUIRES(FSwitchLock);
    void SwitchOff() KS_REQUIRES(FSwitchLock);
    // Undoes a start that failed after the lock was taken.
    void AbortStart() KS_REQUIRES(FSwitchLock);

    TKsUsersManager* FUsersManager; // owned by the command server
    TKsCacheEngine FCache;
    // The sessions' catalog attachments, on FCache: closed before the cache goes.
    std::shared_ptr<TKsCatalogPool> FCatalogPool;
    std::unique_ptr<TKsServerDbDriver> FDriver;
    std::unique_ptr<TKsDriverUsersCatalog<TKsServerDbDriver>> FUsersCatalog;
    std::unique_ptr<TKsVolumeMounter> FMounter;
    // The daily log's mails; the events collector hands them over until this server goes.
    std::unique_ptr<TKsMailSender> FMailSender;
    TKsProcessLock FInstanceLock KS_GUARDED_BY(FSwitchLock);

    TKsMutex FSwitchLock; // serialises SetActive; guards FInstanceLock
    // The server-wide catalog lock: guards the use of FDriver (and of its transaction) by the
    // commands and the user loading; the start-up uses it under FSwitchLock alone, before
    // anything listens.
    TKsRecursiveMutex FServerDbLock;
    TKsMutex FVolumesLock; // guards FMountedVolumes
    std::vector<std::string> FMountedVolumes KS_GUARDED_BY(FVolumesLock);
    TKsMutex FGroupLock; // guards FSystemGroup
    TKsGroupStruct FSystemGroup KS_GUARDED_BY(FGroupLock){};
};
