// A backup shared with another user, as a client program runs it: kshost logs in as that user
// against vaultrun and backs the owner's backup up and restores it as the owner configured it
// (its root, its filters, its modules), while every change of that configuration from the
// sharing user's session is refused.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksRecordingRelay.h"
#include "ksRootWorkersRun.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSuccess = 0x80000000u;
constexpr uint32_t kNotOwned = 568;
constexpr char kSharerName[] = "bob";
constexpr char kSharerLogin[] = "bob@corp";
constexpr char kSharerPassword[] = "bob's own secret";

class HostSharedBackup : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // kshost's run of Operation on BackupID as the sharing user, through Port.
    THostRun Host(int64_t BackupID, const std::string& Operation, uint16_t Port,
                  const std::vector<std::string>& More = {})
    {
        std::vector<std::string> options = {"--server",   "127.0.0.1:" + std::to_string(Port),
                                            "--user",     kSharerLogin,
                                            "--password", kSharerPassword,
                                            "--backup-id", std::to_string(BackupID),
                                            "--op",       Operation};
        options.insert(options.end(), More.begin(), More.end());
        return RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    // The stored report of UserID's newest operation on BackupID, read in an administrator's
    // session as the console reads it; "" when there is none.
    std::string ReportOfNewestRun(int64_t UserID, int64_t BackupID)
    {
        TKsConnectionSettings settings = FSite->Settings();
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, TKsVaultrunSite::kKeeperLogin, TKsVaultrunSite::kKeeperPassword, -1, 0);
        int64_t keeper = -1;
        if (ksbOpenSession(&settings, login, &keeper) != kSuccess) {
            ADD_FAILURE() << "no administrator session";
            return "";
        }
        TKsSharedMallocFunctions memory{&Allocate, nullptr, &Release};
        TKsActionsHistoryStruct* items = nullptr;
        int32_t count = 0;
        const int64_t since = static_cast<int64_t>(std::time(nullptr)) - 2 * 86400;
        EXPECT_EQ(ksbGetUserEventsHistory(settings, memory, UserID, since, &items, &count, 0, keeper), kSuccess);
        int64_t newest = -1;
        for (int32_t i = 0; i < count; ++i) {
            if (items[i].BackupID == BackupID) {
                const int64_t id = items[i].ActionID; // std::max takes references: not one to a packed member
                newest = std::max(newest, id);
            }
        }
        std::free(items);
        std::string report;
        const std::string file = FFolder.File("report.xml");
        if (newest != -1 && ksbGetReportForOperation(settings, newest, file.c_str(), keeper) == kSuccess) {
            report = ReadTextFile(file);
        }
        ksbCloseSession(settings, keeper);
        ksbGracefullyDisconnectSockets(settings, keeper);
        return report;
    }

    static void* KSB_CALL Allocate(int32_t Size) { return std::calloc(static_cast<size_t>(Size > 0 ? Size : 1), 1); }
    static void KSB_CALL Release(void* P) { std::free(P); }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

} // namespace

TEST_F(HostSharedBackup, ASharingUserRunsTheOwnersConfigurationAndCannotChangeIt)
{
    const std::string tree = FFolder.File("tree") + "/";
    fs::create_directories(tree);
    WriteTextFile(tree + "a.txt", "the owner's first file\n");
    WriteTextFile(tree + "b.txt", std::string(70000, 'b'));
    WriteTextFile(tree + "scratch.tmp", "left out by the owner's filter\n");
    const int64_t backup = FSite->CreateBackup("Shared with bob");
    const int64_t root = FSite->AddRoot(backup, tree);
    // The owner's selection: his text files only.
    const int64_t selection = FSite->AddValidator(backup, -1, 0, "", false, {{2, "$|*.txt"}});
    FSite->AddValidator(backup, root, 2, "deflate", false, {{2, "NID|*"}});
    const int64_t sharer = FSite->AddSharingUser(kSharerName, kSharerPassword, backup, true, true, false);
    ASSERT_GT(sharer, 0);

    // The backup, as the owner configured it: his root, without what his filter leaves out,
    // each file through his compression module.
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Host(backup, "backup", relay.Port());
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        const auto puts = TrafficOf(relay).QueriesOf("PutFile");
        std::vector<std::string> sent;
        for (const TKsRelayQuery& put : puts) {
            sent.push_back(put.Properties.at("RelativePath"));
            EXPECT_EQ(put.Properties.at("CustomCompressAlgoName"), "deflate");
        }
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, (std::vector<std::string>{"a.txt", "b.txt"}));
    }

    // The run's report, as the console reads it, starts when the run's session did.
    const std::string report = ReportOfNewestRun(sharer, backup);
    EXPECT_NE(report.find("StartDate=\""), std::string::npos) << report;
    EXPECT_EQ(report.find("StartDate=\"-1\""), std::string::npos) << report;

    // The configuration stays the owner's: each change from the sharing user's session is
    // refused, and the backup's record and root are as they were.
    TKsConnectionSettings settings = FSite->Settings();
    TKsOpenSessionSettings login;
    ksbInitOpenSessionSettings(&login, kSharerLogin, kSharerPassword, -1, 0);
    int64_t session = -1;
    ASSERT_EQ(ksbOpenSession(&settings, login, &session), kSuccess);
    TKsRootOfBackupStruct moved{};
    ASSERT_EQ(ksbGetRootOfBackupInformation(settings, root, &moved, session), kSuccess);
    std::snprintf(moved.LocalPath, sizeof moved.LocalPath, "%s", "/root/.ssh/");
    int64_t id = -1;
    EXPECT_EQ(ksbUpdateRoot(settings, &moved, &id, session), kNotOwned);
    EXPECT_EQ(ksbDeleteValidator(settings, selection, session), kNotOwned);
    TKsBackupStruct record{};
    ASSERT_EQ(ksbGetBackupInformation(settings, backup, &record, session), kSuccess);
    record.Options ^= 0x10;
    EXPECT_EQ(ksbUpdateBackupSettings(settings, session, &record, -1, 0, &id), kNotOwned);
    ksbCloseSession(settings, session);
    ksbGracefullyDisconnectSockets(settings, session);
    TKsRootOfBackupStruct kept{};
    ASSERT_EQ(ksbGetRootOfBackupInformation(FSite->Settings(), root, &kept, FSite->Session()), kSuccess);
    EXPECT_STREQ(kept.LocalPath, tree.c_str());

    // The restore the share grants puts the owner's files back where the sharing user asks.
    const std::string target = FFolder.File("restored");
    const THostRun restore = Host(backup, "restore", FSite->Port(), {"--target", std::to_string(root) + ":" + target});
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    EXPECT_EQ(ReadTextFile(target + "/a.txt"), "the owner's first file\n");
    EXPECT_TRUE(ReadTextFile(target + "/b.txt") == std::string(70000, 'b')) << "b.txt differs";
    EXPECT_FALSE(fs::exists(target + "/scratch.tmp"));
}

// A backup cleared and then deleted by its owner's kernel: both finish whole, and the server
// logs no storage failure for a system file that the clear already removed.
TEST_F(HostSharedBackup, ClearThenDeleteLogNoStorageError)
{
    const std::string tree = FFolder.File("cleared") + "/";
    fs::create_directories(tree);
    WriteTextFile(tree + "kept.txt", "stored, then cleared\n");
    const int64_t backup = FSite->CreateBackup("Cleared then deleted");
    FSite->AddRoot(backup, tree);
    for (const char* operation : {"backup", "clear", "delete"}) {
        SCOPED_TRACE(operation);
        std::vector<std::string> options = KshostLogin(FSite->Port(), backup);
        options.insert(options.end(), {"--op", operation});
        const THostRun run = RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
    }
    const std::string output = FSite->Server().Output();
    EXPECT_EQ(output.find("cannot delete backup FAT file"), std::string::npos) << output;
    EXPECT_EQ(output.find("cannot delete backup metadata file"), std::string::npos) << output;
}
