#pragma once
// A configured vaultrun for the client's tests: the server run as a child (TKsVaultrunServer)
// set up through the gateway library's exports as its administrator would set it up in the
// console: a storage account under the home, a group whose default it is, and a user of that
// group whose password hash is the profile store's hash of its password, so a client's real
// login (the kernel's) matches. As that user, the site makes backups as the console does
// (Platform 0, never run), their roots, validators with filters and programs.
//
// Not thread-safe: one test's thread drives it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ksConnection.h"
#include "ksVaultrunServer.h"
#include "linkgate.h"

class TKsVaultrunSite {
public:
    static constexpr char kUserLogin[] = "ann@corp";
    static constexpr char kUserPassword[] = "site secret 7";
    // An administrator of the site, who sets the user's quotas.
    static constexpr char kKeeperLogin[] = "keeper@corp";
    static constexpr char kKeeperPassword[] = "keeper secret 3";

    // Starts vaultrun and configures it; Ready() false (and test failures) when that fails.
    explicit TKsVaultrunSite(const TKsVaultrunConfig& Config = {});
    // Closes the user's session and stops the server.
    ~TKsVaultrunSite();
    TKsVaultrunSite(const TKsVaultrunSite&) = delete;
    TKsVaultrunSite& operator=(const TKsVaultrunSite&) = delete;

    bool Ready() const { return FReady; }
    TKsVaultrunServer& Server() { return *FServer; }
    uint16_t Port() const { return FServer->Port(); }
    // 127.0.0.1 and the server's port (or Port), with the server's network key.
    TKsConnectionSettings Settings(uint16_t Port = 0) const;
    // A raw connection to the server, its reads bounded well above any busy machine's pace.
    std::unique_ptr<TKsClientConnection> Connect() const;
    // The user's own session, open while the site lives: the site's requests log the user in
    // again when the server removed it as idle (a run of a busy machine outlasts the idle
    // limit), so this is the session of the site's last request.
    int64_t Session() const { return FSession; }
    int64_t UserID() const { return FUserID; }
    // The storage account's folder.
    std::string StoragePath() const;
    // Flips the first byte of Marker (the bytes of a stored block, as stored) in the file of
    // BackupID's folder that holds it; false when none does, and false (a test failure,
    // nothing flipped) when it lies in more than one place there. Other backups are never
    // touched, though other tests of a suite may have stored the same bytes in theirs.
    bool DamageStoredBytes(int64_t BackupID, const std::string& Marker) const;
    // Removes the stored file of BackupID's folder that holds Marker, found as DamageStoredBytes
    // finds it; false when none was removed.
    bool RemoveStoredFile(int64_t BackupID, const std::string& Marker) const;

    // A new backup of the user, as the console makes it (Platform 0, multiple versions,
    // client events on); its id, -1 (and a test failure) when refused.
    // A backup of the user whose record names Platform (0 when the host does not fill it).
    // ReportOptions: the record's report option word (1: client events; 2 adds the lists of
    // files to the rendered report).
    int64_t CreateBackup(const std::string& Name, uint8_t Platform = 0, uint32_t ReportOptions = 1);
    int64_t AddRoot(int64_t BackupID, const std::string& LocalPath, bool SingleFile = false);
    // A validator of Class (0 selection, 1 encryption, 2 compression) naming Module, bound to
    // RootID (-1: every root), with one filter per (criteria, text) pair.
    int64_t AddValidator(int64_t BackupID, int64_t RootID, uint8_t Class, const std::string& Module, bool Optional,
                         const std::vector<std::pair<uint8_t, std::string>>& Filters = {});
    // A program of the backup: Options are the record's flags, Class its RunWhen.
    int64_t AddProgram(int64_t BackupID, const std::string& Path, const std::string& Parameters, uint32_t Options,
                       uint32_t Class, uint32_t ReturnCode, uint8_t Order = 0);
    // A user of the site's group with Rights (0x1F a user, 0x3F an administrator), logging in
    // as "<Name>@corp" with Password, linked to no backup; the new user's id, -1 (and a test
    // failure) when refused.
    int64_t AddUser(const std::string& Name, const std::string& Password, int32_t Rights);
    // A user of the site's group, not an administrator (Rights 0x1F), logging in as
    // "<Name>@corp" with Password, with whom the site's user shares BackupID with the rights
    // given; the new user's id, -1 (and a test failure) when refused.
    int64_t AddSharingUser(const std::string& Name, const std::string& Password, int64_t BackupID, bool CanBackup,
                           bool CanRestore, bool CanClear);
    // An administrator of the site's group (Rights 0x3F) logging in as "<Name>@corp" with
    // Password, linked to no backup; the new user's id, -1 (and a test failure) when refused.
    int64_t AddAdministrator(const std::string& Name, const std::string& Password);
    // A session of the user logging in as Login with Password, opened by the gateway as a
    // client program opens one; -1 (and a test failure) when refused.
    int64_t OpenSession(const std::string& Login, const std::string& Password) const;
    // Sets the user's hard limits (0: none) as the administrator, with the user's own session
    // closed meanwhile so that the server applies them at once; false when refused. No other
    // session of the user may be open.
    bool SetUserHardQuotas(int64_t VersionsHard, int64_t SizeHard);
    // The user's quotas and what the user's backups hold (CountVersions, CountSize).
    TKsUserQuotasStruct UserQuotas() const;
    // Uploads Count small files into RootID in a committed backup transaction of the user.
    void UploadFiles(int64_t BackupID, int64_t RootID, int Count);

    // The backup's record; false when the server refuses it.
    bool BackupInformation(int64_t BackupID, TKsBackupStruct& Backup) const;
    // Changes the backup's record as the console would; false when the server refuses.
    bool EditBackup(int64_t BackupID, const std::function<void(TKsBackupStruct&)>& Edit) const;
    // The ids of the user's backups.
    std::vector<int64_t> BackupIDs() const;
    // The storage check of BackupID as the console runs it, in an administrator's session:
    // the stored versions found damaged or missing.
    std::vector<TKsUnavailableStoredVersionStruct> CheckStoredFiles(int64_t BackupID) const;
    // The user's operations since the start of the day before (the history list).
    std::vector<TKsActionsHistoryStruct> History() const;
    // The same list of another user of the site, read in an administrator's session.
    std::vector<TKsActionsHistoryStruct> HistoryOf(int64_t UserID) const;
    // The stored report of operation ActionID as the console fetches it, in an administrator's
    // session (the operation of a deleted backup or of another user is the administrator's to
    // read), written to File on the way; "" (and a test failure) when it cannot be read.
    std::string OperationReport(int64_t ActionID, const std::string& File) const;

private:
    // Runs Work(Settings, Session) in a session of the site's administrator opened for it and
    // closed after; false (a test failure) when that session cannot be opened.
    template <typename TWork>
    bool AsKeeper(TWork&& Work) const;
    // Call(Session) in the user's own session, returning its result; when the server no longer
    // knows that session (removed as idle while a long run went on), the user logs in again
    // and Call is made once more.
    template <typename TCall>
    uint32_t InSession(TCall&& Call) const;
    // The one file of BackupID's folder holding Marker (Holder) and where in it (At); false when
    // none does, and false (a test failure) when more than one place does.
    bool FindStoredBytes(int64_t BackupID, const std::string& Marker, std::filesystem::path& Holder, size_t& At) const;
    void Configure();

    std::unique_ptr<TKsVaultrunServer> FServer;
    TKsConnectionSettings FSettings{};
    mutable int64_t FSession = -1;
    int64_t FUserID = -1;
    int64_t FGroupID = -1;
    bool FReady = false;
};
