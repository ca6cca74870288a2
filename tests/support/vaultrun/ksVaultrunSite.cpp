/*
 * Drives a running server through the gateway library for tests: it sets up an account, a group,
 * an administrator and a user, then creates, edits, reads and damages backups. Configure runs from
 * the constructor and leaves FSettings, FGroupID, FUserID and FSession behind, on which the later
 * methods rely. The user's requests go out on FSession, some of them through InSession, which logs
 * in again when the server has lost the session. Work for an administrator mostly goes through
 * AsKeeper, in a short session of its own. List exports pass through ListOf, which copies the
 * library's memory into a vector and frees it.
 */
#include "ksVaultrunSite.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "ksBackupMaker.h"
#include "ksConnection.h"
#include "ksUploadClient.h"

namespace {

// Success is the top bit with the low 16 bits zero, not a plain 0. A failure's code is read from
// those low 16 bits.
constexpr uint32_t kSuccess = 0x80000000u;
constexpr char kAdministratorLogin[] = "kestrum@kestrum";

// Gives the library zeroed memory. A Size of 0 or less becomes 1 byte: calloc of 0 may return
// null, which looks like a failed allocation, and a negative Size cast to size_t would ask for a
// huge block.
void* KSB_CALL SiteAlloc(int32_t Size)
{
    return std::calloc(static_cast<size_t>(Size > 0 ? Size : 1), 1);
}

void KSB_CALL SiteFree(void* P)
{
    std::free(P);
}

// The members are filled by position, so their order must follow TKsSharedMallocFunctions. Both
// functions use the C heap, which lets ListOf release with SiteFree what came from SiteAlloc.
TKsSharedMallocFunctions SiteMemory()
{
    return {&SiteAlloc, nullptr, &SiteFree};
}

// A list export's elements; empty (and a test failure) when it fails.
template <typename E, typename TCall>
std::vector<E> ListOf(TCall&& Call)
{
    // Null and 0 beforehand, so that a call that fails without touching them leaves nothing to
    // copy, and freeing null does nothing.
    E* items = nullptr;
    int32_t count = 0;
    const uint32_t result = Call(SiteMemory(), &items, &count);
    EXPECT_EQ(result, kSuccess);
    std::vector<E> list;
    if (result == kSuccess && items != nullptr && count > 0) {
        list.assign(items, items + count);
    }
    // Reached after a failure or a count of 0 as well, since EXPECT_EQ does not return; the vector
    // holds its own elements by now.
    SiteFree(items);
    return list;
}

} // namespace

// Runs Call with the user's session and, when the server no longer knows that session, logs in
// again and runs it once more. Call can thus run twice: it must take the session from its
// argument, not from an earlier copy, and must bear repeating. The second result is returned as it
// is, with no third try.
template <typename TCall>
uint32_t TKsVaultrunSite::InSession(TCall&& Call) const
{
    const uint32_t result = Call(FSession);
    // Read straight after Call, on the same thread, before another library call can replace the
    // text.
    char failure[1024] = {};
    ksbGetLastFailureText(failure, sizeof failure);
    // Both signs are needed, code 501 and the text. A success has low bits of 0 and leaves here,
    // as does a 501 with another text.
    if ((result & 0xFFFFu) != 501 || std::string(failure).find("Invalid session ID") == std::string::npos) {
        return result;
    }
    TKsConnectionSettings settings = Settings();
    TKsOpenSessionSettings login;
    ksbInitOpenSessionSettings(&login, kUserLogin, kUserPassword, -1, 0);
    int64_t session = -1;
    // When the new login fails too, the caller gets the first result and FSession stays as it was.
    if (ksbOpenSession(&settings, login, &session) != kSuccess) {
        return result;
    }
    // The old session's sockets are dropped while FSession still holds its id; only then does the
    // new id take its place for later calls.
    ksbGracefullyDisconnectSockets(FSettings, FSession);
    FSession = session;
    return Call(FSession);
}

// Opens a fresh administrator session, hands Work its settings and id, and closes it after Work
// returns. True says only that the session was opened: Work reports its own outcome through
// captured variables or test expectations. On false Work has not run, and the variables it would
// have filled keep their starting values.
template <typename TWork>
bool TKsVaultrunSite::AsKeeper(TWork&& Work) const
{
    TKsConnectionSettings settings = Settings();
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, kKeeperLogin, kKeeperPassword, -1, 0);
    int64_t keeper = -1;
    if (ksbOpenSession(&settings, request, &keeper) != 0x80000000u) {
        ADD_FAILURE() << "no administrator session";
        return false;
    }
    Work(settings, keeper);
    ksbCloseSession(settings, keeper);
    ksbGracefullyDisconnectSockets(settings, keeper);
    return true;
}

// A server that is not ready, also one made with StartNow false, is left unconfigured, and no user
// session is opened.
TKsVaultrunSite::TKsVaultrunSite(const TKsVaultrunConfig& Config) : FServer(std::make_unique<TKsVaultrunServer>(Config))
{
    if (FServer->Ready()) {
        FSettings = Settings();
        Configure();
    }
}

TKsVaultrunSite::~TKsVaultrunSite()
{
    // The session is closed while the server still runs to answer; only then does FServer.reset
    // stop the program and remove its home. An FSession of -1 means that none is open.
    if (FSession > 0) {
        ksbCloseSession(FSettings, FSession);
        ksbGracefullyDisconnectSockets(FSettings, FSession);
    }
    FServer.reset();
}

// Port 0 takes the server's own port, another value replaces it: Settings(5000) gives 5000. The
// channel key is the one the server's configuration was written with, so both ends agree.
TKsConnectionSettings TKsVaultrunSite::Settings(uint16_t Port) const
{
    TKsConnectionSettings settings;
    std::memset(&settings, 0, sizeof settings);
    SetRecordText(settings.Host, "127.0.0.1");
    settings.Port = Port != 0 ? Port : FServer->Port();
    SetRecordText(settings.ChannelKey, FServer->Config().NetKey);
    return settings;
}

// A bare connection on which nobody has logged in yet; its read time-out is 120000 ms, two
// minutes.
std::unique_ptr<TKsClientConnection> TKsVaultrunSite::Connect() const
{
    auto connection = std::make_unique<TKsClientConnection>();
    connection->Connect("127.0.0.1", Port());
    connection->SetReadTimeout(120000);
    return connection;
}

std::string TKsVaultrunSite::StoragePath() const
{
    return FServer->Home() + "/storage";
}

// Finds the one place where Marker lies in the stored files of BackupID and gives its file and
// byte offset. Holder must come in empty, since a filled Holder is the sign of an earlier hit.
// False means no hit, or a second one, which is also a test failure and leaves Holder and At on
// the first.
bool TKsVaultrunSite::FindStoredBytes(int64_t BackupID, const std::string& Marker, std::filesystem::path& Holder,
                                      size_t& At) const
{
    // The tests of a suite share the site and may store the same bytes in backups of their
    // own: only the backup's folder is searched, and all of it before anything is touched, so
    // that the copy damaged is never one the folder listing happened to give first.
    const std::string suffix = "_" + std::to_string(BackupID);
    for (const auto& folder : std::filesystem::directory_iterator(StoragePath())) {
        const std::string name = folder.path().filename().string();
        // The underscore in the suffix keeps ids apart: for backup 7 it is "_7", which "x_7" ends
        // with but "x_17" does not. A folder named just "_7" is passed over too.
        if (!folder.is_directory() || name.size() <= suffix.size() || !name.ends_with(suffix)) {
            continue;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
            if (!entry.is_regular_file()) {
                continue;
            }
            std::ifstream input(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
            // The search goes on from found + 1, not from the end of the hit, so overlapping hits
            // count separately: "aa" in "aaa" is found at 0 and at 1.
            for (size_t found = bytes.find(Marker); found != std::string::npos; found = bytes.find(Marker, found + 1)) {
                if (!Holder.empty()) {
                    ADD_FAILURE() << "The bytes looked for lie in " << Holder << " and in " << entry.path()
                                  << ": the marker names no single place of backup #" << BackupID << ".";
                    return false;
                }
                Holder = entry.path();
                At = found;
            }
        }
    }
    return !Holder.empty();
}

// Changes the first byte of Marker in place, so the file keeps its length. A later search for the
// same Marker no longer finds it there.
bool TKsVaultrunSite::DamageStoredBytes(int64_t BackupID, const std::string& Marker) const
{
    std::filesystem::path holder;
    size_t at = std::string::npos;
    if (!FindStoredBytes(BackupID, Marker, holder, at)) {
        return false;
    }
    std::fstream file(holder, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(at));
    const int byte = file.get();
    // A stream used both ways needs a seek between reading and writing, and get has moved on by
    // one byte, so this also returns to the byte just read.
    file.seekp(static_cast<std::streamoff>(at));
    // Flipping bit 0x20 always gives a different value: 0x61 becomes 0x41, and 0x41 becomes 0x61.
    file.put(static_cast<char>(byte ^ 0x20));
    return byte != std::char_traits<char>::eof() && static_cast<bool>(file.flush());
}

// Deletes the whole file that holds Marker, with whatever else is in it. The && keeps remove from
// running unless exactly one place was found.
bool TKsVaultrunSite::RemoveStoredFile(int64_t BackupID, const std::string& Marker) const
{
    std::filesystem::path holder;
    size_t at = std::string::npos;
    return FindStoredBytes(BackupID, Marker, holder, at) && std::filesystem::remove(holder);
}

// Fills the empty catalog in a fixed order, account, group, administrator, user, as the later
// records need ids and a session from the earlier steps. A failing ASSERT returns from this method
// at once, so the last line, which sets FReady, is reached only when the steps before it
// succeeded.
void TKsVaultrunSite::Configure()
{
    TKsOpenSessionSettings administrator;
    ksbInitOpenSessionSettings(&administrator, kAdministratorLogin, "", -1, 0);
    int64_t adminSession = -1;
    ASSERT_EQ(ksbOpenSession(&FSettings, administrator, &adminSession), kSuccess);
    std::filesystem::create_directories(StoragePath());
    TKsStorageAccountStruct account{};
    account.AccountID = -1;
    SetRecordText(account.Name, "main");
    SetRecordText(account.Path, StoragePath());
    int64_t accountID = -1;
    ASSERT_EQ(ksbUpdateStorageAccount(FSettings, &account, &accountID, adminSession), kSuccess);
    TKsGroupStruct group{};
    group.GroupID = -1;
    SetRecordText(group.GroupDomain, "corp");
    group.DefaultStorageAccount = accountID;
    group.DefaultUserMask = 0xe;
    int64_t groupID = -1;
    ASSERT_EQ(ksbUpdateGroup(FSettings, &group, &groupID, adminSession), kSuccess);
    FGroupID = groupID;

    // The administrator first: the built-in user's session ends with the catalog's first
    // user, so the user is made in the administrator's session.
    TKsOpenSessionSettings keeperLogin;
    // Prepared before the record is filled, because its PassHash is what the record stores. The
    // same settings then log the administrator in, so both sides hold one hash.
    ksbInitOpenSessionSettings(&keeperLogin, kKeeperLogin, kKeeperPassword, -1, 0);
    TKsUserStruct keeper{};
    keeper.UserID = -1;
    SetRecordText(keeper.UserName, "keeper");
    SetRecordText(keeper.PasswordHash, keeperLogin.PassHash);
    keeper.GroupID = groupID;
    keeper.Rights = 0x3F; // administrator
    int64_t keeperID = -1;
    ASSERT_EQ(ksbUpdateUser(FSettings, &keeper, &keeperID, adminSession), kSuccess);
    ksbGracefullyDisconnectSockets(FSettings, adminSession);
    int64_t keeperSession = -1;
    ASSERT_EQ(ksbOpenSession(&FSettings, keeperLogin, &keeperSession), kSuccess);

    // The hash the user's logins send: the profile store's, as ksbInitOpenSessionSettings
    // computes it.
    TKsOpenSessionSettings login;
    ksbInitOpenSessionSettings(&login, kUserLogin, kUserPassword, -1, 0);
    TKsUserStruct user{};
    user.UserID = -1;
    SetRecordText(user.UserName, "ann");
    SetRecordText(user.PasswordHash, login.PassHash);
    user.GroupID = groupID;
    // The administrator's 0x3F without bit 0x20, the administrator right.
    user.Rights = 0x1F;
    ASSERT_EQ(ksbUpdateUser(FSettings, &user, &FUserID, keeperSession), kSuccess);
    // This is the session the site keeps: the user's requests go out on it and the destructor
    // closes it.
    ASSERT_EQ(ksbOpenSession(&FSettings, login, &FSession), kSuccess);
    ksbCloseSession(FSettings, keeperSession);
    ksbGracefullyDisconnectSockets(FSettings, keeperSession);
    FReady = true;
}

// The hash is computed from the full login, for example "bob@corp", as that user's own login
// computes it later, while the record holds only "bob". The result is -1 when no administrator
// session could be opened.
int64_t TKsVaultrunSite::AddUser(const std::string& Name, const std::string& Password, int32_t Rights)
{
    int64_t userID = -1;
    AsKeeper([&](TKsConnectionSettings& Settings, int64_t Keeper) {
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, (Name + "@corp").c_str(), Password.c_str(), -1, 0);
        TKsUserStruct user{};
        user.UserID = -1;
        SetRecordText(user.UserName, Name);
        SetRecordText(user.PasswordHash, login.PassHash);
        user.GroupID = FGroupID;
        user.Rights = Rights;
        EXPECT_EQ(ksbUpdateUser(Settings, &user, &userID, Keeper), kSuccess) << Name;
    });
    return userID;
}

// Two administrator sessions follow each other: AddUser closes its own before the second one
// writes the association, which needs the new user's id. The three flags apply to the association
// with this one backup.
int64_t TKsVaultrunSite::AddSharingUser(const std::string& Name, const std::string& Password, int64_t BackupID,
                                        bool CanBackup, bool CanRestore, bool CanClear)
{
    const int64_t userID = AddUser(Name, Password, 0x1F);
    AsKeeper([&](TKsConnectionSettings& Settings, int64_t Keeper) {
        TKsUserBackupAssociationStruct share{};
        share.ID = -1;
        share.UserID = userID;
        share.BackupID = BackupID;
        share.CanBackup = CanBackup;
        share.CanRestore = CanRestore;
        share.CanClear = CanClear;
        int64_t shareID = -1;
        EXPECT_EQ(ksbUpdateUserBackupAssociation(Settings, &share, &shareID, Keeper), kSuccess) << Name;
    });
    return userID;
}

int64_t TKsVaultrunSite::AddAdministrator(const std::string& Name, const std::string& Password)
{
    return AddUser(Name, Password, 0x3F);
}

// The site keeps no note of this session, so the caller closes it, and does so while the site's
// server still runs. The login works on a copy of the settings, and a refusal is a test failure.
int64_t TKsVaultrunSite::OpenSession(const std::string& Login, const std::string& Password) const
{
    TKsConnectionSettings settings = Settings();
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, Login.c_str(), Password.c_str(), -1, 0);
    int64_t session = -1;
    EXPECT_EQ(ksbOpenSession(&settings, request, &session), kSuccess) << Login;
    return session;
}

int64_t TKsVaultrunSite::CreateBackup(const std::string& Name, uint8_t Platform, uint32_t ReportOptions)
{
    TKsBackupStruct backup{};
    SetRecordText(backup.Name, Name);
    backup.Platform = Platform;
    backup.Multiple = true;
    backup.ReportOptions = ReportOptions;
    int64_t id = -1;
    // MakeOwnedBackup takes the record by value, so when InSession repeats the call the second try
    // starts from the same record.
    EXPECT_EQ(InSession([&](int64_t Session) { return MakeOwnedBackup(FSettings, Session, backup, id); }), kSuccess)
        << Name;
    return id;
}

int64_t TKsVaultrunSite::AddRoot(int64_t BackupID, const std::string& LocalPath, bool SingleFile)
{
    int64_t id = -1;
    EXPECT_EQ(InSession([&](int64_t Session) {
                  return MakeBackupRoot(FSettings, Session, BackupID, LocalPath, SingleFile, id);
              }),
              kSuccess)
        << LocalPath;
    return id;
}

// The validator is made first, since each filter carries its id. The requests use FSession
// directly, without the renewal InSession gives, so the session must still be live. Each pair in
// Filters is a criteria value and its text; an empty list makes a validator without filters.
int64_t TKsVaultrunSite::AddValidator(int64_t BackupID, int64_t RootID, uint8_t Class, const std::string& Module,
                                      bool Optional, const std::vector<std::pair<uint8_t, std::string>>& Filters)
{
    int64_t id = -1;
    EXPECT_EQ(MakeBackupValidator(FSettings, FSession, BackupID, RootID, Class, Module, Optional, id), kSuccess)
        << Module;
    for (const auto& [criteria, text] : Filters) {
        TKsValidatorFilterStruct filter{};
        filter.ID = -1;
        filter.ValidatorID = id;
        SetRecordText(filter.FilterString, text);
        filter.Criteria = criteria;
        int64_t filterID = -1;
        EXPECT_EQ(ksbUpdateFilter(FSettings, &filter, &filterID, FSession), kSuccess) << text;
    }
    return id;
}

// Like AddValidator, this sends on FSession as it stands. Options, Class, ReturnCode and Order go
// into the record as given, with no check here.
int64_t TKsVaultrunSite::AddProgram(int64_t BackupID, const std::string& Path, const std::string& Parameters,
                                    uint32_t Options, uint32_t Class, uint32_t ReturnCode, uint8_t Order)
{
    TKsBackupProgramStruct program{};
    program.ID = -1;
    program.BackupID = BackupID;
    SetRecordText(program.PathName, Path);
    SetRecordText(program.Parameters, Parameters);
    program.Options = Options;
    program.Class = Class;
    program.ReturnCode = ReturnCode;
    program.OrderID = Order;
    int64_t id = -1;
    EXPECT_EQ(ksbUpdateBackupProgram(FSettings, &program, &id, FSession), kSuccess) << Path;
    return id;
}

// Reads the user's whole record, replaces the two quotas and writes it back, so the other settings
// survive. The user's session is replaced on the way: an id taken from FSession before the call
// must not be used after it.
bool TKsVaultrunSite::SetUserHardQuotas(int64_t VersionsHard, int64_t SizeHard)
{
    TKsOpenSessionSettings login;
    ksbInitOpenSessionSettings(&login, kKeeperLogin, kKeeperPassword, -1, 0);
    int64_t keeperSession = -1;
    // Checked before the user's session is touched, so a failed administrator login leaves
    // FSession as it was.
    if (ksbOpenSession(&FSettings, login, &keeperSession) != kSuccess) {
        return false;
    }
    // A change to a user with a session waits for the user to leave.
    ksbCloseSession(FSettings, FSession);
    ksbGracefullyDisconnectSockets(FSettings, FSession);
    // Marks the session as gone, so that the destructor does not close it again if the login below
    // brings no new one.
    FSession = -1;
    TKsUserStruct user{};
    bool done = ksbGetUserInformation(FSettings, &user, FUserID, keeperSession) == kSuccess;
    if (done) {
        user.VQHard = VersionsHard;
        user.SQHard = SizeHard;
        // An empty hash keeps the stored one.
        std::memset(user.PasswordHash, 0, sizeof user.PasswordHash);
        int64_t same = -1;
        done = ksbUpdateUser(FSettings, &user, &same, keeperSession) == kSuccess;
    }
    ksbCloseSession(FSettings, keeperSession);
    ksbGracefullyDisconnectSockets(FSettings, keeperSession);
    TKsOpenSessionSettings own;
    ksbInitOpenSessionSettings(&own, kUserLogin, kUserPassword, -1, 0);
    // The login stands left of the &&, so it runs even when the update failed and the site gets
    // its user session back. The result is true only when both worked.
    done = ksbOpenSession(&FSettings, own, &FSession) == kSuccess && done;
    return done;
}

TKsUserQuotasStruct TKsVaultrunSite::UserQuotas() const
{
    TKsUserQuotasStruct quotas{};
    EXPECT_EQ(InSession([&](int64_t Session) { return ksbGetUserQuotas(FSettings, &quotas, FUserID, Session); }),
              kSuccess);
    return quotas;
}

// The upload is given the user's session as it stands, so it must be live; the upload object lasts
// only for this call.
void TKsVaultrunSite::UploadFiles(int64_t BackupID, int64_t RootID, int Count)
{
    TKsLoopbackUpload upload(Port(), FSession);
    upload.Client().UploadSmallFiles(BackupID, RootID, Count);
}

bool TKsVaultrunSite::BackupInformation(int64_t BackupID, TKsBackupStruct& Backup) const
{
    return InSession([&](int64_t Session) { return ksbGetBackupInformation(FSettings, BackupID, &Backup, Session); }) ==
           kSuccess;
}

// Reads the record, lets Edit change it and writes it back, so fields that Edit leaves alone keep
// their values. The read goes through InSession, which renews a lost session, and the write can
// then use FSession directly. When the read fails, Edit is not called.
bool TKsVaultrunSite::EditBackup(int64_t BackupID, const std::function<void(TKsBackupStruct&)>& Edit) const
{
    TKsBackupStruct record{};
    if (!BackupInformation(BackupID, record)) {
        return false;
    }
    Edit(record);
    int64_t same = -1;
    // The record carries the ID it was read with, so that backup is changed and no new one made.
    // The 0 stands where MakeOwnedBackup passes 1 to make the session's user the owner.
    return ksbUpdateBackupSettings(FSettings, FSession, &record, -1, 0, &same) == kSuccess;
}

std::vector<int64_t> TKsVaultrunSite::BackupIDs() const
{
    // ListOf supplies the memory functions and the output pointers, InSession the session. A
    // repeat after a new login writes through the same pointers.
    const auto backups = ListOf<TKsBackupStruct>([&](TKsSharedMallocFunctions M, TKsBackupStruct** I, int32_t* C) {
        return InSession(
            [&](int64_t Session) { return ksbGetBackupsListForUser(FSettings, M, I, C, FUserID, Session); });
    });
    std::vector<int64_t> ids;
    for (const TKsBackupStruct& backup : backups) {
        const int64_t id = backup.ID; // push_back takes a reference: not one to a packed member
        ids.push_back(id);
    }
    return ids;
}

// An empty result means either that no version was reported or that the request failed; the second
// also leaves a test failure.
std::vector<TKsUnavailableStoredVersionStruct> TKsVaultrunSite::CheckStoredFiles(int64_t BackupID) const
{
    std::vector<TKsUnavailableStoredVersionStruct> versions;
    AsKeeper([&](TKsConnectionSettings& Settings, int64_t Keeper) {
        versions = ListOf<TKsUnavailableStoredVersionStruct>(
            [&](TKsSharedMallocFunctions M, TKsUnavailableStoredVersionStruct** I, int32_t* C) {
                return ksbCheckBackupFilesAvaibility(Settings, M, BackupID, I, C, Keeper);
            });
    });
    return versions;
}

std::vector<TKsActionsHistoryStruct> TKsVaultrunSite::History() const
{
    // Events are asked for from two days back: 2 * 86400 is 172800 seconds, so a clock at 1000000
    // gives 827200.
    const int64_t since = static_cast<int64_t>(std::time(nullptr)) - 2 * 86400;
    return ListOf<TKsActionsHistoryStruct>([&](TKsSharedMallocFunctions M, TKsActionsHistoryStruct** I, int32_t* C) {
        return InSession(
            [&](int64_t Session) { return ksbGetUserEventsHistory(FSettings, M, FUserID, since, I, C, 0, Session); });
    });
}

// Covers the same two days as History, but asks in an administrator session, because UserID need
// not be the site's own user.
std::vector<TKsActionsHistoryStruct> TKsVaultrunSite::HistoryOf(int64_t UserID) const
{
    std::vector<TKsActionsHistoryStruct> history;
    AsKeeper([&](TKsConnectionSettings& Settings, int64_t Keeper) {
        const int64_t since = static_cast<int64_t>(std::time(nullptr)) - 2 * 86400;
        history =
            ListOf<TKsActionsHistoryStruct>([&](TKsSharedMallocFunctions M, TKsActionsHistoryStruct** I, int32_t* C) {
                return ksbGetUserEventsHistory(Settings, M, UserID, since, I, C, 0, Keeper);
            });
    });
    return history;
}

// The library writes the report to File, which is then read back whole, in binary so that its
// bytes stay unchanged. File remains on disk afterwards.
std::string TKsVaultrunSite::OperationReport(int64_t ActionID, const std::string& File) const
{
    uint32_t result = 0;
    if (!AsKeeper([&](TKsConnectionSettings& Settings, int64_t Keeper) {
            result = ksbGetReportForOperation(Settings, ActionID, File.c_str(), Keeper);
        })) {
        // AsKeeper has already recorded the test failure, so none is added here.
        return "";
    }
    if (result != 0x80000000u) {
        ADD_FAILURE() << "report of operation " << ActionID << " refused: " << (result & 0xFFFFu);
        return "";
    }
    std::ifstream in(File, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
