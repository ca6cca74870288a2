// The user's quota figure after a run that is cut, as a client program (kshost) runs it against
// vaultrun: the run stores seven files, then its host dies as it sends the eighth, every
// connection of the run closed with it. The server keeps the run's uploads as partial versions
// when the idle limit removes the session, and the next run resolves them. After each step,
// what GetUserQuotas tells the user equals a recount of the catalog's versions. vaultrun's
// session timer runs at 3 s, so the idle limit is 21 s rather than the product's 70 s.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksDbDriver.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksTempCatalog.h"
#include "ksText.h"
#include "ksVaultrunSite.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSmallFiles = 7;

class HostCutRunQuota : public KernelTest {
protected:
    static void SetUpTestSuite()
    {
        TKsVaultrunConfig config;
        config.SessionTickMs = 3000;
        FSite = std::make_unique<TKsVaultrunSite>(config);
    }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    std::string Tree(const std::string& Name = "") const { return FFolder.File("tree/") + Name; }

    // The files of the tree, their bytes changed by Run. The kernel's sender takes them in its
    // own order, the names' descending one: the small files "a0.txt"... before "0-cut.bin", at
    // whose send the run is cut.
    void FillTree(int Run) const
    {
        fs::create_directories(Tree());
        for (int i = 0; i < kSmallFiles; ++i) {
            WriteTextFile(Tree(Format("a%d.txt", i)), std::string(100 + 10 * i + Run, static_cast<char>('a' + i)));
        }
        WriteTextFile(Tree("0-cut.bin"), std::string(256 * 1024 + Run, static_cast<char>('z' - Run)));
    }

    std::vector<std::string> HostOptions(uint16_t Port, int64_t BackupID) const
    {
        std::vector<std::string> options = KshostLogin(Port, BackupID);
        options.insert(options.end(), {"--op", "backup"});
        return options;
    }

    // The newest history entry of BackupID; ActionID -1 when none.
    static TKsActionsHistoryStruct NewestRun(int64_t BackupID)
    {
        TKsActionsHistoryStruct newest{};
        newest.ActionID = -1;
        for (const TKsActionsHistoryStruct& action : FSite->History()) {
            if (action.BackupID == BackupID && action.ActionID > newest.ActionID) {
                newest = action;
            }
        }
        return newest;
    }

    // Runs Sql, whose one row has N, on the live catalog (through the server's own lock folder).
    static int64_t CatalogCount(const std::string& Sql, int64_t ID)
    {
        TKsDBSettings settings;
        settings.FilePath = FSite->Server().CatalogPath();
        TKsDbDriver driver(settings, -1, TKsTempCatalog::ClientLibrary());
        EXPECT_TRUE(driver.ConnectAndStart()) << driver.LastError();
        driver.SetSQL(Sql);
        driver.SetParamInt64("ID", ID);
        driver.Open();
        const int64_t value = driver.GetFieldInt64("N");
        driver.EndTransactionAndDisconnect(kKsEndRollback);
        return value;
    }

    // What GetUserQuotas tells the user equals the recount of every version (complete or
    // partial) of every root of the user's backups.
    static void ExpectQuotaAsRecounted(const char* Step)
    {
        SCOPED_TRACE(Step);
        const char* const kVersions = "SELECT COUNT(*) AS N FROM TUSERSBACKUPS, TROOTS, TFILES, TVERSIONS WHERE "
                                      "TUSERSBACKUPS.USERID=:ID AND TROOTS.BACKUPID=TUSERSBACKUPS.BACKUPID AND "
                                      "TFILES.ROOTID=TROOTS.ID AND TVERSIONS.FILEID=TFILES.ID";
        const char* const kBytes = "SELECT COALESCE(SUM(TVERSIONS.FILESIZE), 0) AS N FROM TUSERSBACKUPS, TROOTS, "
                                   "TFILES, TVERSIONS WHERE TUSERSBACKUPS.USERID=:ID AND "
                                   "TROOTS.BACKUPID=TUSERSBACKUPS.BACKUPID AND TFILES.ROOTID=TROOTS.ID AND "
                                   "TVERSIONS.FILEID=TFILES.ID";
        const TKsUserQuotasStruct quotas = FSite->UserQuotas();
        EXPECT_EQ(+quotas.CountVersions, CatalogCount(kVersions, FSite->UserID()));
        EXPECT_EQ(+quotas.CountSize, CatalogCount(kBytes, FSite->UserID()));
    }

    static int64_t PartialVersions(int64_t BackupID)
    {
        return CatalogCount("SELECT COUNT(*) AS N FROM TROOTS, TFILES, TVERSIONS WHERE TROOTS.BACKUPID=:ID AND "
                            "TFILES.ROOTID=TROOTS.ID AND TVERSIONS.FILEID=TFILES.ID AND TVERSIONS.PV=1",
                            BackupID);
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

} // namespace

TEST_F(HostCutRunQuota, TheQuotaFollowsACutRunKeptAsPartialAtItsSessionsRemovalAndTheNextRun)
{
    FillTree(0);
    const int64_t backup = FSite->CreateBackup("Cut run");
    FSite->AddRoot(backup, Tree());
    const std::string hostFolder = FFolder.File("host");
    fs::create_directories(hostFolder);
    const size_t firstFrom = FSite->Server().Output().size();
    const THostRun first = RunKshost(HostOptions(FSite->Port(), backup), hostFolder, ConfigHome(), RuntimeDir());
    ASSERT_EQ(first.ExitCode, 0) << first.Output;
    ExpectQuotaAsRecounted("a first complete run");
    const int64_t firstRun = NewestRun(backup).ActionID;

    // Every file changed; the run is held when its host asks to send the large one, after the
    // others were stored, and its host dies there.
    FillTree(1);
    const size_t cutFrom = FSite->Server().Output().size();
    {
        TKsRecordingRelay relay(FSite->Port());
        relay.ArmFault(TKsRelayFault::Stall, "0-cut.bin", TKsRelaySide::FromClient, 0);
        TKsHostProcess run(HostOptions(relay.Port(), backup), hostFolder, ConfigHome(), RuntimeDir());
        ASSERT_TRUE(WaitUntil([&] { return relay.FaultHit(); }, std::chrono::seconds(120)));
        // The small files still in flight on the run's other connections end first.
        ASSERT_TRUE(WaitUntil([&] { return run.Count("OnFileDone") == kSmallFiles; }, std::chrono::seconds(120)));
        run.Signal(SIGKILL);
        run.Finish();
    } // the relay closes every connection of the run
    // The session outlives its connections until the idle limit removes it, which ends the
    // run's transaction and records it.
    ASSERT_TRUE(WaitUntil([&] { return NewestRun(backup).ActionID > firstRun; }, std::chrono::seconds(180)))
        << FSite->Server().Output();
    EXPECT_EQ(PartialVersions(backup), kSmallFiles);
    ExpectQuotaAsRecounted("the cut run kept as partial");

    // The next run stores the large file and resolves the partial versions.
    const size_t nextFrom = FSite->Server().Output().size();
    const THostRun next = RunKshost(HostOptions(FSite->Port(), backup), hostFolder, ConfigHome(), RuntimeDir());
    ASSERT_EQ(next.ExitCode, 0) << next.Output;
    EXPECT_EQ(PartialVersions(backup), 0);
    ExpectQuotaAsRecounted("the next run resolved it");
    const size_t end = FSite->Server().Output().size();

    // The log at the default level, one line per event: a complete run has none to write; the
    // run that lost every connection has one, its failed-run line.
    const std::string failed = Format("The backup of backup #%d \"Cut run\" by user \"%s\" failed: ", backup,
                                      TKsVaultrunSite::kUserLogin);
    struct TRunLog {
        const char* Run;
        size_t From;
        size_t To;
        std::vector<std::string> Lines; // what each line holds, in order
    };
    const TRunLog runs[] = {
        {"a complete run", firstFrom, cutFrom, {}},
        {"the run that lost every connection", cutFrom, nextFrom, {failed}},
        {"the next complete run", nextFrom, end, {}},
    };
    for (const TRunLog& run : runs) {
        SCOPED_TRACE(run.Run);
        const std::vector<std::string> lines = FSite->Server().OutputLines(run.From, run.To);
        std::string all;
        for (const std::string& line : lines) {
            all += line + "\n";
        }
        ASSERT_EQ(lines.size(), run.Lines.size()) << all;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(run.Lines[i]), std::string::npos) << lines[i];
        }
    }
}

// A usage row left wrong while the server was stopped (a catalog mended by hand, a writer of
// another build) is recounted at the next start: the row is mended, the difference logged, and
// the user's quota figure is the recount again.
TEST_F(HostCutRunQuota, AUsageRowLeftWrongIsMendedAndLoggedAtTheNextStart)
{
    const int64_t backup = FSite->CreateBackup("Mended row");
    const int64_t root = FSite->AddRoot(backup, "/data/mended");
    FSite->UploadFiles(backup, root, 3);
    ExpectQuotaAsRecounted("three files stored");

    ASSERT_EQ(FSite->Server().Stop(), 0);
    {
        TKsDBSettings settings;
        settings.FilePath = FSite->Server().CatalogPath();
        TKsDbDriver driver(settings, -1, TKsTempCatalog::ClientLibrary());
        ASSERT_TRUE(driver.ConnectAndStart()) << driver.LastError();
        driver.SetSQL("UPDATE TROOTUSAGE SET VERSIONS=VERSIONS+5, FILESIZES=FILESIZES-3 WHERE ROOTID=:ID");
        driver.SetParamInt64("ID", root);
        driver.Execute();
        ASSERT_TRUE(driver.EndTransactionAndDisconnect(kKsEndCommit)) << driver.LastError();
    }
    ASSERT_TRUE(FSite->Server().Start());
    const std::string output = FSite->Server().Output();
    EXPECT_NE(output.find(Format("The usage row of root #%d said 8 versions", root)), std::string::npos) << output;
    ExpectQuotaAsRecounted("the row mended at the start");
}
