// What the server keeps of a backup whose client runs on a wrong clock: kshost
// (tests/support/kshost) runs the kernel against vaultrun in a time zone of its own, so that the
// client's clock reads ahead of or behind the server's; the files are read back by restores.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksDbDriver.h"
#include "ksFileTimes.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksScopedEnvironment.h"
#include "ksTempCatalog.h"
#include "ksText.h"
#include "ksVaultrunSite.h"

namespace fs = std::filesystem;

namespace {

// The time zone of this process and of the programs it starts, and the one it had back
// afterwards.
class TZone {
public:
    explicit TZone(const std::string& Rule)
    {
        FVariable.emplace("TZ", Rule);
        ::tzset();
    }
    ~TZone()
    {
        FVariable.reset();
        ::tzset();
    }
    TZone(const TZone&) = delete;
    TZone& operator=(const TZone&) = delete;

private:
    std::optional<TKsScopedEnvironment> FVariable;
};

class HostClockRetention : public KernelTest {
protected:
    // A server whose clock is that of ServerZone; the zone stays this process's until the end.
    void StartServer(const std::string& ServerZone)
    {
        FServerZone = ServerZone;
        FZone = std::make_unique<TZone>(ServerZone);
        FSite = std::make_unique<TKsVaultrunSite>();
        ASSERT_TRUE(FSite->Ready());
    }

    void TearDown() override
    {
        FSite.reset();
        FZone.reset();
    }

    // A backup of its own folder, with the given retention.
    void NewBackup(const std::string& Name, uint32_t TTLTimes, uint32_t TTLMinutes)
    {
        FTree = FFolder.File(Name) + "/";
        fs::create_directories(FTree);
        FBackup = FSite->CreateBackup(Name);
        FRoot = FSite->AddRoot(FBackup, FTree);
        ASSERT_TRUE(FSite->EditBackup(FBackup, [&](TKsBackupStruct& Backup) {
            Backup.Multiple = true;
            Backup.TTLTimes = TTLTimes;
            Backup.TTLMinutes = TTLMinutes;
        }));
    }

    // One kshost run whose clock is that of ClientZone, as the backup's owner or, with
    // CoUser, as the user with whom the owner shares it (ShareWithCoUser).
    THostRun Run(const std::string& ClientZone, std::vector<std::string> Options, bool CoUser = false)
    {
        const TZone client(ClientZone);
        std::vector<std::string> all = KshostLogin(FSite->Port(), FBackup);
        if (CoUser) {
            all = {"--server",    "127.0.0.1:" + std::to_string(FSite->Port()),
                   "--user",      FCoUser + "@corp",
                   "--password",  kCoUserPassword,
                   "--backup-id", std::to_string(FBackup)};
        }
        all.insert(all.end(), Options.begin(), Options.end());
        return RunKshost(all, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    // The backup's file "a.txt" holds Content, then a backup run stores it.
    void BackupContent(const std::string& ClientZone, const std::string& Content, bool CoUser = false)
    {
        WriteTextFile(FTree + "a.txt", Content);
        const THostRun run = Run(ClientZone, {"--op", "backup"}, CoUser);
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
    }

    // A new user who may back up and restore the current backup, not an administrator.
    void ShareWithCoUser()
    {
        FCoUser = "co" + std::to_string(++FCoUsers);
        ASSERT_GT(FSite->AddSharingUser(FCoUser, kCoUserPassword, FBackup, true, true, false), 0);
    }

    // A moment of the server's clock after every run so far and before any later one: the
    // clock has passed the second the last run ended in, and a second more, since a session
    // knows its client's clock only to the second (a restore may take the moment a second late).
    int64_t MomentBetweenRuns()
    {
        const int64_t moment = LocalNowSeconds();
        EXPECT_TRUE(WaitUntil([&] { return LocalNowSeconds() > moment + 1; }, std::chrono::minutes(1)));
        return moment;
    }

    // A run on the clock of ShiftedZone (by the owner or the co-user) between runs of the owner
    // on the server's clock: the shifted run is dated on the server's clock and logged with
    // its offset; the as-of restores between the runs give each run's content; a change that
    // keeps the size and the modification second made after the owner's next run is stored.
    void ShiftedRunBetweenRightOnes(const std::string& ShiftedZone, bool CoUser, const std::string& Logged)
    {
        BackupContent(FServerZone, "first");
        // Two seconds past the first run's start: a run dated a second after it, as a clock
        // behind was once dated, would be listed as of that moment.
        const std::vector<int64_t> first = RunStarts();
        ASSERT_EQ(first.size(), 1u);
        ASSERT_TRUE(WaitUntil([&] { return LocalNowSeconds() > first[0] + 1; }, std::chrono::minutes(1)));
        const int64_t afterFirst = MomentBetweenRuns();

        const int64_t before = LocalNowSeconds();
        BackupContent(ShiftedZone, "second, shifted", CoUser);
        const int64_t after = LocalNowSeconds();
        std::vector<int64_t> starts = RunStarts();
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_GE(starts[1], before) << "dated on the server's clock";
        EXPECT_LE(starts[1], after) << "dated on the server's clock";
        EXPECT_TRUE(WaitUntil([&] { return FSite->Server().Output().find(Logged) != std::string::npos; },
                              std::chrono::seconds(30)))
            << FSite->Server().Output();
        const int64_t afterShifted = MomentBetweenRuns();

        // The owner's next run, then bytes replaced with the size and the date kept.
        BackupContent(FServerZone, "third");
        const std::string file = FTree + "a.txt";
        const fs::file_time_type written = fs::last_write_time(file);
        WriteTextFile(file, "THIRD");
        fs::last_write_time(file, written);
        const THostRun run = Run(FServerZone, {"--op", "backup"});
        EXPECT_EQ(run.ExitCode, 0) << run.Output;

        EXPECT_EQ(Restored(), "THIRD");
        EXPECT_EQ(Restored(afterFirst), "first");
        EXPECT_EQ(Restored(afterShifted), "second, shifted");
        starts = RunStarts();
        ASSERT_EQ(starts.size(), 4u);
        for (size_t i = 1; i < starts.size(); ++i) {
            EXPECT_GE(starts[i], starts[i - 1]);
        }
    }

    // What a restore on the server's clock gives for "a.txt" ("" when nothing), as of AsOf
    // seconds when given.
    std::string Restored(std::optional<int64_t> AsOf = std::nullopt)
    {
        const std::string target = FFolder.File("restore-" + std::to_string(++FRestores));
        std::vector<std::string> options = {"--op", "restore", "--target", std::to_string(FRoot) + ":" + target,
                                            "--overwrite"};
        if (AsOf) {
            options.insert(options.end(), {"--as-of", std::to_string(*AsOf)});
        }
        const THostRun run = Run(FServerZone, options);
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        const std::string file = target + "/a.txt";
        return fs::exists(file) ? ReadTextFile(file) : std::string();
    }

    // The start dates of the backup's runs, oldest first, in local-clock seconds of the server's
    // zone (the catalog keeps them as UTC).
    std::vector<int64_t> RunStarts()
    {
        TKsDBSettings settings;
        settings.FilePath = FSite->Server().CatalogPath();
        TKsDbDriver driver(settings, -1, TKsTempCatalog::ClientLibrary());
        EXPECT_TRUE(driver.ConnectAndStart()) << driver.LastError();
        driver.SetSQL("SELECT CLIENTSTARTDATE FROM TBACKUPVERSIONS WHERE BACKUPID=:BackupID ORDER BY ID");
        driver.SetParamInt64("BackupID", FBackup);
        std::vector<int64_t> starts;
        for (driver.Open(); !driver.Eof(); driver.Next()) {
            starts.push_back(FileTimeToLocalSeconds(DateTimeToLocalSeconds(driver.GetFieldDateTime("CLIENTSTARTDATE"))));
        }
        driver.EndTransactionAndDisconnect(kKsEndRollback);
        return starts;
    }

    static constexpr char kCoUserPassword[] = "co-user's secret";

    std::unique_ptr<TZone> FZone;
    std::unique_ptr<TKsVaultrunSite> FSite;
    std::string FServerZone;
    std::string FTree;
    int64_t FBackup = -1;
    int64_t FRoot = -1;
    int FRestores = 0;
    std::string FCoUser;
    int FCoUsers = 0;
};

// A run on a clock ahead (an hour, as when summer time ends, or a day) is dated on the server's
// clock; the runs after it on a right clock store newer versions, which the retention by count
// keeps: a plain restore gives the newest content after each run.
TEST_F(HostClockRetention, RetentionByCountKeepsTheVersionStoredLastWhateverItsDate)
{
    StartServer("SRV0");
    struct TCase {
        const char* Name;
        const char* ClientZone;
        int64_t Ahead; // seconds
        uint32_t TTLTimes;
    };
    const TCase cases[] = {
        {"an hour ahead, one version kept", "CLI-1", 3600, 1},
        {"an hour ahead, two versions kept", "CLI-1", 3600, 2},
        {"a day ahead, one version kept", "CLI-24", kSecondsPerDay, 1},
        {"a day ahead, two versions kept", "CLI-24", kSecondsPerDay, 2},
    };
    int n = 0;
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        NewBackup("count" + std::to_string(++n), test.TTLTimes, 0);
        const int64_t before = LocalNowSeconds();
        BackupContent(test.ClientZone, "stored ahead");
        const int64_t after = LocalNowSeconds();
        EXPECT_EQ(Restored(), "stored ahead");
        ASSERT_EQ(RunStarts().size(), 1u);
        EXPECT_GE(RunStarts()[0], before) << "the run is dated on the server's clock, not " << test.Ahead << " s ahead";
        EXPECT_LE(RunStarts()[0], after) << "the run is dated on the server's clock, not " << test.Ahead << " s ahead";
        BackupContent(FServerZone, "stored on time");
        EXPECT_EQ(Restored(), "stored on time");
        BackupContent(FServerZone, "stored on time again");
        EXPECT_EQ(Restored(), "stored on time again");
        // No run is dated before the one before it.
        const std::vector<int64_t> starts = RunStarts();
        for (size_t i = 1; i < starts.size(); ++i) {
            EXPECT_GE(starts[i], starts[i - 1]);
        }
    }
}

// A run on a clock 25 hours behind the server's replaces a version: the replaced version stays
// restorable as of its own run, and the next run on a right clock keeps it for its whole
// retention (600 minutes), which is measured on the server's clock.
TEST_F(HostClockRetention, AVersionReplacedByAClockBehindStaysRestorableForItsRetention)
{
    // The server an hour ahead of UTC, the client a day behind UTC: 25 hours behind the server.
    StartServer("SRV-1");
    NewBackup("behind", 0, 600);
    BackupContent(FServerZone, "first");
    const std::vector<int64_t> first = RunStarts();
    ASSERT_EQ(first.size(), 1u);
    // Catalog dates are seconds: a run of the same second as the first would be current as of
    // the first's moment too, and the as-of restore below would rightly give it.
    ASSERT_TRUE(WaitUntil([&] { return LocalNowSeconds() > first[0] + 1; }, std::chrono::minutes(1)));
    BackupContent("CLI+24", "second");
    EXPECT_EQ(Restored(), "second");
    // A restore as of the very second it logs in is a restore of the newest versions (as of now
    // is as of the newest): the first run's moment must be behind the restore's login.
    ASSERT_TRUE(WaitUntil([&] { return LocalNowSeconds() > first[0]; }, std::chrono::minutes(1)));
    EXPECT_EQ(Restored(first[0]), "first");

    // The next run once the server's clock is past the run behind's date (its own start).
    const int64_t behind = RunStarts().back();
    ASSERT_TRUE(WaitUntil([&] { return LocalNowSeconds() > behind; }, std::chrono::minutes(2)));
    BackupContent(FServerZone, "third");
    EXPECT_EQ(Restored(), "third");
    EXPECT_EQ(Restored(first[0]), "first");
    const std::vector<int64_t> starts = RunStarts();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(Restored(starts[1]), "second");
}

// Runs on a clock 27 hours ahead of the server's (further than any two time zones), by the
// owner and by a co-user who may only back up and restore, between runs of the owner on a right
// clock: none of them dates another run, and the owner's changes are all stored.
TEST_F(HostClockRetention, ARunOnAClockAheadDatesNoOtherRun)
{
    // The server 3 hours behind UTC, the client a day ahead of UTC.
    StartServer("SRV+3");
    for (const bool coUser : {false, true}) {
        SCOPED_TRACE(coUser ? "a co-user's run" : "the owner's run");
        NewBackup(coUser ? "ahead shared" : "ahead", 0, 0);
        if (coUser) {
            ShareWithCoUser();
        }
        ShiftedRunBetweenRightOnes("CLI-24", coUser, "seconds ahead of the server's");
    }
}

// The same with a clock 27 hours behind the server's.
TEST_F(HostClockRetention, ARunOnAClockBehindDatesNoOtherRun)
{
    StartServer("SRV-3");
    for (const bool coUser : {false, true}) {
        SCOPED_TRACE(coUser ? "a co-user's run" : "the owner's run");
        NewBackup(coUser ? "behind shared" : "behind", 0, 0);
        if (coUser) {
            ShareWithCoUser();
        }
        ShiftedRunBetweenRightOnes("CLI+24", coUser, "seconds behind the server's");
    }
}

} // namespace
