// linkgate_e2e: the gateway library against the real server. The library is linked and
// called through what linkgate.h declares; the test support brings the rest: vaultrun run as a
// child in a home of its own with loopback logins not trusted (TKsVaultrunServer), the upload
// exchange that puts files on the server as a backup client would, and a local SMTP listener.
// The server is stopped at the end of each suite.

#include "linkgate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ksConnection.h"
#include "ksFakeSmtpServer.h"
#include "ksProgramRun.h"
#include "ksTempFolder.h"
#include "ksUploadClient.h"
#include "ksVaultrunServer.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

constexpr uint32_t kSuccess = 0x80000000u;
constexpr char kBuiltInLogin[] = "kestrum@kestrum";
constexpr char kServerSoftware[] = "Halvern KestrumBackup Server (Linux)";

TKsConnectionSettings Settings(uint16_t Port, const std::string& ChannelKey = "")
{
    TKsConnectionSettings settings;
    std::memset(&settings, 0, sizeof settings);
    std::strncpy(settings.Host, "127.0.0.1", sizeof settings.Host - 1);
    settings.Port = Port;
    std::strncpy(settings.ChannelKey, ChannelKey.c_str(), sizeof settings.ChannelKey - 1);
    return settings;
}

TKsOpenSessionSettings BuiltInRequest()
{
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, kBuiltInLogin, "", -1, 0);
    return request;
}

// Probe, public information, open, watchdog, close, and the watchdog of a closed session.
void RunSessionScenario(uint16_t Port, const std::string& ChannelKey)
{
    TKsConnectionSettings settings = Settings(Port, ChannelKey);
    EXPECT_EQ(ksbTestConnection(settings), kSuccess);

    TKsServerPublicInfos infos;
    std::memset(&infos, 0, sizeof infos);
    ASSERT_EQ(ksbGetServerPublicInformation(settings, &infos), kSuccess);
    EXPECT_NE(infos.Flags & 1u, 0u) << "an empty catalog is a server never configured";
    EXPECT_GT(+infos.DateTime, 0);

    TKsOpenSessionResult result;
    std::memset(&result, 0, sizeof result);
    ksbOpenSessionEx(&result, &settings, BuiltInRequest());
    ASSERT_EQ(result.Success, 1) << "error code " << +result.ErrorCode;
    EXPECT_EQ(+result.ErrorCode, 0);
    EXPECT_TRUE(result.LoggedAsSysAdmin);
    EXPECT_EQ(+result.SessionAutoCloseInterval, 70000);
    EXPECT_STREQ(result.ServerSoftware, kServerSoftware);
    EXPECT_STREQ(settings.RedirectHost, "");
    EXPECT_EQ(settings.Flags & KSB_FLAG_CONNECT_FAILED, 0u);
    const int64_t session = result.SessionID;
    EXPECT_GT(session, 0);

    EXPECT_EQ(ksbWatchDog(settings, session), kSuccess);
    EXPECT_EQ(ksbCloseSession(settings, session), kSuccess);
    const uint32_t closed = ksbWatchDog(settings, session);
    EXPECT_EQ(closed & kSuccess, 0u);
    EXPECT_GE(closed, 500u) << "the server's own code";
    EXPECT_LT(closed, 1000u) << "the server's own code";
    ksbGracefullyDisconnectSockets(settings, session);
}

} // namespace

TEST(LinkgateE2E, SessionsOnAPlainServer)
{
    TKsVaultrunServer server;
    ASSERT_TRUE(server.Ready());
    RunSessionScenario(server.Port(), "");

    TKsConnectionSettings nowhere = Settings(FreeLoopbackPort());
    EXPECT_EQ(ksbTestConnection(nowhere), KSB_NO_CONNECTION);

    int64_t session = 0;
    TKsConnectionSettings settings = Settings(server.Port());
    EXPECT_EQ(ksbOpenSession(&settings, BuiltInRequest(), &session), kSuccess);
    EXPECT_GT(session, 0);
    EXPECT_EQ(ksbCloseSession(settings, session), kSuccess);
}

TEST(LinkgateE2E, SessionsThroughTheChannelCipher)
{
    const std::string key = "e2e network key";
    TKsVaultrunConfig config;
    config.NetKey = key;
    TKsVaultrunServer server(config);
    ASSERT_TRUE(server.Ready());
    RunSessionScenario(server.Port(), key);

    EXPECT_EQ(ksbTestConnection(Settings(server.Port(), "another key")), 0u);
}

// ---- The client's road ----------------------------------------------------------------------
// A user of a configured server, through the client exports: its backup, roots, validators,
// programs and time ranges; then 150 uploaded files browsed, counted and reported on; then
// pending events, the storage check, and detaching and deleting backups. Then the load of
// several threads sharing two sessions.

namespace {

constexpr char kClientLogin[] = "ann@corp";
constexpr char kClientPassword[] = "road secret";
constexpr char kOperatorLogin[] = "ops@corp";

void* KSB_CALL ClientAlloc(int32_t Size)
{
    return std::malloc(static_cast<size_t>(Size > 0 ? Size : 1));
}

void KSB_CALL ClientFree(void* P)
{
    std::free(P);
}

TKsSharedMallocFunctions ClientMemory()
{
    return {&ClientAlloc, nullptr, &ClientFree};
}

// A list export's elements as a vector; the export's result in Result.
template <typename E, typename TCall>
std::vector<E> ListOf(uint32_t& Result, TCall&& Call)
{
    E* items = nullptr;
    int32_t count = -1;
    Result = Call(ClientMemory(), &items, &count);
    std::vector<E> list;
    if (Result == kSuccess && count > 0) {
        list.assign(items, items + count);
    }
    ClientFree(items);
    return list;
}

template <typename T>
void SetText(T& Field, const std::string& Text)
{
    std::memset(Field, 0, sizeof Field);
    std::memcpy(Field, Text.data(), std::min(Text.size(), sizeof Field - 1));
}

// The server as its administrator sets it up for a client: a storage account, a group
// whose default it is, and a user of that group, logged in with its own session.
struct TClientSetup {
    TKsConnectionSettings Settings{};
    int64_t AdminSession = -1;
    int64_t Session = -1;
    int64_t UserID = -1;
    int64_t AccountID = -1;
};

void ConfigureClient(const TKsVaultrunServer& Server, TClientSetup& Setup)
{
    Setup.Settings = Settings(Server.Port());
    ASSERT_EQ(ksbOpenSession(&Setup.Settings, BuiltInRequest(), &Setup.AdminSession), kSuccess);
    const std::string storage = Server.Home() + "/storage";
    std::filesystem::create_directories(storage);
    TKsStorageAccountStruct account{};
    account.AccountID = -1;
    SetText(account.Name, "main");
    SetText(account.Path, storage);
    ASSERT_EQ(ksbUpdateStorageAccount(Setup.Settings, &account, &Setup.AccountID, Setup.AdminSession), kSuccess);
    TKsGroupStruct group{};
    group.GroupID = -1;
    SetText(group.GroupDomain, "corp");
    group.DefaultStorageAccount = Setup.AccountID;
    group.DefaultUserMask = 0xe;
    int64_t groupID = -1;
    ASSERT_EQ(ksbUpdateGroup(Setup.Settings, &group, &groupID, Setup.AdminSession), kSuccess);
    // The users' password hashes are the ones their logins send. The operator has the
    // administrator's right besides a user's (it imports backups for others).
    const int64_t builtIn = Setup.AdminSession;
    auto addUser = [&](const char* Name, const char* Login, int32_t Rights, int64_t Creator, int64_t& UserID,
                       int64_t& Session) {
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, Login, kClientPassword, -1, 0);
        TKsUserStruct user{};
        user.UserID = -1;
        SetText(user.UserName, Name);
        SetText(user.PasswordHash, request.PassHash);
        user.GroupID = groupID;
        user.Rights = Rights;
        ASSERT_EQ(ksbUpdateUser(Setup.Settings, &user, &UserID, Creator), kSuccess);
        ASSERT_EQ(ksbOpenSession(&Setup.Settings, request, &Session), kSuccess);
    };
    // The first user of the catalog ends the built-in user and its session: the operator,
    // logged in, makes the next one.
    int64_t operatorID = -1;
    addUser("ops", kOperatorLogin, 0x3F, builtIn, operatorID, Setup.AdminSession);
    addUser("ann", kClientLogin, 0x1F, Setup.AdminSession, Setup.UserID, Setup.Session);
    EXPECT_EQ(ksbCloseSession(Setup.Settings, builtIn) & kSuccess, 0u) << "the built-in session ended";
}

int64_t CreateBackup(const TClientSetup& Setup, const std::string& Name)
{
    TKsBackupStruct backup{};
    backup.ID = -1;
    SetText(backup.Name, Name);
    backup.Multiple = true;
    backup.ReportOptions = 1;
    int64_t id = -1;
    EXPECT_EQ(ksbUpdateBackupSettings(Setup.Settings, Setup.Session, &backup, -1, 1, &id), kSuccess);
    EXPECT_EQ(+backup.ID, id);
    return id;
}

int64_t CreateRoot(const TClientSetup& Setup, int64_t BackupID, const std::string& Path)
{
    TKsRootOfBackupStruct root{};
    root.ID = -1;
    root.BackupID = BackupID;
    SetText(root.LocalPath, Path);
    root.Recursive = true;
    int64_t id = -1;
    EXPECT_EQ(ksbUpdateRoot(Setup.Settings, &root, &id, Setup.Session), kSuccess);
    EXPECT_EQ(+root.ID, id);
    return id;
}

// Uploads Count small files into RootID over the upload exchange, in the user's session.
void UploadFiles(uint16_t Port, const TClientSetup& Setup, int64_t BackupID, int64_t RootID, int Count)
{
    TKsClientConnection connection;
    connection.Connect("127.0.0.1", Port);
    TKsUploadClient client(connection, Setup.Session);
    client.UploadSmallFiles(BackupID, RootID, Count);
}

// The client connections to Port that are established now, from /proc/net/tcp (the
// server's side of each has Port as its local port and is not counted).
int CountClientConnections(uint16_t Port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the header
    int count = 0;
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", Port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (state == "01" && peer.size() > 5 && peer.substr(peer.size() - 5) == remote) {
            ++count;
        }
    }
    return count;
}

class LinkgateClientRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        FServer = std::make_unique<TKsVaultrunServer>();
        if (FServer->Ready()) {
            ConfigureClient(*FServer, FSetup);
        }
    }

    static void TearDownTestSuite()
    {
        ksbCloseSession(FSetup.Settings, FSetup.Session);
        ksbCloseSession(FSetup.Settings, FSetup.AdminSession);
        ksbGracefullyDisconnectSockets(FSetup.Settings, FSetup.Session);
        ksbGracefullyDisconnectSockets(FSetup.Settings, FSetup.AdminSession);
        FServer.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(FServer != nullptr && FServer->Ready());
        ASSERT_GT(FSetup.Session, 0) << "the client's configuration failed";
    }

    static inline std::unique_ptr<TKsVaultrunServer> FServer;
    static inline TClientSetup FSetup;
};

} // namespace

TEST_F(LinkgateClientRoad, BackupsRootsValidatorsProgramsAndTimeRanges)
{
    const TClientSetup& s = FSetup;
    TKsNetworkInfosStruct network;
    std::memset(&network, 0x5A, sizeof network);
    ASSERT_EQ(ksbGetNetworkInformation(s.Settings, s.Session, &network), kSuccess);
    EXPECT_EQ(network.NetworkName[sizeof network.NetworkName - 1], 0);

    // A backup, read back by list, record and extended record.
    const int64_t backupID = CreateBackup(s, "Road docs");
    ASSERT_GT(backupID, 0);
    uint32_t result = 0;
    const auto backups =
        ListOf<TKsBackupStruct>(result, [&](TKsSharedMallocFunctions M, TKsBackupStruct** I, int32_t* C) {
            return ksbGetBackupsListForUser(s.Settings, M, I, C, s.UserID, s.Session);
        });
    ASSERT_EQ(result, kSuccess);
    ASSERT_EQ(std::count_if(backups.begin(), backups.end(), [&](const TKsBackupStruct& B) { return B.ID == backupID; }),
              1);
    TKsBackupStruct backup{};
    ASSERT_EQ(ksbGetBackupInformation(s.Settings, backupID, &backup, s.Session), kSuccess);
    EXPECT_STREQ(backup.Name, "Road docs");
    EXPECT_TRUE(backup.Multiple);
    EXPECT_EQ(+backup.AccountID, s.AccountID);
    TKsBackupExStruct ext{};
    ASSERT_EQ(ksbGetBackupInformationEx(s.Settings, s.UserID, backupID, &ext, s.Session), kSuccess);
    EXPECT_TRUE(ext.CanBackup);
    EXPECT_EQ(+ext.Complete.FileCount, 0);

    // Roots: created, listed, read one by one, deleted.
    const int64_t rootA = CreateRoot(s, backupID, "/home/ann/docs");
    const int64_t rootB = CreateRoot(s, backupID, "/home/ann/mail box");
    auto roots =
        ListOf<TKsRootOfBackupStruct>(result, [&](TKsSharedMallocFunctions M, TKsRootOfBackupStruct** I, int32_t* C) {
            return ksbGetRootsListForBackup(s.Settings, M, backupID, I, C, s.Session);
        });
    ASSERT_EQ(result, kSuccess);
    ASSERT_EQ(roots.size(), 2u);
    for (const TKsRootOfBackupStruct& listed : roots) {
        TKsRootOfBackupStruct read{};
        ASSERT_EQ(ksbGetRootOfBackupInformation(s.Settings, listed.ID, &read, s.Session), kSuccess);
        EXPECT_EQ(std::memcmp(&read, &listed, sizeof read), 0);
        EXPECT_EQ(+read.BackupID, backupID);
    }
    TKsRootOfBackupStruct second{};
    ASSERT_EQ(ksbGetRootOfBackupInformation(s.Settings, rootB, &second, s.Session), kSuccess);
    EXPECT_STREQ(second.LocalPath, "/home/ann/mail box");
    ASSERT_EQ(ksbDeleteBackupRoot(s.Settings, rootB, s.Session), kSuccess);
    roots =
        ListOf<TKsRootOfBackupStruct>(result, [&](TKsSharedMallocFunctions M, TKsRootOfBackupStruct** I, int32_t* C) {
            return ksbGetRootsListForBackup(s.Settings, M, backupID, I, C, s.Session);
        });
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(+roots[0].ID, rootA);

    // A validator with two filters.
    TKsValidatorStruct validator{};
    validator.ID = -1;
    validator.Class = 1;
    SetText(validator.AlgoName, "wildcard");
    validator.Behaviour = 1;
    validator.BackupID = backupID;
    int64_t validatorID = -1;
    ASSERT_EQ(ksbUpdateValidator(s.Settings, &validator, &validatorID, s.Session), kSuccess);
    for (const char* pattern : {"*.tmp", "*.bak"}) {
        TKsValidatorFilterStruct filter{};
        filter.ID = -1;
        filter.ValidatorID = validatorID;
        SetText(filter.FilterString, pattern);
        filter.Criteria = 1;
        int64_t filterID = -1;
        ASSERT_EQ(ksbUpdateFilter(s.Settings, &filter, &filterID, s.Session), kSuccess);
        EXPECT_EQ(+filter.ID, filterID);
    }
    auto validators =
        ListOf<TKsValidatorStruct>(result, [&](TKsSharedMallocFunctions M, TKsValidatorStruct** I, int32_t* C) {
            return ksbGetValidatorsList(s.Settings, M, backupID, I, C, s.Session);
        });
    ASSERT_EQ(validators.size(), 1u);
    EXPECT_STREQ(validators[0].AlgoName, "wildcard");
    auto filters = ListOf<TKsValidatorFilterStruct>(
        result, [&](TKsSharedMallocFunctions M, TKsValidatorFilterStruct** I, int32_t* C) {
            return ksbGetValidatorFiltersList(s.Settings, M, validatorID, I, C, s.Session);
        });
    ASSERT_EQ(filters.size(), 2u);
    ASSERT_EQ(ksbDeleteFilter(s.Settings, filters[0].ID, s.Session), kSuccess);
    filters = ListOf<TKsValidatorFilterStruct>(
        result, [&](TKsSharedMallocFunctions M, TKsValidatorFilterStruct** I, int32_t* C) {
            return ksbGetValidatorFiltersList(s.Settings, M, validatorID, I, C, s.Session);
        });
    ASSERT_EQ(filters.size(), 1u);
    // A validator that still has a filter stays; the server's own code says why.
    EXPECT_EQ(ksbDeleteValidator(s.Settings, validatorID, s.Session), 569u);
    ASSERT_EQ(ksbDeleteFilter(s.Settings, filters[0].ID, s.Session), kSuccess);
    ASSERT_EQ(ksbDeleteValidator(s.Settings, validatorID, s.Session), kSuccess);
    validators =
        ListOf<TKsValidatorStruct>(result, [&](TKsSharedMallocFunctions M, TKsValidatorStruct** I, int32_t* C) {
            return ksbGetValidatorsList(s.Settings, M, backupID, I, C, s.Session);
        });
    EXPECT_EQ(result, kSuccess);
    EXPECT_TRUE(validators.empty());

    // A backup program.
    TKsBackupProgramStruct program{};
    program.ID = -1;
    program.BackupID = backupID;
    SetText(program.PathName, "/usr/bin/true");
    SetText(program.Parameters, "--before run");
    program.OrderID = 1;
    int64_t programID = -1;
    ASSERT_EQ(ksbUpdateBackupProgram(s.Settings, &program, &programID, s.Session), kSuccess);
    auto programs =
        ListOf<TKsBackupProgramStruct>(result, [&](TKsSharedMallocFunctions M, TKsBackupProgramStruct** I, int32_t* C) {
            return ksbGetBackupProgramsList(s.Settings, M, backupID, I, C, s.Session);
        });
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(+programs[0].ID, programID);
    EXPECT_STREQ(programs[0].Parameters, "--before run");
    ASSERT_EQ(ksbDeleteBackupProgram(s.Settings, programID, s.Session), kSuccess);
    programs =
        ListOf<TKsBackupProgramStruct>(result, [&](TKsSharedMallocFunctions M, TKsBackupProgramStruct** I, int32_t* C) {
            return ksbGetBackupProgramsList(s.Settings, M, backupID, I, C, s.Session);
        });
    EXPECT_TRUE(programs.empty());

    // A time range of every day, all day: the passive questions answer.
    TKsTimeRangeStruct range{-1, s.UserID, 0x7F, 0, 86399};
    int64_t rangeID = -1;
    ASSERT_EQ(ksbUpdateTimeRange(s.Settings, &range, &rangeID, s.Session), kSuccess);
    EXPECT_EQ(+range.ID, rangeID);
    auto ranges =
        ListOf<TKsTimeRangeStruct>(result, [&](TKsSharedMallocFunctions M, TKsTimeRangeStruct** I, int32_t* C) {
            return ksbGetTimeRangesList(s.Settings, M, s.UserID, I, C, s.Session);
        });
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(std::memcmp(&ranges[0], &range, sizeof range), 0);
    uint8_t inRange = 7;
    ASSERT_EQ(ksbIsInPassiveTimerange(s.Settings, s.UserID, 1700000000, s.Session, &inRange), kSuccess);
    EXPECT_EQ(inRange, 1);
    uint8_t possible = 7;
    ASSERT_EQ(ksbCanScheduleBackup(s.Settings, s.UserID, backupID, 1700000000, s.Session, &possible), kSuccess);
    EXPECT_LE(possible, 1);
    ASSERT_EQ(ksbDeleteTimeRange(s.Settings, rangeID, s.Session), kSuccess);
    ranges = ListOf<TKsTimeRangeStruct>(result, [&](TKsSharedMallocFunctions M, TKsTimeRangeStruct** I, int32_t* C) {
        return ksbGetTimeRangesList(s.Settings, M, s.UserID, I, C, s.Session);
    });
    EXPECT_TRUE(ranges.empty());

    // Flags and the lock.
    ASSERT_EQ(ksbSetBackupFlags(s.Settings, backupID, 0x5, s.Session), kSuccess);
    uint32_t flags = 0;
    ASSERT_EQ(ksbGetBackupFlags(s.Settings, backupID, &flags, s.Session), kSuccess);
    EXPECT_EQ(flags, 0x5u);
    EXPECT_EQ(ksbLockBackup(s.Settings, backupID, s.UserID, 0, 1, s.Session), kSuccess);
    EXPECT_EQ(ksbLockBackup(s.Settings, backupID, s.UserID, 0, 0, s.Session), kSuccess);
}

namespace {

// The steps of the content road, in the order the test runs them. Each leaves a fatal
// failure for the test to stop on.

// The whole root, sent in several packets: the 150 uploaded files, each once.
void ListWholeRoot(const TClientSetup& s, int64_t rootID, std::vector<TKsBackupFileStruct>& files)
{
    uint32_t result = 0;
    files = ListOf<TKsBackupFileStruct>(result, [&](TKsSharedMallocFunctions M, TKsBackupFileStruct** I, int32_t* C) {
        return ksbGetRootFileList(s.Settings, M, rootID, I, C, 0, 0, 0, s.Session);
    });
    ASSERT_EQ(result, kSuccess);
    ASSERT_EQ(files.size(), 150u);
    std::vector<std::string> names;
    for (const TKsBackupFileStruct& file : files) {
        EXPECT_EQ(+file.RootID, rootID);
        names.emplace_back(file.FilePath);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names.front(), "file0000.txt");
    EXPECT_EQ(names.back(), "file0149.txt");
}

// One file, its versions, its details, and the search that finds it.
void FindOneFile(const TClientSetup& s, int64_t backupID, const std::vector<TKsBackupFileStruct>& files)
{
    uint32_t result = 0;
    const auto picked = std::find_if(files.begin(), files.end(), [](const TKsBackupFileStruct& F) {
        return std::string(F.FilePath) == "file0042.txt";
    });
    ASSERT_NE(picked, files.end());
    const auto versions = ListOf<TKsBackupVersionItemStruct>(
        result, [&](TKsSharedMallocFunctions M, TKsBackupVersionItemStruct** I, int32_t* C) {
            return ksbGetVersionsForFile(s.Settings, M, picked->FileID, I, C, s.Session);
        });
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(+versions[0].FileID, +picked->FileID);
    EXPECT_FALSE(versions[0].PartialVersion);
    TKsBackupFileStruct file{};
    ASSERT_EQ(ksbGetBackupFileInformation(s.Settings, picked->FileID, &file, s.Session), kSuccess);
    EXPECT_EQ(std::memcmp(&file, &*picked, sizeof file), 0);
    TKsBackupVersionItemStruct version{};
    ASSERT_EQ(ksbGetFileVersionInformation(s.Settings, versions[0].VersionID, &version, s.Session), kSuccess);
    EXPECT_EQ(std::memcmp(&version, &versions[0], sizeof version), 0);
    const auto hits = ListOf<TKsSearchResult>(result, [&](TKsSharedMallocFunctions M, TKsSearchResult** I, int32_t* C) {
        return ksbSearchForObject(s.Settings, M, I, C, backupID, "file0042", 1, 0, s.Session);
    });
    ASSERT_EQ(result, kSuccess);
    EXPECT_EQ(std::count_if(hits.begin(), hits.end(),
                            [&](const TKsSearchResult& H) { return H.OID == picked->FileID && H.BID == backupID; }),
              1);
}

// Counted by the root's statistics, the backup's versions and the user's quotas; the
// backup's versions in runs.
void CountContent(const TClientSetup& s, int64_t backupID, int64_t rootID, std::vector<TKsBackupVersionStruct>& runs)
{
    uint32_t result = 0;
    TKsRootStatStruct stat{};
    ASSERT_EQ(ksbGetRootStats(s.Settings, rootID, &stat, s.Session), kSuccess);
    EXPECT_EQ(+stat.Complete.FileCount, 150);
    EXPECT_EQ(+stat.Complete.VersionCount, 150);
    EXPECT_EQ(+stat.Partial.VersionCount, 0);
    runs =
        ListOf<TKsBackupVersionStruct>(result, [&](TKsSharedMallocFunctions M, TKsBackupVersionStruct** I, int32_t* C) {
            return ksbGetBackupVersionsList(s.Settings, M, backupID, I, C, s.Session);
        });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(+runs[0].CountAddedFiles, 150);
    TKsUserQuotasStruct quotas{};
    ASSERT_EQ(ksbGetUserQuotas(s.Settings, &quotas, s.UserID, s.Session), kSuccess);
    EXPECT_GE(+quotas.CountVersions, 150);
    EXPECT_GT(+quotas.CountSize, 0);
}

// The upload's operation in the user's history, and its report.
void ReportOperation(const TClientSetup& s, int64_t backupID, const std::string& Home)
{
    uint32_t result = 0;
    const auto history = ListOf<TKsActionsHistoryStruct>(
        result, [&](TKsSharedMallocFunctions M, TKsActionsHistoryStruct** I, int32_t* C) {
            return ksbGetUserEventsHistory(s.Settings, M, s.UserID, 0, I, C, 0, s.Session);
        });
    ASSERT_EQ(result, kSuccess);
    const auto operation = std::find_if(history.begin(), history.end(),
                                        [&](const TKsActionsHistoryStruct& H) { return H.BackupID == backupID; });
    ASSERT_NE(operation, history.end());
    EXPECT_EQ(std::count_if(history.begin(), history.end(),
                            [&](const TKsActionsHistoryStruct& H) { return H.BackupID == backupID; }),
              1);
    // And its report.
    const std::string report = Home + "/road-report.txt";
    ASSERT_EQ(ksbGetReportForOperation(s.Settings, operation->ActionID, report.c_str(), s.Session), kSuccess);
    ASSERT_TRUE(std::filesystem::exists(report));
    EXPECT_GT(std::filesystem::file_size(report), 0u);
}

// Exported (catalog part, then content part) and imported: a new backup of the user
// holding the same files and as many versions.
void ExportAndImport(const TClientSetup& s, int64_t backupID, const std::vector<TKsBackupVersionStruct>& runs,
                     const std::string& Home)
{
    uint32_t result = 0;
    const std::string metadata = Home + "/road-export.meta";
    const std::string content = Home + "/road-export.content";
    const std::string imported = Home + "/road-import.result";
    ASSERT_EQ(ksbExportBackup(s.Settings, backupID, metadata.c_str(), KSB_IMPORT_FIRST_FILE, s.Session), kSuccess);
    ASSERT_EQ(ksbExportBackup(s.Settings, backupID, content.c_str(), KSB_IMPORT_SECOND_FILE, s.Session), kSuccess);
    TKsImportBackupOptions options;
    std::memset(&options, 0, sizeof options);
    options.AutoLink = 1;
    options.Options = KSB_IMPORT_FIRST_FILE | KSB_IMPORT_SECOND_FILE;
    int64_t importedID = -1;
    // Importing is the administrator's, for the user named as the parent.
    ASSERT_EQ(ksbImportBackup(s.Settings, metadata.c_str(), content.c_str(), imported.c_str(), s.UserID, options,
                              &importedID, s.AdminSession),
              kSuccess);
    EXPECT_GT(importedID, 0);
    EXPECT_NE(importedID, backupID);
    const auto importedRoots =
        ListOf<TKsRootOfBackupStruct>(result, [&](TKsSharedMallocFunctions M, TKsRootOfBackupStruct** I, int32_t* C) {
            return ksbGetRootsListForBackup(s.Settings, M, importedID, I, C, s.Session);
        });
    ASSERT_EQ(importedRoots.size(), 1u);
    const auto importedFiles =
        ListOf<TKsBackupFileStruct>(result, [&](TKsSharedMallocFunctions M, TKsBackupFileStruct** I, int32_t* C) {
            return ksbGetRootFileList(s.Settings, M, importedRoots[0].ID, I, C, 0, 0, 0, s.Session);
        });
    EXPECT_EQ(importedFiles.size(), 150u);
    const auto importedRuns =
        ListOf<TKsBackupVersionStruct>(result, [&](TKsSharedMallocFunctions M, TKsBackupVersionStruct** I, int32_t* C) {
            return ksbGetBackupVersionsList(s.Settings, M, importedID, I, C, s.Session);
        });
    ASSERT_EQ(result, kSuccess);
    ASSERT_EQ(importedRuns.size(), runs.size());
    EXPECT_NE(+importedRuns[0].ID, +runs[0].ID);
    EXPECT_EQ(+importedRuns[0].CountAddedFiles, +runs[0].CountAddedFiles);
    EXPECT_EQ(+importedRuns[0].ClientStartDate, +runs[0].ClientStartDate);
}

// A pending event the administrator registers for the user is fetched by the user.
void FetchPendingEvent(const TClientSetup& s, int64_t backupID)
{
    uint32_t result = 0;
    TKsPendingEventStruct event{-1, s.UserID, backupID, 1, 0};
    int64_t eventID = -1;
    ASSERT_EQ(ksbRegisterPendingEvent(s.Settings, &event, s.AdminSession, &eventID), kSuccess);
    const auto events =
        ListOf<TKsPendingEventStruct>(result, [&](TKsSharedMallocFunctions M, TKsPendingEventStruct** I, int32_t* C) {
            return ksbFetchPendingEvents(s.Settings, M, s.UserID, 1, I, C, s.Session);
        });
    ASSERT_EQ(result, kSuccess);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(+events[0].EventID, eventID);
    EXPECT_EQ(+events[0].BackupID, backupID);
}

// A stored file removed from the storage: the check names its version. The backup's
// folder in folder.
void CheckMissingStoredFile(const TClientSetup& s, int64_t backupID, int64_t rootID, std::string& folder)
{
    uint32_t result = 0;
    TKsBackupStorageInfosStruct where{};
    ASSERT_EQ(ksbGetBackupStorageInformation(s.Settings, backupID, &where, s.AdminSession), kSuccess);
    folder = where.ShellLocation;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    std::vector<std::filesystem::path> stored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            stored.push_back(entry.path());
        }
    }
    ASSERT_GE(stored.size(), 150u);
    std::sort(stored.begin(), stored.end());
    std::filesystem::remove(stored[stored.size() / 2]);
    const auto missing = ListOf<TKsUnavailableStoredVersionStruct>(
        result, [&](TKsSharedMallocFunctions M, TKsUnavailableStoredVersionStruct** I, int32_t* C) {
            return ksbCheckBackupFilesAvaibility(s.Settings, M, backupID, I, C, s.AdminSession);
        });
    ASSERT_EQ(result, kSuccess);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(+missing[0].RID, rootID);
    const auto missingVersions = ListOf<TKsBackupVersionItemStruct>(
        result, [&](TKsSharedMallocFunctions M, TKsBackupVersionItemStruct** I, int32_t* C) {
            return ksbGetVersionsForFile(s.Settings, M, missing[0].FID, I, C, s.Session);
        });
    ASSERT_EQ(missingVersions.size(), 1u);
    EXPECT_EQ(+missingVersions[0].VersionID, +missing[0].VID);
}

// Detached, the backup leaves its folder; deleted, another one takes its folder along.
void DetachAndDelete(const TClientSetup& s, int64_t backupID, const std::string& folder, uint16_t Port)
{
    ASSERT_EQ(ksbDetachBackup(s.Settings, backupID, s.Session), kSuccess);
    TKsBackupStruct gone{};
    EXPECT_NE(ksbGetBackupInformation(s.Settings, backupID, &gone, s.Session), kSuccess);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    const int64_t otherID = CreateBackup(s, "Road other");
    const int64_t otherRoot = CreateRoot(s, otherID, "/home/ann/other");
    ASSERT_NO_THROW(UploadFiles(Port, s, otherID, otherRoot, 3));
    TKsBackupStorageInfosStruct otherWhere{};
    ASSERT_EQ(ksbGetBackupStorageInformation(s.Settings, otherID, &otherWhere, s.AdminSession), kSuccess);
    const std::string otherFolder = otherWhere.ShellLocation;
    ASSERT_TRUE(std::filesystem::is_directory(otherFolder)) << otherFolder;
    ASSERT_EQ(ksbDeleteBackup(s.Settings, otherID, s.Session), kSuccess);
    EXPECT_FALSE(std::filesystem::exists(otherFolder));
}

} // namespace

TEST_F(LinkgateClientRoad, UploadedFilesBrowsedCountedAndChecked)
{
    const TClientSetup& s = FSetup;
    const int64_t backupID = CreateBackup(s, "Road content");
    const int64_t rootID = CreateRoot(s, backupID, "/home/ann/road");
    ASSERT_NO_THROW(UploadFiles(FServer->Port(), s, backupID, rootID, 150));
    // The client's event log of the run goes into the operation's report, as a kernel's does.
    ASSERT_EQ(ksbFlushEventLog(s.Settings, s.Session, backupID, "Road content", 0), kSuccess);

    std::vector<TKsBackupFileStruct> files;
    ASSERT_NO_FATAL_FAILURE(ListWholeRoot(s, rootID, files));
    ASSERT_NO_FATAL_FAILURE(FindOneFile(s, backupID, files));
    std::vector<TKsBackupVersionStruct> runs;
    ASSERT_NO_FATAL_FAILURE(CountContent(s, backupID, rootID, runs));
    ASSERT_NO_FATAL_FAILURE(ReportOperation(s, backupID, FServer->Home()));
    ASSERT_NO_FATAL_FAILURE(ExportAndImport(s, backupID, runs, FServer->Home()));
    ASSERT_NO_FATAL_FAILURE(FetchPendingEvent(s, backupID));
    std::string folder;
    ASSERT_NO_FATAL_FAILURE(CheckMissingStoredFile(s, backupID, rootID, folder));
    DetachAndDelete(s, backupID, folder, FServer->Port());
}

// Eight threads share two sessions of the user and make 200 mixed requests each: every
// answer is the one read beforehand, and the pool never holds more connections to the server
// than threads times sessions, because requests reuse the free connections of their session.
TEST_F(LinkgateClientRoad, EightThreadsShareTwoSessions)
{
    const TClientSetup& s = FSetup;
    constexpr int kThreads = 8;
    constexpr int kSessions = 2;
    constexpr int kRequests = 200;
    TKsConnectionSettings settings = s.Settings;
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, kClientLogin, kClientPassword, -1, 0);
    int64_t second = -1;
    ASSERT_EQ(ksbOpenSession(&settings, request, &second), kSuccess);
    const int64_t sessions[kSessions] = {s.Session, second};

    const int64_t backupID = CreateBackup(s, "Road load");
    const int64_t rootID = CreateRoot(s, backupID, "/home/ann/load");
    uint32_t result = 0;
    const auto backups =
        ListOf<TKsBackupStruct>(result, [&](TKsSharedMallocFunctions M, TKsBackupStruct** I, int32_t* C) {
            return ksbGetBackupsListForUser(s.Settings, M, I, C, s.UserID, s.Session);
        });
    ASSERT_EQ(result, kSuccess);
    TKsBackupStruct backup{};
    ASSERT_EQ(ksbGetBackupInformation(s.Settings, backupID, &backup, s.Session), kSuccess);
    TKsRootOfBackupStruct root{};
    ASSERT_EQ(ksbGetRootOfBackupInformation(s.Settings, rootID, &root, s.Session), kSuccess);
    TKsNetworkInfosStruct network{};
    ASSERT_EQ(ksbGetNetworkInformation(s.Settings, s.Session, &network), kSuccess);

    // Only the load's connections count: the free ones of every session are dropped first.
    for (const int64_t session : {s.Session, second, s.AdminSession}) {
        ksbGracefullyDisconnectSockets(s.Settings, session);
    }
    const uint16_t port = FServer->Port();
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread monitor([&] {
        // Bounded by the load itself, and by three minutes whatever happens.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            const int now = CountClientConnections(port);
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::atomic<int> failures{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            const int64_t session = sessions[t % kSessions];
            for (int i = 0; i < kRequests; ++i) {
                bool same = false;
                uint32_t r = 0;
                switch ((i + t) % 5) {
                case 0: {
                    const auto list =
                        ListOf<TKsBackupStruct>(r, [&](TKsSharedMallocFunctions M, TKsBackupStruct** I, int32_t* C) {
                            return ksbGetBackupsListForUser(settings, M, I, C, s.UserID, session);
                        });
                    same = list.size() == backups.size() &&
                           std::memcmp(list.data(), backups.data(), sizeof(TKsBackupStruct) * list.size()) == 0;
                    break;
                }
                case 1: {
                    TKsBackupStruct read{};
                    r = ksbGetBackupInformation(settings, backupID, &read, session);
                    same = std::memcmp(&read, &backup, sizeof read) == 0;
                    break;
                }
                case 2: {
                    TKsRootOfBackupStruct read{};
                    r = ksbGetRootOfBackupInformation(settings, rootID, &read, session);
                    same = std::memcmp(&read, &root, sizeof read) == 0;
                    break;
                }
                case 3: {
                    TKsNetworkInfosStruct read{};
                    r = ksbGetNetworkInformation(settings, session, &read);
                    same = std::memcmp(&read, &network, sizeof read) == 0;
                    break;
                }
                default:
                    r = ksbWatchDog(settings, session);
                    same = true;
                    break;
                }
                if (r != kSuccess || !same) {
                    ++failures;
                }
                ++answered;
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    done = true;
    monitor.join();
    EXPECT_EQ(answered.load(), kThreads * kRequests);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(most.load(), 0);
    EXPECT_LE(most.load(), kThreads * kSessions);
    EXPECT_EQ(ksbCloseSession(settings, second), kSuccess);
    ksbGracefullyDisconnectSockets(settings, second);
}

// ---- The first configuration, as the console makes it -----------------------------------------
// On an empty catalog the built-in user creates a storage account, a group whose default
// account it is and an administrator of that group, each through its update export; the new
// administrator then runs the server's administration: state, statistics, logs, the
// configuration (its mail settings pointed at a local SMTP listener), observers, the
// catalog's backup, and a refused deletion.

namespace {

constexpr char kConsolePassword[] = "console pass 42";

void* KSB_CALL ConsoleAlloc(int32_t Size)
{
    return std::malloc(static_cast<size_t>(Size > 0 ? Size : 1));
}

void KSB_CALL ConsoleFree(void* P)
{
    std::free(P);
}

TKsSharedMallocFunctions ConsoleMemory()
{
    return {&ConsoleAlloc, nullptr, &ConsoleFree};
}

template <typename E, typename TCall>
std::vector<E> ConsoleList(uint32_t& Result, TCall&& Call)
{
    E* items = nullptr;
    int32_t count = -1;
    Result = Call(&items, &count);
    std::vector<E> list;
    if (Result == kSuccess && count > 0) {
        list.assign(items, items + count);
    }
    ConsoleFree(items);
    return list;
}

template <size_t N>
void PutText(char (&Field)[N], const std::string& Text)
{
    std::memset(Field, 0, N);
    std::memcpy(Field, Text.data(), std::min(Text.size(), N - 1));
}

// Lines that the server's observer connections write to a local listener.
class TObserverListener {
public:
    TObserverListener()
    {
        FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (FHandle < 0 || ::bind(FHandle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FHandle, 8) != 0 || ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no observer listener";
            return;
        }
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TObserverListener()
    {
        FStop = true;
        if (FThread.joinable()) {
            FThread.join();
        }
        if (FHandle >= 0) {
            ::close(FHandle);
        }
    }
    uint16_t Port() const { return FPort; }
    std::string Received()
    {
        std::lock_guard guard(FLock);
        return FReceived;
    }

private:
    void Run()
    {
        while (!FStop) {
            pollfd listening{FHandle, POLLIN, 0};
            if (::poll(&listening, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            // Bounded: each observer connection writes a line and closes.
            for (int round = 0; round < 100 && !FStop; ++round) {
                pollfd reading{client, POLLIN, 0};
                if (::poll(&reading, 1, 50) <= 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                std::lock_guard guard(FLock);
                FReceived.append(buffer, static_cast<size_t>(got));
            }
            ::close(client);
        }
    }

    int FHandle = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
    std::mutex FLock; // guards FReceived
    std::string FReceived;
};

// The configuration text with the sections named in Sections replaced by their new lines.
std::string ReplaceSections(const std::string& Text, const std::vector<std::pair<std::string, std::string>>& Sections)
{
    std::istringstream in(Text);
    std::string line;
    std::string out;
    bool skipping = false;
    while (std::getline(in, line)) {
        const std::string trimmed = line.substr(0, line.find_last_not_of('\r') + 1);
        if (!trimmed.empty() && trimmed[0] == '[') {
            skipping = std::any_of(Sections.begin(), Sections.end(),
                                   [&](const auto& Section) { return "[" + Section.first + "]" == trimmed; });
        }
        if (!skipping) {
            out += line + "\n";
        }
    }
    for (const auto& section : Sections) {
        out += "[" + section.first + "]\n" + section.second;
    }
    return out;
}

} // namespace

namespace {

// What the first configuration made.
struct TFirstConfiguration {
    int64_t AccountID = -1;
    int64_t GroupID = -1;
    int64_t UserID = -1;
    TKsOpenSessionSettings AdminLogin{};
};

// The steps of the first configuration, in the order the test runs them. Each leaves a fatal
// failure for the test to stop on.

// The built-in user creates the storage account, the group and its administrator.
void CreateFirstAdministrator(TKsConnectionSettings& settings, int64_t builtIn, const std::string& Home,
                              TFirstConfiguration& made)
{
    uint32_t result = 0;
    // Only the built-in group exists.
    auto groups = ConsoleList<TKsGroupStruct>(result, [&](TKsGroupStruct** Items, int32_t* Count) {
        return ksbGetGroupsList(settings, ConsoleMemory(), Items, Count, builtIn);
    });
    ASSERT_EQ(result, kSuccess);
    ASSERT_EQ(groups.size(), 1u);

    const std::string folder = Home + "/accounts/main";
    std::filesystem::create_directories(folder);
    TKsStorageAccountStruct account{};
    account.AccountID = -1;
    PutText(account.Name, "main storage");
    PutText(account.Path, folder);
    int64_t accountID = -1;
    ASSERT_EQ(ksbUpdateStorageAccount(settings, &account, &accountID, builtIn), kSuccess);
    EXPECT_GT(accountID, 0);
    EXPECT_EQ(+account.AccountID, accountID);

    TKsGroupStruct group{};
    group.GroupID = -1;
    PutText(group.GroupDomain, "corp");
    PutText(group.Description, "The staff");
    group.DefaultStorageAccount = accountID;
    group.DefaultUserMask = 0xE;
    int64_t groupID = -1;
    ASSERT_EQ(ksbUpdateGroup(settings, &group, &groupID, builtIn), kSuccess);
    EXPECT_GT(groupID, 0);
    EXPECT_EQ(+group.GroupID, groupID);

    // The console's password hash: the one a login of that password sends.
    TKsOpenSessionSettings adminLogin;
    ksbInitOpenSessionSettings(&adminLogin, "admin@corp", kConsolePassword, -1, 0);
    TKsUserStruct user{};
    user.UserID = -1;
    PutText(user.UserName, "admin");
    PutText(user.UserFullName, "Console administrator");
    PutText(user.PasswordHash, adminLogin.PassHash);
    PutText(user.GroupDomain, "corp");
    user.GroupID = groupID;
    user.Rights = 0x3F; // enabled, saved by the console, backups created, changed, deleted, administrator
    int64_t userID = -1;
    ASSERT_EQ(ksbUpdateUser(settings, &user, &userID, builtIn), kSuccess);
    EXPECT_GT(userID, 0);
    EXPECT_EQ(+user.UserID, userID);

    made.AccountID = accountID;
    made.GroupID = groupID;
    made.UserID = userID;
    made.AdminLogin = adminLogin;
}

// The built-in user went with the first user of the catalog, and its session with it: the
// console gets the server's refusal, closing the session included, and must log in again.
void BuiltInSessionEnded(TKsConnectionSettings& settings, int64_t builtIn)
{
    uint32_t result = 0;
    auto groups = ConsoleList<TKsGroupStruct>(result, [&](TKsGroupStruct** Items, int32_t* Count) {
        return ksbGetGroupsList(settings, ConsoleMemory(), Items, Count, builtIn);
    });
    EXPECT_EQ(result & kSuccess, 0u);
    EXPECT_LT(result, 1000u) << "the server's own code";
    EXPECT_TRUE(groups.empty());
    const uint32_t closed = ksbCloseSession(settings, builtIn);
    EXPECT_EQ(closed & kSuccess, 0u);
    EXPECT_LT(closed, 1000u) << "the server's own code";
}

// The account, the group and the user as the new administrator's lists show them; the server
// says it is configured.
void ListFirstConfiguration(TKsConnectionSettings& settings, int64_t session, const TFirstConfiguration& made)
{
    uint32_t result = 0;
    const int64_t accountID = made.AccountID;
    const int64_t groupID = made.GroupID;
    const int64_t userID = made.UserID;
    auto accounts = ConsoleList<TKsStorageAccountStruct>(result, [&](TKsStorageAccountStruct** Items, int32_t* Count) {
        return ksbGetStorageAccountsList(settings, ConsoleMemory(), Items, Count, session);
    });
    ASSERT_EQ(result, kSuccess);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(+accounts[0].AccountID, accountID);
    EXPECT_STREQ(accounts[0].Name, "main storage");
    EXPECT_GT(+accounts[0].TotalSize, 0);
    EXPECT_GT(+accounts[0].FreeSpace, 0);
    EXPECT_LE(+accounts[0].FreeSpace, +accounts[0].TotalSize);
    auto groups = ConsoleList<TKsGroupStruct>(result, [&](TKsGroupStruct** Items, int32_t* Count) {
        return ksbGetGroupsList(settings, ConsoleMemory(), Items, Count, session);
    });
    ASSERT_EQ(result, kSuccess);
    // The built-in group is listed only while the built-in user is the only one.
    ASSERT_EQ(groups.size(), 1u);
    const auto corp = std::find_if(groups.begin(), groups.end(), [&](const auto& G) { return G.GroupID == groupID; });
    ASSERT_NE(corp, groups.end());
    EXPECT_STREQ(corp->GroupDomain, "corp");
    EXPECT_EQ(+corp->DefaultStorageAccount, accountID);
    auto users = ConsoleList<TKsUserStruct>(result, [&](TKsUserStruct** Items, int32_t* Count) {
        return ksbGetUsersListForGroup(settings, ConsoleMemory(), Items, Count, groupID, session);
    });
    ASSERT_EQ(result, kSuccess);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(+users[0].UserID, userID);
    EXPECT_STREQ(users[0].UserName, "admin");
    EXPECT_STREQ(users[0].PasswordHash, "") << "the server never sends a hash";
    EXPECT_EQ(+users[0].Rights, 0x3F);

    TKsServerPublicInfos infos{};
    ASSERT_EQ(ksbGetServerPublicInformation(settings, &infos), kSuccess);
    EXPECT_EQ(infos.Flags & 1u, 0u) << "configured now";
}

// Its session in session.
void LogAdministratorIn(TKsConnectionSettings& settings, const TFirstConfiguration& made, int64_t& session)
{
    const TKsOpenSessionSettings& adminLogin = made.AdminLogin;
    // The new administrator logs in with its password; a wrong one and the built-in login are
    // refused with the server's codes.
    ASSERT_EQ(ksbOpenSession(&settings, adminLogin, &session), kSuccess);
    TKsOpenSessionSettings wrong;
    ksbInitOpenSessionSettings(&wrong, "admin@corp", "not the password", -1, 0);
    int64_t refused = -1;
    const uint32_t wrongResult = ksbOpenSession(&settings, wrong, &refused);
    EXPECT_EQ(wrongResult & kSuccess, 0u);
    EXPECT_LT(wrongResult, 1000u) << "the server's own code";
    const uint32_t builtInResult = ksbOpenSession(&settings, BuiltInRequest(), &refused);
    EXPECT_EQ(builtInResult & kSuccess, 0u);
    EXPECT_LT(builtInResult, 1000u) << "the server's own code";
}

// The server's state (maintenance on and off) and statistics.
void ChangeServerState(TKsConnectionSettings& settings, int64_t session)
{
    int32_t state = -1;
    ASSERT_EQ(ksbGetServerState(settings, session, &state), kSuccess);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(ksbChangeServerState(settings, session, 1), kSuccess);
    ASSERT_EQ(ksbGetServerState(settings, session, &state), kSuccess);
    EXPECT_EQ(state, 1) << "maintenance in force: the administrator is the only user";
    ASSERT_EQ(ksbCancelDisabling(settings, session), kSuccess);
    ASSERT_EQ(ksbGetServerState(settings, session, &state), kSuccess);
    EXPECT_EQ(state, 0);
    TKsServerStatsStruct stats{};
    ASSERT_EQ(ksbGetServerStats(settings, &stats, session), kSuccess);
    EXPECT_GE(+stats.OpenedSessions, 1u);
    EXPECT_GT(+stats.TotalPhys, 0);
}

// The main log, downloaded into local.
void DownloadMainLog(TKsConnectionSettings& settings, int64_t session, const std::string& Home,
                     const std::string& local)
{
    // The main log as the server sends it is the start of the file on disk (which may have
    // grown since).
    ASSERT_EQ(ksbReadServerLog(settings, (local + "/main.log").c_str(), 2, session), kSuccess);
    const std::string log = ReadTextFile(local + "/main.log");
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(ReadTextFile(Home + "/log/kslog.log").substr(0, log.size()), log);
}

// The configuration downloaded, changed and sent back; the mail test it enables in test.
void ChangeMailSettings(TKsConnectionSettings& settings, int64_t session, const TKsVaultrunServer& server,
                        const std::string& local, TKsServerObjectTest& test)
{
    // The configuration, its mail settings pointed at the local SMTP listener.
    TKsFakeSmtpServer smtp;
    ASSERT_EQ(ksbGetServerConfig(settings, (local + "/vaultd.ini").c_str(), session), kSuccess);
    const std::string config = ReadTextFile(local + "/vaultd.ini");
    EXPECT_NE(config.find("ListenPort=" + std::to_string(server.Port())), std::string::npos);
    const std::string changed =
        ReplaceSections(config, {{"MailSettings", "MailSMTP=127.0.0.1\nMailSMTPPort=" + std::to_string(smtp.Port()) +
                                                      "\nMailNeedAuthentication=0\n"},
                                 {"ReportsMailSendingSettings", "FromAddr=vault@example.org\nSubject=Report\n"},
                                 // Information lines too, so that an observer hears the administration's.
                                 {"LogSettings", "LogLevel=3\n"}});
    {
        std::ofstream out(local + "/changed.ini", std::ios::binary);
        out << changed;
    }
    ASSERT_EQ(ksbSetServerConfig(settings, (local + "/changed.ini").c_str(), session), kSuccess);
    EXPECT_NE(ReadTextFile(server.Home() + "/etc/vaultd.ini").find("MailSMTPPort=" + std::to_string(smtp.Port())),
              std::string::npos);
    test = {};
    test.ObjectKind = 0;
    PutText(test.MailSubject, "Mail test");
    PutText(test.MailBody, "The server's mail settings work.");
    PutText(test.MailTarget, "ops@example.org");
    ASSERT_EQ(ksbTestServerObject(settings, test, session), kSuccess);
    ASSERT_TRUE(smtp.WaitForTransactions(1, std::chrono::seconds(30)));
    const auto mails = smtp.Transactions();
    ASSERT_FALSE(mails.empty());
    EXPECT_EQ(mails[0].RcptTo, std::vector<std::string>{"ops@example.org"});
    EXPECT_NE(mails[0].Data.find("Mail test"), std::string::npos);
}

// An observer receives the server's log lines.
void HearObserver(TKsConnectionSettings& settings, int64_t session, const TKsServerObjectTest& test)
{
    int32_t state = -1;
    TObserverListener observer;
    ASSERT_EQ(ksbRegisterObserver(settings, "127.0.0.1", observer.Port(), session), kSuccess);
    bool heard = false;
    for (int round = 0; round < 300 && !heard; ++round) {
        if (round % 20 == 0) {
            EXPECT_EQ(ksbGetServerState(settings, session, &state), kSuccess);
            ksbTestServerObject(settings, test, session); // a logged action
        }
        heard = !observer.Received().empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(heard) << "no log line reached the observer";
}

// The group still uses the account: the server refuses its deletion.
void KeepAccountInUse(TKsConnectionSettings& settings, int64_t session, int64_t accountID)
{
    const uint32_t deleted = ksbDeleteStorageAccount(settings, accountID, session);
    EXPECT_EQ(deleted & kSuccess, 0u);
    EXPECT_LT(deleted, 1000u) << "the server's own code";
}

// The catalog's backup, made by the server's engine.
void BackUpCatalog(TKsConnectionSettings& settings, int64_t session, const std::string& Home)
{
    int32_t state = -1;
    // The catalog is backed up in maintenance only; the server goes on serving afterwards
    // (the engine's backup service points standard input elsewhere while it runs, which
    // must not look like the end of vaultrun's console input).
    ASSERT_EQ(ksbChangeServerState(settings, session, 1), kSuccess);
    TKsDatabaseBackupRequest backup{};
    PutText(backup.Filename, "e2e-catalog.fbk");
    EXPECT_EQ(ksbBackupDatabase(settings, backup, session), kSuccess);
    EXPECT_TRUE(std::filesystem::exists(Home + "/db/e2e-catalog.fbk"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(ksbCancelDisabling(settings, session), kSuccess);
    ASSERT_EQ(ksbGetServerState(settings, session, &state), kSuccess);
    EXPECT_EQ(state, 0);
}

} // namespace

TEST(LinkgateE2E, FirstConfigurationAsTheConsoleMakesIt)
{
    TKsVaultrunServer server;
    ASSERT_TRUE(server.Ready());
    TKsConnectionSettings settings = Settings(server.Port());
    int64_t builtIn = -1;
    ASSERT_EQ(ksbOpenSession(&settings, BuiltInRequest(), &builtIn), kSuccess);
    TFirstConfiguration made;
    ASSERT_NO_FATAL_FAILURE(CreateFirstAdministrator(settings, builtIn, server.Home(), made));
    ASSERT_NO_FATAL_FAILURE(BuiltInSessionEnded(settings, builtIn));
    int64_t session = -1;
    ASSERT_NO_FATAL_FAILURE(LogAdministratorIn(settings, made, session));
    ASSERT_NO_FATAL_FAILURE(ListFirstConfiguration(settings, session, made));
    ASSERT_NO_FATAL_FAILURE(ChangeServerState(settings, session));
    const std::string local = server.Home() + "/downloads";
    std::filesystem::create_directories(local);
    ASSERT_NO_FATAL_FAILURE(DownloadMainLog(settings, session, server.Home(), local));
    TKsServerObjectTest test{};
    ASSERT_NO_FATAL_FAILURE(ChangeMailSettings(settings, session, server, local, test));
    ASSERT_NO_FATAL_FAILURE(HearObserver(settings, session, test));
    ASSERT_NO_FATAL_FAILURE(KeepAccountInUse(settings, session, made.AccountID));
    ASSERT_NO_FATAL_FAILURE(BackUpCatalog(settings, session, server.Home()));
    ksbGracefullyDisconnectSockets(settings, session);
}

// An older console's first set-up sent its own three texts in ISO-8859-1; the server's next
// start rewrites those exact values in UTF-8, as every other name, and leaves a name that only
// resembles them as it was typed.
TEST(LinkgateE2E, AnOlderSetUpsLatin1TextsReadAsUtf8AfterTheNextStart)
{
    TKsVaultrunServer server;
    ASSERT_TRUE(server.Ready());
    TKsConnectionSettings settings = Settings(server.Port());
    int64_t builtIn = -1;
    ASSERT_EQ(ksbOpenSession(&settings, BuiltInRequest(), &builtIn), kSuccess);

    struct TAccountCase {
        const char* Written;
        const char* Read;
    };
    const TAccountCase accountCases[] = {
        {"Compte de sauvegarde par d\xE9\x66\x61ut", "Compte de sauvegarde par d\xC3\xA9\x66\x61ut"},
        {"Sauvegardes par d\xE9\x66\x61ut", "Sauvegardes par d\xE9\x66\x61ut"},
        {"Compte par d\xC3\xA9\x66\x61ut", "Compte par d\xC3\xA9\x66\x61ut"},
    };
    int64_t accountID = -1;
    for (const TAccountCase& one : accountCases) {
        const std::string folder = server.Home() + "/accounts/" + std::to_string(&one - accountCases);
        std::filesystem::create_directories(folder);
        TKsStorageAccountStruct account{};
        account.AccountID = -1;
        PutText(account.Name, one.Written);
        PutText(account.Path, folder);
        ASSERT_EQ(ksbUpdateStorageAccount(settings, &account, &accountID, builtIn), kSuccess) << one.Written;
    }
    TKsGroupStruct group{};
    group.GroupID = -1;
    PutText(group.GroupDomain, "norvex");
    PutText(group.Description, "Utilisateurs du syst\xE8me de sauvegarde");
    group.DefaultStorageAccount = accountID;
    group.DefaultUserMask = 255;
    int64_t groupID = -1;
    ASSERT_EQ(ksbUpdateGroup(settings, &group, &groupID, builtIn), kSuccess);
    TKsOpenSessionSettings adminLogin;
    ksbInitOpenSessionSettings(&adminLogin, "root@norvex", kConsolePassword, -1, 0);
    TKsUserStruct user{};
    user.UserID = -1;
    PutText(user.UserName, "root");
    PutText(user.UserFullName, "Administrateur du syst\xE8me de sauvegarde");
    PutText(user.PasswordHash, adminLogin.PassHash);
    PutText(user.GroupDomain, "norvex");
    user.GroupID = groupID;
    user.Rights = 0x3F;
    int64_t userID = -1;
    ASSERT_EQ(ksbUpdateUser(settings, &user, &userID, builtIn), kSuccess);

    server.Stop();
    ASSERT_TRUE(server.Start());
    int64_t session = -1;
    ASSERT_EQ(ksbOpenSession(&settings, adminLogin, &session), kSuccess);
    uint32_t result = 0;
    const auto accounts =
        ConsoleList<TKsStorageAccountStruct>(result, [&](TKsStorageAccountStruct** Items, int32_t* Count) {
            return ksbGetStorageAccountsList(settings, ConsoleMemory(), Items, Count, session);
        });
    ASSERT_EQ(result, kSuccess);
    std::vector<std::string> names;
    for (const TKsStorageAccountStruct& account : accounts) {
        names.emplace_back(account.Name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const TAccountCase& one : accountCases) {
        expected.emplace_back(one.Read);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    const auto groups = ConsoleList<TKsGroupStruct>(result, [&](TKsGroupStruct** Items, int32_t* Count) {
        return ksbGetGroupsList(settings, ConsoleMemory(), Items, Count, session);
    });
    ASSERT_EQ(result, kSuccess);
    const auto norvex = std::find_if(groups.begin(), groups.end(),
                                     [&](const TKsGroupStruct& Group) { return Group.GroupID == groupID; });
    ASSERT_NE(norvex, groups.end());
    EXPECT_STREQ(norvex->Description, "Utilisateurs du syst\xC3\xA8me de sauvegarde");
    const auto users = ConsoleList<TKsUserStruct>(result, [&](TKsUserStruct** Items, int32_t* Count) {
        return ksbGetUsersListForGroup(settings, ConsoleMemory(), Items, Count, groupID, session);
    });
    ASSERT_EQ(result, kSuccess);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_STREQ(users[0].UserFullName, "Administrateur du syst\xC3\xA8me de sauvegarde");
    ksbGracefullyDisconnectSockets(settings, session);
}
