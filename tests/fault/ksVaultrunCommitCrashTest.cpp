// vaultrun killed with SIGKILL in the middle of a large commit, then started again on the same
// home. The points are reached by watching the commit from outside: the transaction still
// open with its files validated, the first stored names appearing (the renames have begun,
// the catalog has not committed), and the transaction's backup version visible to another
// catalog connection (the catalog has committed, the storage has not finished). Whatever
// point the kill really hit, the restart must show the clean-up in its start log, leave no
// incoming or transaction file, keep a stored file for every version the catalog holds, and
// let the backup take a new transaction. A commit that fails to store a file leaves no
// transaction file behind its closed backup, where no start would look for it.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksCacheEngine.h"
#include "ksDbFileVersions.h"
#include "ksExceptions.h"
#include "ksFaultServer.h"
#include "ksKestrumDbDriver.h"
#include "ksPolling.h"
#include "ksProgramRun.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUploadClient.h"

namespace {

constexpr int kCommittedFiles = 3;
constexpr int kLargeCommitFiles = 1500;

enum class TKillPoint { TransactionOpen, DuringRenames, AfterCatalogCommit };

size_t Occurrences(const std::string& Text, const std::string& Part)
{
    size_t count = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + Part.size())) {
        ++count;
    }
    return count;
}

// Waits for the Count-th start of the server in the home's main log and an answered Echo.
bool WaitStarted(const TKsFaultHome& Home, uint16_t Port, size_t Count)
{
    return WaitUntil([&] { return Occurrences(Home.MainLog(), "KestrumBackup server started.") >= Count; },
                     std::chrono::seconds(60)) &&
           WaitUntil([&] { return EchoAnswered(Port); }, std::chrono::seconds(10));
}

// The backup versions of BackupId that another catalog connection sees committed.
size_t CommittedBackupVersions(TKsServerDbDriver& Db, int64_t BackupId)
{
    Db.EndTransactionAndRestart(kKsEndRollback);
    TKsDbFileVersions files(Db);
    TKsBackupVersionStructs versions;
    files.GetBackupVersions(versions, BackupId);
    return versions.size();
}

std::set<std::string> FileNames(const std::vector<std::string>& Paths)
{
    std::set<std::string> names;
    for (const std::string& path : Paths) {
        names.insert(path.substr(path.find_last_of('/') + 1));
    }
    return names;
}

class TKsCommitCrashTest : public ::testing::TestWithParam<TKillPoint> {};

TEST_P(TKsCommitCrashTest, ARestartAfterSigkillCleansUpAndKeepsEveryCommittedVersion)
{
    TKsFaultConfig config;
    config.Port = FreeLoopbackPort();
    TKsFaultHome home(config);
    TKsCacheEngine cache;
    TKsServerDbDriver watcher(cache, TKsTempCatalog::ClientLibrary(), -1, home.Catalog().Settings());
    ASSERT_TRUE(watcher.ConnectAndStart()) << watcher.LastError();

    int64_t backup = -1;
    int64_t root = -1;
    bool locked = false;
    {
        TKsProgramRun run({KS_VAULTRUN_PATH}, home.Path());
        ASSERT_TRUE(WaitStarted(home, config.Port, 1)) << run.Output();
        auto connection = FaultConnect(config.Port);
        const int64_t session = FaultLogin(*connection, TKsFaultHome::UserName(0));
        TKsUploadClient client(*connection, session);
        backup = client.CreateBackup("Crashed");
        root = client.AddRoot(backup, "C:\\Crashed");
        client.UploadSmallFiles(backup, root, kCommittedFiles, "kept");
        ASSERT_EQ(CommittedBackupVersions(watcher, backup), 1u);
        // No catalog connection of this process lives through the kill: every process that has
        // the catalog open shares the engine's lock table, and a process killed while it holds
        // the table's mutex leaves it locked for all of them (ksFbLockCheck.h); with none left,
        // the restarted server's attachment rebuilds the table. Only the last point watches the
        // catalog up to the kill, and lets go of it before: a later kill is no harm there.
        if (GetParam() != TKillPoint::AfterCatalogCommit) {
            ASSERT_TRUE(watcher.EndTransactionAndDisconnect(0)) << watcher.LastError();
        }

        client.StartTransaction(backup);
        client.SetCurrentRoot(root);
        for (int i = 0; i < kLargeCommitFiles; ++i) {
            ASSERT_TRUE(client.PutFile(Format("large%04d.txt", i), {FaultPattern(64, static_cast<uint8_t>(i))}));
        }
        const std::vector<std::string> storedBefore = home.StorageFiles("S");
        ASSERT_EQ(storedBefore.size(), static_cast<size_t>(kCommittedFiles));
        // The folders of the stored files change when the renames begin: one look at their
        // times is quick enough to kill the server among the renames, where listing every file
        // of the large transaction at each look was too slow on a slow machine.
        std::map<std::filesystem::path, std::filesystem::file_time_type> folders;
        for (const std::string& file : storedBefore) {
            const std::filesystem::path folder = std::filesystem::path(file).parent_path();
            folders[folder] = std::filesystem::last_write_time(folder);
        }
        const auto renamesBegun = [&] {
            for (const auto& [folder, time] : folders) {
                std::error_code error;
                if (std::filesystem::last_write_time(folder, error) != time) {
                    return true;
                }
            }
            return false;
        };
        if (GetParam() != TKillPoint::TransactionOpen) {
            TKsMessage commit;
            commit.Status.Kind = stQuery;
            commit.Status.Text = "CommitTransaction";
            commit.Status.SessionID = session;
            TKsStackBase::WriteMessage(*connection, commit);
        }
        if (GetParam() == TKillPoint::DuringRenames) {
            EXPECT_TRUE(WaitUntil(renamesBegun, std::chrono::seconds(30)));
        } else if (GetParam() == TKillPoint::AfterCatalogCommit) {
            EXPECT_TRUE(
                WaitUntil([&] { return CommittedBackupVersions(watcher, backup) == 2; }, std::chrono::seconds(30)));
        }
        if (GetParam() == TKillPoint::AfterCatalogCommit) {
            ASSERT_TRUE(watcher.EndTransactionAndDisconnect(0)) << watcher.LastError();
        }
        run.Signal(SIGKILL);
        int code = 0;
        ASSERT_TRUE(run.WaitExit(code));
        EXPECT_EQ(code, 128 + SIGKILL);
        // The backup folder is on the lock list from the transaction's start to its storage's
        // close; a kill that came later leaves nothing to clean.
        locked = !ReadTextFile(home.File("etc/lockslist.lock")).empty();
        if (GetParam() != TKillPoint::AfterCatalogCommit) {
            EXPECT_TRUE(locked);
        }
    }

    TKsProgramRun run({KS_VAULTRUN_PATH}, home.Path());
    ASSERT_TRUE(WaitStarted(home, config.Port, 2)) << run.Output();
    if (locked) {
        EXPECT_NE(home.StartLog().find("Cleaning up directory \""), std::string::npos) << home.StartLog();
    }
    EXPECT_TRUE(home.StorageFiles("~~T").empty());
    EXPECT_TRUE(home.StorageFiles("T").empty());

    // Every version the catalog holds has its stored file, partial ones included.
    auto connection = FaultConnect(config.Port);
    const int64_t session = FaultLogin(*connection, TKsFaultHome::UserName(0));
    TKsUploadClient client(*connection, session);
    client.StartTransaction(backup, tkRestore);
    client.SetCurrentRoot(root);
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    params.GetPV = true;
    TKsBackupStack::WriteGetRootVersionsRequest(*connection, session, params);
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(*connection, items);
    const std::set<std::string> stored = FileNames(home.StorageFiles("S"));
    size_t large = 0;
    for (const TKsFileVersionItem& item : items) {
        EXPECT_EQ(stored.count(Format("S%d.part", item.StorageID)), 1u) << item.RelativePath;
        large += item.RelativePath.rfind("large", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(items.size() - large, static_cast<size_t>(kCommittedFiles));
    // The large transaction is there whole or not at all.
    EXPECT_TRUE(large == 0 || large == static_cast<size_t>(kLargeCommitFiles)) << large;
    if (GetParam() == TKillPoint::AfterCatalogCommit) {
        EXPECT_EQ(large, static_cast<size_t>(kLargeCommitFiles));
    }
    if (GetParam() == TKillPoint::TransactionOpen) {
        EXPECT_EQ(large, 0u);
    }
    FaultCommand(*connection, session, "TerminateTransaction");

    // The backup takes a new transaction to its commit.
    client.UploadSmallFiles(backup, root, 2, "after");
    FaultCommand(*connection, session, "TerminateSession");
    run.Signal(SIGTERM);
    int code = -1;
    EXPECT_TRUE(run.WaitExit(code));
    EXPECT_EQ(code, 0);
}

// A commit that cannot give a transaction file its stored name (a stored file of that id came
// meanwhile, as one another writer of the folder could leave) fails, and its rollback removes
// every transaction file while the folder is still on the lock list: once the backup is closed
// the list no longer names it, so a file left then would outlive a kill and the next start.
TEST(VaultrunCommitCrash, ACommitThatCouldNotStoreAFileLeavesNoTransactionFileForAStartToMiss)
{
    TKsFaultConfig config;
    config.Port = FreeLoopbackPort();
    TKsFaultHome home(config);
    TKsProgramRun run({KS_VAULTRUN_PATH}, home.Path());
    ASSERT_TRUE(WaitStarted(home, config.Port, 1)) << run.Output();
    {
        auto connection = FaultConnect(config.Port);
        const int64_t session = FaultLogin(*connection, TKsFaultHome::UserName(0));
        TKsUploadClient client(*connection, session);
        const int64_t backup = client.CreateBackup("Refused commit");
        const int64_t root = client.AddRoot(backup, "C:\\Refused");
        client.StartTransaction(backup);
        client.SetCurrentRoot(root);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(client.PutFile(Format("file%d.txt", i), {FaultPattern(64, static_cast<uint8_t>(i))}));
        }
        const std::vector<std::string> validated = home.StorageFiles("T");
        ASSERT_EQ(validated.size(), 3u);
        // A stored file under the name the first one is to take.
        const std::string& taken = validated.front();
        const size_t name = taken.find_last_of('/') + 1;
        WriteTextFile(taken.substr(0, name) + "S" + taken.substr(name + 1), "stored meanwhile");
        EXPECT_THROW(client.Commit(), EKsProtocolError);
        FaultCommand(*connection, session, "TerminateSession");
    }
    // The backup is closed: off the lock list, and no transaction file is left in its folder.
    EXPECT_TRUE(WaitUntil([&] { return ReadTextFile(home.File("etc/lockslist.lock")).empty(); }));
    EXPECT_EQ(home.StorageFiles("T"), std::vector<std::string>{});
    run.Signal(SIGKILL);
    int code = 0;
    ASSERT_TRUE(run.WaitExit(code));

    TKsProgramRun again({KS_VAULTRUN_PATH}, home.Path());
    ASSERT_TRUE(WaitStarted(home, config.Port, 2)) << again.Output();
    EXPECT_EQ(home.StorageFiles("T"), std::vector<std::string>{});
    again.Signal(SIGTERM);
    EXPECT_TRUE(again.WaitExit(code));
}

INSTANTIATE_TEST_SUITE_P(Points, TKsCommitCrashTest,
                         ::testing::Values(TKillPoint::TransactionOpen, TKillPoint::DuringRenames,
                                           TKillPoint::AfterCatalogCommit),
                         [](const ::testing::TestParamInfo<TKillPoint>& Info) {
                             switch (Info.param) {
                             case TKillPoint::TransactionOpen:
                                 return std::string("TransactionOpen");
                             case TKillPoint::DuringRenames:
                                 return std::string("DuringRenames");
                             default:
                                 return std::string("AfterCatalogCommit");
                             }
                         });

} // namespace
