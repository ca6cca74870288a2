// The kernel as a host meets it: kshost (tests/support/kshost) run as a child against vaultrun
// or a scripted peer, its events file read back; and libagentcore.so loaded into this program
// with dlopen, for what needs the host's own functions (two runs at once, a host that raises).

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agentcore.h"
#include "ksBackupStack.h"
#include "ksEngineTestSupport.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksProgramRun.h"
#include "ksVaultrunSite.h"

namespace fs = std::filesystem;

namespace {

// The slots of a clear run, in their order, from the connection test to the end.
const std::vector<std::string> kClearRunSlots = {
    "OnBeforeRun",          "OnTestConnectionStart", "OnTestConnection",    "OnSessionStart",       "OnSessionOpened",
    "OnCheckProtocolStart", "OnNetworkInformation",  "OnCheckProtocolDone", "OnWatchDogStarted",    "OnClearRunStart",
    "OnServerInfoStart",    "OnBackupInfo",          "OnTransactionStart",  "OnTransactionStarted", "OnCommitStart",
    "OnCommitDone",         "OnWatchDogStopped",     "OnClearSucceeded"};

std::vector<std::string> Concatenated(std::vector<std::string> First, const std::vector<std::string>& Second)
{
    First.insert(First.end(), Second.begin(), Second.end());
    return First;
}

// Every folder below Root.
std::set<std::string> FoldersBelow(const std::string& Root)
{
    std::set<std::string> folders;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(Root, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        if (entry->is_directory()) {
            folders.insert(entry->path().string());
        }
    }
    return folders;
}

void WritePrivateFile(const std::string& Path, const std::string& Text)
{
    fs::create_directories(fs::path(Path).parent_path());
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
    fs::permissions(Path, fs::perms::owner_read | fs::perms::owner_write);
}

class HostProgram : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // The options that reach the site's server as its user.
    static std::vector<std::string> SiteOptions(int64_t BackupID)
    {
        return {"--server",    "127.0.0.1:" + std::to_string(FSite->Port()),
                "--user",      TKsVaultrunSite::kUserLogin,
                "--password",  TKsVaultrunSite::kUserPassword,
                "--backup-id", std::to_string(BackupID)};
    }

    // Runs kshost with Options and the events file of this test.
    THostRun RunHost(const std::vector<std::string>& Options)
    {
        return RunKshost(Options, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

// A listener on 127.0.0.1 that never accepts: a connection attempt would wait in its backlog.
class TSilentListener {
public:
    TSilentListener()
    {
        FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(FHandle, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(FHandle, 8), 0);
        EXPECT_EQ(::getsockname(FHandle, reinterpret_cast<sockaddr*>(&address), &size), 0);
        FPort = ntohs(address.sin_port);
    }
    ~TSilentListener() { ::close(FHandle); }
    TSilentListener(const TSilentListener&) = delete;
    TSilentListener& operator=(const TSilentListener&) = delete;

    uint16_t Port() const { return FPort; }
    // True when a connection waits to be accepted.
    bool Contacted() const
    {
        const int flags = ::fcntl(FHandle, F_GETFL);
        ::fcntl(FHandle, F_SETFL, flags | O_NONBLOCK);
        const int accepted = ::accept(FHandle, nullptr, nullptr);
        if (accepted >= 0) {
            ::close(accepted);
            return true;
        }
        return false;
    }

private:
    int FHandle = -1;
    uint16_t FPort = 0;
};

} // namespace

TEST_F(HostProgram, AClearRunOfABackupThatRanBeforeCallsTheHostInOrder)
{
    const int64_t backup = FSite->CreateBackup("Host cleared");
    const int64_t root = FSite->AddRoot(backup, "/srv/host-cleared/");
    FSite->UploadFiles(backup, root, 2);

    // The host's records and an id no profile has: the load fails and the run goes on.
    std::vector<std::string> options = {"--op", "clear"};
    const auto site = SiteOptions(backup);
    options.insert(options.end(), site.begin(), site.end());
    const THostRun run = RunHost(options);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("ksbExecute 0"), std::string::npos) << run.Output;
    EXPECT_EQ(run.Slots(), Concatenated({"OnUserProfileLoadFailed"}, kClearRunSlots));
    for (const std::string& line : run.Lines) {
        EXPECT_EQ(line.rfind(line.substr(0, line.find(' ')) + " " + std::to_string(backup), 0), 0u) << line;
    }
    EXPECT_EQ(run.LineOf("OnTestConnection"),
              "OnTestConnection " + std::to_string(backup) + " \"127.0.0.1\" " + std::to_string(FSite->Port()));

    TKsBackupStruct after{};
    ASSERT_TRUE(FSite->BackupInformation(backup, after));
    EXPECT_TRUE(after.Cleared);

    // Without any callback the same run succeeds.
    const int64_t quiet = FSite->CreateBackup("Host cleared quietly");
    FSite->UploadFiles(quiet, FSite->AddRoot(quiet, "/srv/host-quiet/"), 1);
    std::vector<std::string> silent = {"--op", "clear", "--no-callbacks"};
    const auto quietSite = SiteOptions(quiet);
    silent.insert(silent.end(), quietSite.begin(), quietSite.end());
    const THostRun none = RunHost(silent);
    EXPECT_EQ(none.ExitCode, 0) << none.Output;
    EXPECT_TRUE(none.EventsFileExists);
    EXPECT_TRUE(none.Lines.empty());
    ASSERT_TRUE(FSite->BackupInformation(quiet, after));
    EXPECT_TRUE(after.Cleared);
}

TEST_F(HostProgram, ADeleteRunRemovesTheBackupItsCatalogEntryAndItsStorageFolder)
{
    const std::set<std::string> foldersBefore = FoldersBelow(FSite->StoragePath());
    const int64_t backup = FSite->CreateBackup("Host throwaway");
    FSite->UploadFiles(backup, FSite->AddRoot(backup, "/srv/host-throwaway/"), 3);
    std::vector<std::string> backupFolders;
    for (const std::string& folder : FoldersBelow(FSite->StoragePath())) {
        if (foldersBefore.count(folder) == 0) {
            backupFolders.push_back(folder);
        }
    }
    ASSERT_FALSE(backupFolders.empty()) << "the upload made the backup's storage folder";

    std::vector<std::string> options = {"--op", "delete", "--no-alerts"};
    const auto site = SiteOptions(backup);
    options.insert(options.end(), site.begin(), site.end());
    const THostRun run = RunHost(options);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_FALSE(run.LineOf("OnClearSucceeded").empty());

    TKsBackupStruct gone{};
    EXPECT_FALSE(FSite->BackupInformation(backup, gone));
    const auto ids = FSite->BackupIDs();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), backup), 0);
    for (const std::string& folder : backupFolders) {
        EXPECT_FALSE(fs::exists(folder)) << folder;
    }
}

TEST_F(HostProgram, AnOperationOutsideZeroToFourDoesNothing)
{
    TSilentListener listener;
    for (const char* operation : {"5", "-1"}) {
        const THostRun run =
            RunHost({"--operation", operation, "--server", "127.0.0.1:" + std::to_string(listener.Port()), "--user",
                     "ann@corp", "--password", "x", "--backup-id", "1"});
        EXPECT_EQ(run.ExitCode, 1) << operation << ": " << run.Output;
        EXPECT_TRUE(run.EventsFileExists);
        EXPECT_TRUE(run.Lines.empty()) << operation << ": " << run.Lines.front();
        EXPECT_FALSE(listener.Contacted()) << operation;
    }
}

TEST_F(HostProgram, AGreetingLongerThanTheBufferFillsItWhole)
{
    std::string text;
    while (text.size() < 3000) {
        text += "0123456789";
    }
    TFakeKernelServer server(
        Rendered([&](TKsConnection& C) { TKsBackupStack::WriteStartTransactionResponse(C, false, 2, text); }));
    const THostRun run = RunHost({"--op", "clear", "--server", "127.0.0.1:" + std::to_string(server.Port()), "--user",
                                  "ann@corp", "--password", "x", "--backup-id", "5", "--no-alerts"});
    EXPECT_EQ(run.LineOf("OnTransactionStarted"), "OnTransactionStarted 5 Length=2048 \"" + text.substr(0, 2048) + "\"")
        << run.Output;
}

TEST_F(HostProgram, ProfilesAreLoadedFromTheProfileFolderWhenTheHostGivesNoRecords)
{
    const int64_t backup = FSite->CreateBackup("Host profiles");
    FSite->UploadFiles(backup, FSite->AddRoot(backup, "/srv/host-profiles/"), 1);
    const std::string backupOption = std::to_string(backup);

    // Neither records nor a known profile: nothing to run with.
    const THostRun bare =
        RunHost({"--op", "clear", "--no-records", "--profile-id", "nobody", "--backup-id", backupOption});
    EXPECT_EQ(bare.ExitCode, 2) << bare.Output;
    EXPECT_EQ(bare.Slots(), (std::vector<std::string>{"OnProfileLoadStart", "OnUserProfileLoadFailed"}));

    // The user's profile names the server's.
    WritePrivateFile(ProfileFile("users/u1.ini"), std::string("[User]\nUserName=") + TKsVaultrunSite::kUserLogin +
                                                      "\nPassword=" + TKsVaultrunSite::kUserPassword +
                                                      "\nServerID=s1\nAlertName=u1.job\n");
    WritePrivateFile(ProfileFile("servers/s1.ini"),
                     "[Server]\nHost=127.0.0.1\nPort=" + std::to_string(FSite->Port()) + "\n");
    const THostRun loaded =
        RunHost({"--op", "clear", "--no-records", "--profile-id", "u1", "--backup-id", backupOption});
    EXPECT_EQ(loaded.ExitCode, 0) << loaded.Output;
    EXPECT_EQ(loaded.Slots(), Concatenated({"OnProfileLoadStart", "OnUserProfileLoaded", "OnServerProfileLoadStart",
                                            "OnServerProfileLoaded"},
                                           kClearRunSlots));
    TKsBackupStruct after{};
    ASSERT_TRUE(FSite->BackupInformation(backup, after));
    EXPECT_TRUE(after.Cleared);
}

TEST_F(HostProgram, TheHostStopsABackupAtThePollItAnswersFalse)
{
    const std::string data = FFolder.File("data");
    fs::create_directories(data + "/docs");
    std::ofstream(data + "/docs/a.txt") << "a file the run never sends";
    const int64_t backup = FSite->CreateBackup("Host cancelled");
    FSite->AddRoot(backup, data + "/");

    std::vector<std::string> options = {"--op", "backup", "--cancel-after", "0", "--no-alerts"};
    const auto site = SiteOptions(backup);
    options.insert(options.end(), site.begin(), site.end());
    const THostRun run = RunHost(options);
    EXPECT_EQ(run.ExitCode, 2) << run.Output;
    std::vector<std::string> polls;
    for (const std::string& line : run.Lines) {
        if (line.rfind("OnQueryContinue ", 0) == 0) {
            polls.push_back(line);
        }
    }
    EXPECT_EQ(polls, (std::vector<std::string>{"OnQueryContinue " + std::to_string(backup) + " 0"}))
        << "the first poll answered false ends the run";
    EXPECT_FALSE(run.LineOf("OnBackupFailed").empty());
    EXPECT_TRUE(run.LineOf("OnBackupSucceeded").empty());
    EXPECT_TRUE(run.LineOf("OnCommitDone").empty());
}

// ---- The library in this program ----

namespace {

using TInitialize = void (*)(TKsExecuteParams*);
using TExecute = int32_t (*)(const TKsExecuteParams*);

// What one run's callbacks saw; UserData points here.
struct TRunLog {
    std::mutex Lock; // guards the members below
    std::vector<std::string> Slots;
    std::set<int64_t> BackupIDs;

    void Add(const char* Slot, int64_t BackupID)
    {
        std::lock_guard<std::mutex> guard(Lock);
        Slots.push_back(Slot);
        BackupIDs.insert(BackupID);
    }
};

#define KS_LOGGED(Slot)                                                                                                \
    void Slot##Logged(void* U, int64_t B)                                                                              \
    {                                                                                                                  \
        static_cast<TRunLog*>(U)->Add(#Slot, B);                                                                       \
    }
KS_LOGGED(OnSessionOpened)
KS_LOGGED(OnClearRunStart)
KS_LOGGED(OnCommitDone)
KS_LOGGED(OnClearSucceeded)
KS_LOGGED(OnWatchDogStarted)
KS_LOGGED(OnEcho)
#undef KS_LOGGED

void OnTransactionStartedLogged(void* U, int64_t B, const char*)
{
    static_cast<TRunLog*>(U)->Add("OnTransactionStarted", B);
}

void OnTransactionStartedRaises(void* U, int64_t B, const char*)
{
    static_cast<TRunLog*>(U)->Add("OnTransactionStarted", B);
    throw std::runtime_error("the host gave up");
}

class LibraryInProgram : public HostProgram {
protected:
    void SetUp() override
    {
        HostProgram::SetUp();
        FLibrary = ::dlopen(KS_AGENTCORE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(FLibrary, nullptr) << ::dlerror();
        Initialize = reinterpret_cast<TInitialize>(::dlsym(FLibrary, "ksbInitialize"));
        Execute = reinterpret_cast<TExecute>(::dlsym(FLibrary, "ksbExecute"));
        ASSERT_NE(Initialize, nullptr);
        ASSERT_NE(Execute, nullptr);
        FServer = FSite->Settings();
        std::memset(&FUser, 0, sizeof FUser);
        std::strcpy(FUser.UserName, TKsVaultrunSite::kUserLogin);
        std::strcpy(FUser.Password, TKsVaultrunSite::kUserPassword);
        std::strcpy(FUser.AlertName, "program.job");
    }
    void TearDown() override
    {
        if (FLibrary != nullptr) {
            ::dlclose(FLibrary);
        }
    }

    // A clear run of BackupID on the host's records, logging into Log.
    TKsExecuteParams ClearRun(int64_t BackupID, TRunLog& Log)
    {
        TKsExecuteParams params;
        Initialize(&params);
        params.Operation = 3;
        params.BackupID = BackupID;
        params.UserData = &Log;
        params.UserSettings = &FUser;
        params.ServerSettings = &FServer;
        params.ExecFlags = 2;
        params.OnSessionOpened = OnSessionOpenedLogged;
        params.OnClearRunStart = OnClearRunStartLogged;
        params.OnTransactionStarted = OnTransactionStartedLogged;
        params.OnCommitDone = OnCommitDoneLogged;
        params.OnClearSucceeded = OnClearSucceededLogged;
        params.OnWatchDogStarted = OnWatchDogStartedLogged;
        params.OnEcho = OnEchoLogged;
        return params;
    }

    void* FLibrary = nullptr;
    TInitialize Initialize = nullptr;
    TExecute Execute = nullptr;
    TKsUserSettings FUser;
    TKsConnectionSettings FServer;
};

} // namespace

TEST_F(LibraryInProgram, TwoRunsAtOnceEachCallOnlyTheirOwnHost)
{
    int64_t backups[2];
    for (int64_t& backup : backups) {
        backup = FSite->CreateBackup("Parallel " + std::to_string(&backup - backups));
        FSite->UploadFiles(backup, FSite->AddRoot(backup, "/srv/parallel/"), 1);
    }
    TRunLog logs[2];
    TKsExecuteParams params[2] = {ClearRun(backups[0], logs[0]), ClearRun(backups[1], logs[1])};
    int32_t results[2] = {-1, -1};
    std::thread second([&] { results[1] = Execute(&params[1]); });
    results[0] = Execute(&params[0]);
    second.join();

    const std::vector<std::string> expected = {"OnSessionOpened",      "OnWatchDogStarted", "OnClearRunStart",
                                               "OnTransactionStarted", "OnCommitDone",      "OnClearSucceeded"};
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(results[run], 0) << "run " << run;
        std::vector<std::string> slots = logs[run].Slots;
        slots.erase(std::remove(slots.begin(), slots.end(), "OnEcho"), slots.end());
        EXPECT_EQ(slots, expected) << "run " << run;
        EXPECT_EQ(logs[run].BackupIDs, std::set<int64_t>{backups[run]}) << "run " << run;
        TKsBackupStruct after{};
        ASSERT_TRUE(FSite->BackupInformation(backups[run], after));
        EXPECT_TRUE(after.Cleared) << "run " << run;
    }
}

TEST_F(LibraryInProgram, AHostFunctionThatRaisesDoesNotEndTheRun)
{
    const int64_t backup = FSite->CreateBackup("Raising host");
    FSite->UploadFiles(backup, FSite->AddRoot(backup, "/srv/raising/"), 1);
    TRunLog log;
    TKsExecuteParams params = ClearRun(backup, log);
    params.OnTransactionStarted = OnTransactionStartedRaises;
    EXPECT_EQ(Execute(&params), 0);
    std::vector<std::string> slots = log.Slots;
    slots.erase(std::remove(slots.begin(), slots.end(), "OnEcho"), slots.end());
    EXPECT_EQ(slots, (std::vector<std::string>{"OnSessionOpened", "OnWatchDogStarted", "OnClearRunStart",
                                               "OnTransactionStarted", "OnCommitDone", "OnClearSucceeded"}));
}

TEST_F(LibraryInProgram, TheHostsRecordIsNeverWritten)
{
    EXPECT_EQ(Execute(nullptr), 2) << "no record, no run";

    const int64_t backup = FSite->CreateBackup("Record untouched");
    TRunLog log;
    TKsExecuteParams params = ClearRun(backup, log);
    const TKsExecuteParams before = params;
    const TKsUserSettings userBefore = FUser;
    const TKsConnectionSettings serverBefore = FServer;
    Execute(&params);
    EXPECT_EQ(std::memcmp(&params, &before, sizeof params), 0);
    EXPECT_EQ(std::memcmp(&FUser, &userBefore, sizeof FUser), 0);
    EXPECT_EQ(std::memcmp(&FServer, &serverBefore, sizeof FServer), 0);
    EXPECT_FALSE(log.Slots.empty());
}
