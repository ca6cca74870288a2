#include "ksServerHost.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <unordered_set>

#include "ksAdminCommands.h"
#include "ksBackupLockManager.h"
#include "ksDBPatchs.h"
#include "ksDbBackupExecs.h"
#include "ksDbFileVersions.h"
#include "ksDbVersionRows.h"
#include "ksDriverSessionCatalog.h"
#include "ksExceptions.h"
#include "ksFbClient.h"
#include "ksReportManager.h"
#include "ksRunsInFlight.h"
#include "ksScopeExit.h"
#include "ksServerPaths.h"
#include "ksServerSocket.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"
#include "ksUIBDriver.h"
#include "ksUtils.h"

namespace {

std::string StripTrailingDelimiter(std::string Text)
{
    if (!Text.empty() && (Text.back() == '/' || Text.back() == '\\')) {
        Text.pop_back();
    }
    return Text;
}

std::string Cut(const std::string& Text, size_t Length)
{
    return Text.size() > Length ? Text.substr(0, Length) : Text;
}

std::string ReadWholeFile(const std::string& FileName, bool& Exists)
{
    std::ifstream file(FileName, std::ios::binary);
    Exists = static_cast<bool>(file);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The server whose log takes the database layer's lines: the last one made, until it goes.
TKsMutex gDbLogLock; // guards gDbLogServer
TKsServerHost* gDbLogServer KS_GUARDED_BY(gDbLogLock) = nullptr;

void ForwardDbLog(int Level, const std::string& Line)
{
    TKsMutexLock guard(gDbLogLock);
    if (gDbLogServer != nullptr) {
        gDbLogServer->Log(Level, Line);
    }
}

std::string EtcFile(const std::string& Name)
{
    return IncludeTrailingPathDelimiter(QueryServerEtcDir()) + Name;
}

} // namespace

std::vector<TKsAttachedVolume> ParseAttachedVolumes(const std::string& Text)
{
    struct TSection {
        std::vector<std::pair<std::string, std::string>> Keys;
    };
    std::vector<TSection> sections;
    std::istringstream lines(Text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == ';') {
            continue;
        }
        if (trimmed.front() == '[' && trimmed.back() == ']') {
            sections.emplace_back();
            continue;
        }
        const size_t equal = trimmed.find('=');
        if (sections.empty() || equal == std::string::npos) {
            continue;
        }
        std::string value = Trim(trimmed.substr(equal + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        sections.back().Keys.emplace_back(Trim(trimmed.substr(0, equal)), value);
    }
    std::vector<TKsAttachedVolume> volumes;
    for (const TSection& section : sections) {
        auto read = [&section](const char* Key) {
            for (const auto& entry : section.Keys) {
                if (SameText(entry.first, Key)) {
                    return entry.second;
                }
            }
            return std::string();
        };
        TKsAttachedVolume volume;
        volume.PathName = StripTrailingDelimiter(read("PathName"));
        volume.VolumeName = StripTrailingDelimiter(read("VolumeName"));
        volume.Password = Cut(read("Password"), 127);
        volume.UserName = Cut(read("UserName"), 127);
        volumes.push_back(volume);
    }
    return volumes;
}

TDateTime IncMonth(TDateTime Value, int32_t Months)
{
    TKsDateTimeParts parts = DecodeDateTime(Value);
    const int64_t total = static_cast<int64_t>(parts.Year) * 12 + (parts.Month - 1) + Months;
    parts.Year = static_cast<int>(total / 12);
    parts.Month = static_cast<int>(total % 12) + 1;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (parts.Year % 4 == 0 && parts.Year % 100 != 0) || parts.Year % 400 == 0;
    const int last = parts.Month == 2 && leap ? 29 : kDays[parts.Month - 1];
    if (parts.Day > last) {
        parts.Day = last;
    }
    return EncodeDateTime(parts);
}

TKsServerHost::TKsServerHost(const TKsServerOptions& Options, std::unique_ptr<TKsVolumeMounter> Mounter)
    : TKsBackupServer(std::make_unique<TKsUsersManager>(), Options), FMounter(std::move(Mounter))
{
    FUsersManager = &dynamic_cast<TKsUsersManager&>(Users());
    if (!FMounter) {
        FMounter = std::make_unique<TKsLinuxVolumeMounter>();
    }
    FDriver = std::make_unique<TKsServerDbDriver>(FCache, EmbeddedClientLibrary(), -1, ServerSettings().DBSettings);
    FDriver->LockTimeout = kKsServerDriverLockTimeout;
    FUsersCatalog = std::make_unique<TKsDriverUsersCatalog<TKsServerDbDriver>>(*FDriver);
    // Sessions borrow catalog drivers of their own on the server's cache.
    FCatalogPool = std::make_shared<TKsCatalogPool>(FCache, EmbeddedClientLibrary());
    SetTransactionCatalog(FCatalogPool);
    FMailSender = std::make_unique<TKsMailSender>(ServerSettings().MailSettings);
    FMailSender->SetLogProc([this](const std::string& Text, int Level) { Log(Level, Text); });
    FMailSender->SetAlertProc([this](const std::string& Text) { PostAlert(Text); });
    EventsCollector().SetMailProc([this](const TKsDailyLogMail& Mail) {
        FMailSender->QueueMail(std::make_unique<TKsMailAsciiAttachment>(Mail.From, Mail.To, "", "", Mail.Subject,
                                                                        Mail.Body, Mail.Lines, Mail.AttachmentName));
    });
    EventsCollector().SetQuotaSnapshotProc([this] { return SnapshotQuotaReport(*FUsersManager); });
    {
        TKsMutexLock guard(gDbLogLock);
        gDbLogServer = this;
    }
    SetDbLogProc(ForwardDbLog);
}

TKsServerHost::~TKsServerHost()
{
    try {
        SetActive(false);
    } catch (...) {
    }
    // A session data still held somewhere gives its driver back to a closed pool, which
    // detaches it: no attachment outlives the cache.
    FCatalogPool->Close();
    SetTransactionCatalog(nullptr);
    // The collector outlives this part of the server: a last daily log then stays on disk.
    EventsCollector().SetMailProc(nullptr);
    EventsCollector().SetQuotaSnapshotProc(nullptr);
    TKsMutexLock guard(gDbLogLock);
    if (gDbLogServer == this) {
        gDbLogServer = nullptr;
    }
}

TKsGroupStruct TKsServerHost::SystemGroup()
{
    TKsMutexLock guard(FGroupLock);
    return FSystemGroup;
}

std::vector<std::string> TKsServerHost::MountedVolumes()
{
    TKsMutexLock guard(FVolumesLock);
    return FMountedVolumes;
}

void TKsServerHost::SetActive(bool Value)
{
    TKsMutexLock guard(FSwitchLock);
    if (Value == Active()) {
        return;
    }
    if (Value) {
        SwitchOn();
    } else {
        SwitchOff();
    }
}

// Not checked by the analysis: it takes the re-entrant catalog lock twice, for the test of the
// connection and for the work bracket.
bool TKsServerHost::IsBackupOfUser(int64_t BackupId, int64_t UserId) KS_NO_THREAD_SAFETY_ANALYSIS
{
    TKsRecursiveLock db(FServerDbLock);
    try {
        if (!FDriver->Database().Connected()) {
            return false;
        }
        // A fresh snapshot: the user's backup list it reads goes into the cache that every
        // session shares, so it must hold the backups other sessions committed since.
        TKsServerDbWork work(FServerDbLock, *FDriver);
        return FDriver->IsBackupOfUser(BackupId, UserId);
    } catch (const std::exception& E) {
        Log(kLogWarning, Format("Cannot tell whether backup #%d belongs to user #%d: %s", BackupId, UserId, E.what()));
        return false;
    }
}

void TKsServerHost::ClearCatalogCache()
{
    FCache.Clear();
}

void TKsServerHost::ApplyMailSettings(const TKsMailConfigSettings& Settings)
{
    FMailSender->ApplySettings(Settings);
}

void TKsServerHost::QueueMail(std::unique_ptr<TKsBaseMail> Mail)
{
    FMailSender->QueueMail(std::move(Mail));
}

bool TKsServerHost::RunCatalogMaintenance(bool Restore, const std::string& FileName, TKsSessionData& Session,
                                          std::string& Error)
{
    TKsRecursiveLock db(FServerDbLock);
    TKsServerDbDriver* sessionDriver = nullptr;
    if (auto* catalog = dynamic_cast<TKsDriverSessionCatalog*>(Session.Catalog()); catalog != nullptr) {
        sessionDriver = &catalog->Driver();
    }
    const TKsDBSettings settings = ServerSettings().DBSettings;
    FDriver->EndTransactionAndDisconnect(1);
    if (sessionDriver != nullptr) {
        sessionDriver->EndTransactionAndDisconnect(1);
    }
    if (Restore) {
        // Idle attachments would hold the file that the restore replaces.
        FCatalogPool->Clear();
    }
    const bool done = Restore ? TKsUIBDriver::RestoreDatabase(settings, FileName, EmbeddedClientLibrary(), Error)
                              : TKsUIBDriver::BackupDatabase(settings, FileName, EmbeddedClientLibrary(), Error);
    if (Restore) {
        FCache.Clear();
        // One made while the restore ran may be on the replaced file: none made before now
        // serves again.
        FCatalogPool->Clear();
    }
    // No transaction until the next work (see TKsServerDbWork).
    if (!FDriver->Connect()) {
        Log(kLogCritical, Format("Cannot connect to the backup database again: %s", FDriver->LastError()));
    }
    if (sessionDriver != nullptr && !sessionDriver->ConnectAndStart()) {
        Log(kLogCritical,
            Format("Cannot connect the session to the backup database again: %s", sessionDriver->LastError()));
    }
    return done;
}

void TKsServerHost::SwitchOn()
{
    Log(kLogInformation, "Request received: starting storage service.");
    bool busy = false;
    std::string lockError;
    const std::string lockFile = EtcFile(kKsServerLockFileName);
    const bool locked = FInstanceLock.TryAcquire(lockFile, busy, lockError);
    LogRunAsUser();
    if (!locked) {
        if (busy) {
            Log(kLogInformation, "Another instance started - startup aborted.");
            EKsLocalException::RaiseMessage("Backup service already in use.");
        }
        EKsLocalException::RaiseMessage(Format("Cannot open the lock file \"%s\": %s", lockFile, lockError));
    }
    // A start that fails half way leaves nothing of itself: catalog attachment, mounted
    // volumes, state and the instance lock.
    TScopeFailure abort([this]() KS_REQUIRES(FSwitchLock) { AbortStart(); });
    LoadServerSettings();
    const TKsServerSettings settings = ServerSettings();
    FMailSender->ApplySettings(settings.MailSettings);
    // Mails that the last stop (or the death of the process) kept from going go first.
    FMailSender->SetSpoolFolder(EtcFile(kKsMailQueueFolderName));
    FMailSender->Start();
    const TKsSystemSettings& system = settings.SystemSettings;
    SetBinding(system.ListenIP, static_cast<uint16_t>(system.ListenPort));
    Log(kLogInformation, Format("New listening socket will be created on %s:%d", system.ListenIP, system.ListenPort));
    ProbeListenPort(system.ListenIP, system.ListenPort);
    Log(kLogInformation, Format("Listen port :%d is available, OK.", system.ListenPort));
    SetServerState(kKsServerDisabled);
    FCache.Clear();

    Log(kLogInformation, "Establishing connection with the backup database...");
    FDriver->ApplySettings(settings.DBSettings);
    if (!FDriver->ConnectAndStart()) {
        // The upgrade below fails on an unreachable catalog; the reason is here.
        Log(kLogCritical, Format("Cannot connect to the backup database: %s", FDriver->LastError()));
    }
    Log(kLogInformation, "Updating database structure...");
    const int32_t version = UpgradeCatalog(*FDriver);
    Log(kLogInformation, Format("Internal database structure used is version #%d.", version));
    CheckCatalogWriterUID(*FDriver);
    TKsDbBackupExecs(*FDriver).DeleteBackupExecsBefore(IncMonth(Now(), -system.KeepEventsDuration));
    RecordInterruptedRuns();
    MendRootUsage();

    MountAttachedVolumes();
    LoadUsers({}, -1);
    CleanupAccounts();
    // The start's reads end here: an open snapshot would keep the engine from removing any
    // row deleted from now on until the first server-wide work. Their work is committed;
    // a rollback that fails leaves only that snapshot, and the next work starts afresh.
    try {
        FDriver->EndTransaction(kKsEndRollback, true);
    } catch (const std::exception& E) {
        Log(kLogWarning, Format("Cannot end the start's database transaction: %s", E.what()));
    }
    SetServerState(kKsServerRunning);
    if (!Active()) {
        Log(kLogInformation, "*** Logs are now redirected in the default logfile. ***");
    }
    TKsServerBase::SetActive(true);
}

void TKsServerHost::RecordInterruptedRuns()
{
    const TKsServerSettings settings = ServerSettings();
    const TKsRunsInFlight runs(TKsRunsInFlight::ServerFolder());
    std::vector<std::string> unreadable;
    for (const TKsRunInFlight& run : runs.Left(unreadable)) {
        const TDateTime now = Now();
        try {
            TKsReportManager report(settings.MailSettings, settings.ReportsMailSendingSettings);
            report.SetOperation({run.BackupId, run.BackupName.substr(0, 64), run.ReportOptions}, run.Kind);
            report.AddSessionStart(run.Start);
            report.AddTransactionStart(run.Start);
            report.AddOperationInterrupted(kKsRunInterruptedText, now);
            report.AddOperationEnd(false, now);
            TKsMemoryStream xml;
            report.WriteReportXml(xml);
            xml.SetPosition(0);
            TKsDbBackupExecs(*FDriver).AddBackupExec(run.BackupName, run.Kind, 1, xml, 1, 0, 0, now, run.Start,
                                                     kKsTerminaisonFailed, run.BackupId, run.UserId);
            FDriver->CommitAndRestart();
            Log(kLogWarning, Format("The run of user \"%s\" on backup #%d was in progress when the server ended: "
                                    "recorded as interrupted.",
                                    run.LoginName, run.BackupId));
        } catch (const std::exception& E) {
            // A backup deleted since has no history to take it: the run is dropped, said here.
            Log(kLogCritical, Format("The run of user \"%s\" on backup #%d, in progress when the server ended, "
                                     "cannot be recorded: %s",
                                     run.LoginName, run.BackupId, E.what()));
            try {
                FDriver->RollbackAndRestart();
            } catch (const std::exception&) {
                // The start's next step reports a catalog that does not answer.
            }
        }
        TKsRunsInFlight::Forget(run.File);
    }
    for (const std::string& file : unreadable) {
        Log(kLogWarning, Format("The run in flight \"%s\" cannot be read; it is left as it is.", file));
    }
}

void TKsServerHost::MendRootUsage()
{
    try {
        const auto mends = TKsDbVersionRows(*FDriver).MendUsage();
        FDriver->CommitAndRestart();
        for (const TKsDbVersionRows::TUsageMend& mend : mends) {
            const std::string counted =
                Format("%d versions, %d bytes and storage ids up to %d", mend.Versions, mend.Bytes, mend.Highest);
            Log(kLogWarning, mend.RowMissing
                                 ? Format("The usage row of root #%d was missing; its versions count %s: it is made.",
                                          mend.RootID, counted)
                                 : Format("The usage row of root #%d said %d versions, %d bytes and storage ids up "
                                          "to %d where its versions count %s: it is mended.",
                                          mend.RootID, mend.RowVersions, mend.RowBytes, mend.RowHighest, counted));
        }
    } catch (const std::exception& E) {
        // The quotas then count what the rows say, as before the recount.
        Log(kLogCritical, Format("Cannot recount the roots' usage rows: %s", E.what()));
        try {
            FDriver->RollbackAndRestart();
        } catch (const std::exception&) {
            // The start's next step reports a catalog that does not answer.
        }
    }
}

void TKsServerHost::AbortStart()
{
    try {
        if (FDriver->Database().Connected()) {
            FDriver->EndTransactionAndDisconnect(1);
        }
    } catch (const std::exception& E) {
        Log(kLogWarning, Format("Cannot disconnect from the backup database: %s", E.what()));
    }
    UnmountAttachedVolumes();
    SetServerState(kKsServerDisabled);
    FInstanceLock.Release();
}

void TKsServerHost::SwitchOff()
{
    TKsServerBase::SetActive(false);
    // No read of a reported copy outlives the catalog's connection.
    ReportedCopies().Stop();
    // The runs the server ended whose kernels could still have told more are recorded and
    // mailed as they stand, before the mail sender's last round.
    LateRuns().CloseLapsed(true);
    // The reports of the sessions just removed are queued: the stop gives the mail server a
    // few seconds, and keeps what did not go for the next start.
    FMailSender->Stop();
    {
        TKsRecursiveLock db(FServerDbLock);
        FDriver->EndTransactionAndDisconnect(1);
    }
    // A stopped server holds the catalog open no more.
    FCatalogPool->Clear();
    FInstanceLock.Release();
    UnmountAttachedVolumes();
}

void TKsServerHost::LogRunAsUser()
{
    std::string user;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) {
        user = entry->pw_name;
    }
    char host[256] = {};
    std::string computer;
    if (::gethostname(host, sizeof(host) - 1) == 0) {
        computer = host;
    }
    std::string system = "Linux ";
    utsname names{};
    if (::uname(&names) == 0) {
        system += Format("%s %s", names.release, names.version);
    }
    Log(kLogInformation,
        Format("This application will use rights and settings of user \"%s\" on \"%s\". The operating system is %s.",
               user, computer, system));
}

void TKsServerHost::ProbeListenPort(const std::string& Address, int32_t Port)
{
    try {
        EKsLocalException::RaiseIf(Port < 0 || Port > 65535, Format("Invalid port %d.", Port));
        TKsServerSocket probe(Address, static_cast<uint16_t>(Port));
    } catch (const std::exception&) {
        Log(kLogInformation, Format("Listen port :%d is NOT available - startup aborted.", Port));
        EKsLocalException::RaiseMessage("Requested port not available.");
    }
}

void TKsServerHost::MountAttachedVolumes()
{
    const std::string fileName = EtcFile(kKsAttachedVolumesFileName);
    bool exists = false;
    const std::string text = ReadWholeFile(fileName, exists);
    if (!exists) {
        return;
    }
    Log(kLogInformation, Format("Attached volumes will be mounted now, using file \"%s\".", fileName));
    TKsMutexLock guard(FVolumesLock);
    FMountedVolumes.clear();
    const std::vector<TKsAttachedVolume> volumes = ParseAttachedVolumes(text);
    for (size_t i = 0; i < volumes.size(); ++i) {
        const TKsAttachedVolume& volume = volumes[i];
        if (volume.PathName.empty() || volume.VolumeName.empty()) {
            Log(kLogWarning, Format("Cannot mount attached volume #%s: either the path or the volume name was missing.",
                                    IntToStr(i)));
            continue;
        }
        std::string error;
        if (FMounter->Mount(volume.PathName, volume.VolumeName, volume.UserName, volume.Password, error)) {
            Log(kLogInformation,
                Format("Successfully mounted resource \"%s\" as \"%s\".", volume.PathName, volume.VolumeName));
            FMountedVolumes.push_back(volume.VolumeName);
        } else {
            Log(kLogWarning,
                Format("Cannot mount resource \"%s\" as \"%s\" : %s", volume.PathName, volume.VolumeName, error));
        }
    }
}

void TKsServerHost::UnmountAttachedVolumes()
{
    TKsMutexLock guard(FVolumesLock);
    if (FMountedVolumes.empty()) {
        return;
    }
    Log(kLogInformation, "Attached volumes will be unmounted now.");
    for (const std::string& volume : FMountedVolumes) {
        std::string error;
        if (FMounter->Unmount(volume, error)) {
            Log(kLogInformation, Format("Succesfully unmounted resource \"%s\".", volume));
        } else {
            Log(kLogWarning, Format("Cannot unmount resource \"%s\" : %s", volume, error));
        }
    }
    FMountedVolumes.clear();
}

void TKsServerHost::CleanupAccounts()
{
    Log(kLogInformation, "Checking whether accounts need to be cleaned.");
    TKsBackupLockManager::CleanupLockedDirectories(
        [this](const std::string& Message, int Level) { Log(Level, Message); },
        [this](int64_t BackupId) {
            TKsRecursiveLock db(FServerDbLock);
            return TKsDbFileVersions(*FDriver).GetMaxStorageID(BackupId) > 0;
        });
}

void TKsServerHost::LoadUsers(const std::vector<int64_t>& UserIds, int32_t LastIndex)
{
    TKsRecursiveLock db(FServerDbLock);
    Log(kLogInformation, "Obtaining groups and users list...");
    TKsGroupStructs groups;
    FDriver->GetGroups(groups);
    TKsUserStructs users;
    for (const TKsGroupStruct& group : groups) {
        TKsUserStructs members;
        FDriver->GetUsersOfGroup(members, group.GroupID);
        for (const TKsUserStruct& member : members) {
            if (!CharArrayToString(member.UserName).empty() && !CharArrayToString(member.PasswordHash).empty()) {
                users.push_back(member);
            }
        }
    }
    Log(kLogInformation, "Users will be loaded and quotas database will be created now.");
    std::unordered_set<int64_t> wanted;
    if (LastIndex != -1) {
        for (int32_t i = 0; i <= LastIndex && i < static_cast<int32_t>(UserIds.size()); ++i) {
            wanted.insert(UserIds[static_cast<size_t>(i)]);
        }
    }
    // Loading every user reads their usage and time ranges in bulk, not several queries each;
    // a reload of a few users reads theirs one by one.
    std::unique_ptr<TKsPreloadedUsersCatalog> preloaded;
    if (LastIndex == -1) {
        TKsUsersTables tables;
        for (const TKsGroupStruct& group : groups) {
            tables.Groups[+group.GroupID] = group;
        }
        FUsersCatalog->ReadUsageAndTimeRanges(tables);
        preloaded = std::make_unique<TKsPreloadedUsersCatalog>(*FUsersCatalog, std::move(tables));
    }
    for (const TKsUserStruct& record : users) {
        // "+" passes a copy: a packed record's member may sit misaligned for a reference.
        if (LastIndex != -1 && !wanted.contains(+record.UserID)) {
            continue;
        }
        if (!FUsersManager->UserExists(record.UserID)) {
            // A new user has no session yet, so its usage read in bulk above still holds.
            TKsUsersCatalog* catalog = preloaded ? static_cast<TKsUsersCatalog*>(preloaded.get()) : FUsersCatalog.get();
            const TKsUserPtr user = FUsersManager->AddUserFromRecord(record, catalog);
            const std::string fullName = CharArrayToString(record.UserFullName);
            std::string login;
            {
                TKsLockGuard users(*FUsersManager);
                login = user->GetLoginName();
            }
            Log(kLogInformation, fullName.empty() ? Format("Adding user \"%s\"...", login)
                                                  : Format("Adding user \"%s\" \"(%s)\"...", login, fullName));
        } else {
            FUsersManager->UpdateUserFromRecord(record, FUsersCatalog.get());
            Log(kLogDetail,
                Format("Updated user \"%s\" \"(%s)\"...",
                       JoinUserAndDomain(CharArrayToString(record.UserName), CharArrayToString(record.GroupDomain)),
                       CharArrayToString(record.UserFullName)));
        }
    }
    EnsureSystemUser();
    if (OnlySystemUser()) {
        Log(kLogInformation, "Now you must create at least one user to continue.");
    }
}

void TKsServerHost::BeginServerDbWork()
{
    FServerDbLock.Lock();
    // Held on return only: EndServerDbWork lets it go. The analysis cannot follow a release
    // made by a guard's action.
    TScopeFailure unlock([this]() KS_NO_THREAD_SAFETY_ANALYSIS { FServerDbLock.Unlock(); });
    FDriver->EndTransactionAndRestart(kKsEndRollback);
}

void TKsServerHost::EndServerDbWork()
{
    try {
        // Ended, not retained (see TKsServerDbWork).
        FDriver->EndTransaction(kKsEndRollback, true);
    } catch (...) {
        // The next bracket starts afresh anyway.
    }
    FServerDbLock.Unlock();
}

void TKsServerHost::ReloadUsers(const std::vector<int64_t>& UserIds)
{
    if (UserIds.empty()) {
        return;
    }
    TKsServerDbWork work(FServerDbLock, *FDriver);
    LoadUsers(UserIds, static_cast<int32_t>(UserIds.size()) - 1);
}

void TKsServerHost::EnsureSystemUser()
{
    bool added = false;
    const bool onlySystem = FUsersManager->EnsureSystemUser(added);
    if (added) {
        {
            TKsMutexLock guard(FGroupLock);
            FSystemGroup = TKsGroupStruct{};
            FSystemGroup.GroupID = kKsSystemGroupId;
            CopyToCharArray(FSystemGroup.GroupDomain, kKsSystemGroupName);
        }
        Log(kLogWarning, "No users found in the database. Added system user to configure the server.");
    }
    SetOnlySystemUser(onlySystem);
}
