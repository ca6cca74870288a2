// A stored copy found damaged is mended by the next backup, as a client program (kshost) runs
// it against vaultrun: the storage check names the damaged version and the server remembers
// it, the next run stores that file again though it did not change locally, its report and
// mail say so, and a restore then gives the file back whole. The run after it stores nothing.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksClock.h"
#include "ksDbDriver.h"
#include "ksEventRecords.h"
#include "ksGatewayStack.h"
#include "ksStackBase.h"
#include "ksUploadClient.h"
#include "ksFakeSmtpServer.h"
#include "ksHostRun.h"
#include "ksHostMailSite.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksTempCatalog.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kBackupClass = 0; // the operation's transaction kind
constexpr int32_t kEndCompleted = 0;
constexpr char kMarker[] = "STORED-AGAIN-MARKER";

class HostStoredAgain : public HostMailSiteTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FSite != nullptr && FSite->Ready());
        FTree = FFolder.File("tree") + "/";
        for (const auto& [path, text] : FFiles) {
            fs::create_directories(fs::path(FTree + path).parent_path());
            WriteTextFile(FTree + path, text);
        }
        FBackup = FSite->CreateBackup(::testing::UnitTest::GetInstance()->current_test_info()->name());
        FRoot = FSite->AddRoot(FBackup, FTree);
        fs::create_directories(ProfileFile(""));
        WriteTextFile(ProfileFile("backup.ini"), "[Backup]\nReportRecipients=ann@example.org\n");
    }

    THostRun Host(const std::string& Operation, uint16_t Port, const std::vector<std::string>& More = {})
    {
        std::vector<std::string> options = KshostLogin(Port, FBackup);
        options.insert(options.end(), {"--op", Operation});
        options.insert(options.end(), More.begin(), More.end());
        return RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    // The newest backup run of the backup in the user's history; ActionID -1 when none.
    TKsActionsHistoryStruct NewestBackup() const
    {
        TKsActionsHistoryStruct newest{};
        newest.ActionID = -1;
        for (const TKsActionsHistoryStruct& action : FSite->History()) {
            if (action.BackupID == FBackup && action.ActionClass == kBackupClass && action.ActionID > newest.ActionID) {
                newest = action;
            }
        }
        return newest;
    }

    // The stored report of the operation Action, written into the test's folder to be read.
    std::string ReportOf(const TKsActionsHistoryStruct& Action)
    {
        return FSite->OperationReport(Action.ActionID,
                                      FFolder.File("report-" + std::to_string(Action.ActionID) + ".xml"));
    }
    // Report's list Tag, from its opening tag to its closing one; "" when it has none.
    static std::string ListIn(const std::string& Report, const std::string& Tag)
    {
        const size_t start = Report.find("<" + Tag + ">");
        return start == std::string::npos ? std::string()
                                          : Report.substr(start, Report.find("</" + Tag + ">", start) - start);
    }

    // The paths of the files the run through Relay stored, sorted.
    static std::vector<std::string> StoredPaths(TKsRecordingRelay& Relay)
    {
        std::vector<std::string> paths;
        for (const TKsRelayQuery& put : Relay.QueriesOf("PutFile")) {
            paths.push_back(put.Properties.at("RelativePath"));
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // The lines of the server's log about the reported copies of Backup that hold Text, in order.
    std::vector<std::string> CopyLines(int64_t Backup, const std::string& Text) const
    {
        const std::string backup = Format("(backup #%d) that ", Backup);
        std::istringstream output(FSite->Server().Output());
        std::vector<std::string> lines;
        for (std::string line; std::getline(output, line);) {
            if (line.find(backup) != std::string::npos && line.find(Text) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // A co-user's word on the sound copy, then a real damage that a restore reports: of the
    // owner, or of a co-user (OwnerReports false).
    void SoundWordThenRealDamage(bool OwnerReports);

    // ServerFinding: the server's log line that says what its own read of the copy the restore
    // reported found, which comes after the restore, at the server's pace ("" when the server
    // found the copy missing itself).
    void RestoreThenMend(const std::function<bool()>& Spoil, const std::string& ServerFinding);
    // Whether the server's log comes to hold a line of the test's backup with Text.
    bool ServerLogs(const std::string& Text)
    {
        const std::string backup = Format("(backup #%d)", FBackup);
        return WaitUntil(
            [&] {
                std::istringstream output(FSite->Server().Output());
                for (std::string line; std::getline(output, line);) {
                    if (line.find(backup) != std::string::npos && line.find(Text) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(60));
    }

    // kshost's restore of the backup as a user it is shared with for restores only, through
    // Port, into Target.
    THostRun CoUserRestore(const std::string& Name, uint16_t Port, const std::string& Target)
    {
        const std::string password = Name + "'s secret 5";
        EXPECT_GE(FSite->AddSharingUser(Name, password, FBackup, false, true, false), 0);
        return RunKshost({"--server", "127.0.0.1:" + std::to_string(Port), "--user", Name + "@corp", "--password",
                          password, "--backup-id", std::to_string(FBackup), "--op", "restore", "--target",
                          std::to_string(FRoot) + ":" + Target},
                         FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    // The backup keeps two versions of a file (TTLTimes 2); "sub/kept.txt" was stored twice,
    // the older content without the marker, the newer with it, and "other.txt" once.
    void TwoVersionsKept()
    {
        ASSERT_TRUE(FSite->EditBackup(FBackup, [](TKsBackupStruct& Backup) {
            Backup.Multiple = true;
            Backup.TTLTimes = 2;
        }));
        WriteTextFile(FTree + "sub/kept.txt", kOlderContent);
        const THostRun first = Host("backup", FSite->Port());
        ASSERT_EQ(first.ExitCode, 0) << first.Output;
        WriteTextFile(FTree + "sub/kept.txt", FFiles[0].second);
        const THostRun second = Host("backup", FSite->Port());
        ASSERT_EQ(second.ExitCode, 0) << second.Output;
        ASSERT_EQ(KeptVersions(), 2);
    }

    // The versions of "sub/kept.txt" in the catalog.
    int64_t KeptVersions() const
    {
        return ReadCatalogValue(FSite->Server().CatalogPath(),
                                "SELECT COUNT(*) AS N FROM TVERSIONS V JOIN TFILES F ON F.ID=V.FILEID JOIN TROOTS R ON "
                                "R.ID=F.ROOTID WHERE R.BACKUPID=:BackupID AND F.FILEPATH='sub/kept.txt'",
                                FBackup);
    }
    // The plain size of the oldest version of "sub/kept.txt" in the catalog.
    int64_t OldestKeptSize() const
    {
        return ReadCatalogValue(FSite->Server().CatalogPath(),
                                "SELECT FIRST 1 V.FILESIZE AS N FROM TVERSIONS V JOIN TFILES F ON F.ID=V.FILEID JOIN TROOTS R "
                                "ON R.ID=F.ROOTID WHERE R.BACKUPID=:BackupID AND F.FILEPATH='sub/kept.txt' ORDER BY V.ID",
                                FBackup);
    }

    static inline const std::string kOlderContent = "the older content of the file, kept by the retention " +
                                                    std::string(3000, 'o');

    const std::vector<std::pair<std::string, std::string>> FFiles = {
        {"sub/kept.txt", std::string(kMarker) + " " + std::string(20000, 'k')},
        {"other.txt", "a file whose stored copy stays sound"},
    };
    std::string FTree;
    int64_t FBackup = -1;
    int64_t FRoot = -1;
};

} // namespace

TEST_F(HostStoredAgain, AFileWhoseStoredCopyWasFoundDamagedIsStoredAgain)
{
    {
        const size_t before = FSmtp->Transactions().size();
        const THostRun first = Host("backup", FSite->Port());
        ASSERT_EQ(first.ExitCode, 0) << first.Output;
        // The first run's mail is queued: it must not pass for the next run's.
        ASSERT_TRUE(FSmtp->WaitForTransactions(before + 1, std::chrono::seconds(60))) << "no report mailed";
    }
    ASSERT_TRUE(FSite->DamageStoredBytes(FBackup, kMarker));
    const std::vector<TKsUnavailableStoredVersionStruct> damaged = FSite->CheckStoredFiles(FBackup);
    ASSERT_EQ(damaged.size(), 1u) << FSite->Server().Output();
    EXPECT_EQ(CharArrayToString(damaged[0].RelativeFilePath), "sub/kept.txt");

    // Nothing changed locally: only the damaged file is sent, and the run says why.
    const size_t mailed = FSmtp->Transactions().size();
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun mending = Host("backup", relay.Port());
        ASSERT_EQ(mending.ExitCode, 0) << mending.Output;
        EXPECT_EQ(StoredPaths(relay), std::vector<std::string>{"sub/kept.txt"});
        // The host hears why a file that did not change was sent.
        const std::vector<std::string> notices = mending.LinesOf("OnFileError");
        ASSERT_EQ(notices.size(), 1u) << mending.Output;
        EXPECT_EQ(EventPath(notices[0]), "\"" + FTree + "sub/kept.txt\" stored again: its stored copy was found damaged")
            << notices[0];
    }
    const TKsActionsHistoryStruct action = NewestBackup();
    ASSERT_GE(+action.ActionID, 0);
    EXPECT_EQ(+action.TransactionEnd, kEndCompleted);
    EXPECT_EQ(+action.Erroneous, 0);
    const std::string report = ReportOf(action);
    const size_t list = report.find("<StoredAgainFiles>");
    ASSERT_NE(list, std::string::npos) << report;
    EXPECT_EQ(report.compare(report.find('<', list + 1), 25, "<File>sub/kept.txt</File>"), 0) << report;
    EXPECT_EQ(report.find("<UpdatedFilesContent>"), std::string::npos) << "listed once, as stored again: " << report;
    EXPECT_NE(report.find("<UploadedContent>1</UploadedContent>"), std::string::npos) << report;
    EXPECT_NE(report.find("GlobalSuccess=\"1\""), std::string::npos) << report;
    ASSERT_TRUE(FSmtp->WaitForTransactions(mailed + 1, std::chrono::seconds(60))) << "no report mailed";
    const std::string mail = KsUnquotedMail(FSmtp->Transactions()[mailed].Data);
    EXPECT_NE(mail.find(Latin1ToUtf8("Les fichiers suivants ont \xe9t\xe9 sauvegard\xe9s \xe0 nouveau car leur copie "
                                     "stock\xe9"
                                     "e \xe9tait endommag\xe9"
                                     "e")),
              std::string::npos)
        << mail;
    EXPECT_NE(mail.find("sub/kept.txt"), std::string::npos) << mail;

    // The next run has nothing to mend.
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun quiet = Host("backup", relay.Port());
        ASSERT_EQ(quiet.ExitCode, 0) << quiet.Output;
        EXPECT_TRUE(StoredPaths(relay).empty());
    }
    const TKsActionsHistoryStruct quietAction = NewestBackup();
    ASSERT_GT(+quietAction.ActionID, +action.ActionID);
    const std::string quietReport = ReportOf(quietAction);
    EXPECT_EQ(quietReport.find("StoredAgainFiles"), std::string::npos) << quietReport;

    // The restore gives every file back whole.
    const std::string target = FFolder.File("restored");
    const THostRun restore =
        Host("restore", FSite->Port(), {"--target", std::to_string(FRoot) + ":" + target});
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    for (const auto& [path, text] : FFiles) {
        EXPECT_EQ(ReadTextFile(target + "/" + path), text) << path;
    }

    // The damaged copy is one critical line of the server's log, the check's: the run that
    // read it again on purpose, and stored its file again, adds none. By now the log echo of
    // the runs above has caught up.
    const std::string critical = "Storage error for backup #" + std::to_string(FBackup) + ": stored file";
    const auto logged = [&] {
        const std::string output = FSite->Server().Output();
        size_t count = 0;
        for (size_t at = output.find(critical); at != std::string::npos; at = output.find(critical, at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(WaitUntil([&] { return logged() >= 1; }, std::chrono::seconds(30))) << FSite->Server().Output();
    EXPECT_EQ(logged(), 1u) << FSite->Server().Output();
}

// A restore meets the stored copy that Spoil damaged or removed: it says so and fails (its
// catalog work undone), yet the next backup stores that file again though it did not change
// locally, its report says so, and a restore then gives every file back whole.
void HostStoredAgain::RestoreThenMend(const std::function<bool()>& Spoil, const std::string& ServerFinding)
{
    {
        const THostRun first = Host("backup", FSite->Port());
        ASSERT_EQ(first.ExitCode, 0) << first.Output;
    }
    ASSERT_TRUE(Spoil());
    {
        const std::string target = FFolder.File("damaged");
        const THostRun restore = Host("restore", FSite->Port(), {"--target", std::to_string(FRoot) + ":" + target});
        EXPECT_NE(restore.ExitCode, 0) << restore.Output;
        EXPECT_FALSE(fs::exists(target + "/sub/kept.txt") &&
                     ReadTextFile(target + "/sub/kept.txt") == FFiles[0].second);
    }
    if (!ServerFinding.empty()) {
        ASSERT_TRUE(ServerLogs(ServerFinding)) << FSite->Server().Output();
    }
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun mending = Host("backup", relay.Port());
        ASSERT_EQ(mending.ExitCode, 0) << mending.Output;
        EXPECT_EQ(StoredPaths(relay), std::vector<std::string>{"sub/kept.txt"});
    }
    const TKsActionsHistoryStruct action = NewestBackup();
    ASSERT_GE(+action.ActionID, 0);
    const std::string report = ReportOf(action);
    const size_t list = report.find("<StoredAgainFiles>");
    ASSERT_NE(list, std::string::npos) << report;
    EXPECT_EQ(report.compare(report.find('<', list + 1), 25, "<File>sub/kept.txt</File>"), 0) << report;

    const std::string target = FFolder.File("restored");
    const THostRun restore = Host("restore", FSite->Port(), {"--target", std::to_string(FRoot) + ":" + target});
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    for (const auto& [path, text] : FFiles) {
        EXPECT_EQ(ReadTextFile(target + "/" + path), text) << path;
    }
}

// The server sends the stored blocks as they are; the kernel finds one failing its hash.
TEST_F(HostStoredAgain, AFileWhoseStoredCopyARestoreFoundDamagedIsStoredAgain)
{
    RestoreThenMend([&] { return FSite->DamageStoredBytes(FBackup, kMarker); },
                    "found damaged fails the server's read too");
}

// The server finds no stored file to send.
TEST_F(HostStoredAgain, AFileWhoseStoredCopyARestoreFoundMissingIsStoredAgain)
{
    RestoreThenMend([&] { return FSite->RemoveStoredFile(FBackup, kMarker); }, "");
}

// A user who may only restore is sent the newest copy with one byte changed on the way, at
// every attempt (as a faulty line or a lying client would have it): the kernel reports the stored copy damaged.
// The server reads the copy itself, finds it sound and marks nothing: the owner's next run
// stores nothing again, and the older version the backup keeps stays.
TEST_F(HostStoredAgain, AClientsReportOfASoundCopyMarksNothingAndCostsNoVersion)
{
    TwoVersionsKept();
    {
        TKsRecordingRelay relay(FSite->Port());
        relay.CorruptServerBytes(kMarker);
        const THostRun restore = CoUserRestore("carol", relay.Port(), FFolder.File("carol"));
        ASSERT_GT(relay.Corruptions(), 0u) << restore.Output;
        EXPECT_EQ(RelayClientEvents(relay, 24).size(), 1u) << restore.Output;
    }
    EXPECT_TRUE(ServerLogs("found damaged reads whole on the server: it is not marked.")) << FSite->Server().Output();
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun next = Host("backup", relay.Port());
        ASSERT_EQ(next.ExitCode, 0) << next.Output;
        EXPECT_TRUE(StoredPaths(relay).empty());
    }
    EXPECT_EQ(KeptVersions(), 2);
    EXPECT_EQ(OldestKeptSize(), static_cast<int64_t>(kOlderContent.size()));
    const std::string target = FFolder.File("restored");
    const THostRun restore = Host("restore", FSite->Port(), {"--target", std::to_string(FRoot) + ":" + target});
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    EXPECT_EQ(ReadTextFile(target + "/sub/kept.txt"), FFiles[0].second);
}

// The newest stored copy is damaged on the server; a restore-only user's kernel finds it and
// reports it, the server's own read confirms it, and the owner's next run stores the file
// again: the repair takes the damaged version's place, so the older version stays, and every
// stored copy of the backup reads whole afterwards.
TEST_F(HostStoredAgain, ARepairOfADamagedCopyCostsTheOlderVersionNothing)
{
    TwoVersionsKept();
    ASSERT_TRUE(FSite->DamageStoredBytes(FBackup, kMarker));
    {
        const THostRun restore = CoUserRestore("dave", FSite->Port(), FFolder.File("dave"));
        EXPECT_NE(restore.ExitCode, 0) << restore.Output;
    }
    EXPECT_TRUE(ServerLogs("found damaged fails the server's read too")) << FSite->Server().Output();
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun mending = Host("backup", relay.Port());
        ASSERT_EQ(mending.ExitCode, 0) << mending.Output;
        EXPECT_EQ(StoredPaths(relay), std::vector<std::string>{"sub/kept.txt"});
    }
    EXPECT_EQ(KeptVersions(), 2);
    EXPECT_EQ(OldestKeptSize(), static_cast<int64_t>(kOlderContent.size()));
    EXPECT_TRUE(FSite->CheckStoredFiles(FBackup).empty());
    const std::string target = FFolder.File("restored");
    const THostRun restore = Host("restore", FSite->Port(), {"--target", std::to_string(FRoot) + ":" + target});
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    for (const auto& [path, text] : FFiles) {
        EXPECT_EQ(ReadTextFile(target + "/" + path), text) << path;
    }
}

// A mark on a version whose stored copy is sound (left by a server that took a client's word
// for it) is read before the run is sent the file as changed: the copy reads whole, so the
// mark goes and nothing is stored again.
TEST_F(HostStoredAgain, AMarkOnASoundCopyIsTakenOffAndNothingIsStoredAgain)
{
    TwoVersionsKept();
    constexpr char kMarkedKept[] =
        "SELECT COUNT(*) AS N FROM TVERSIONS V JOIN TFILES F ON F.ID=V.FILEID JOIN TROOTS R ON R.ID=F.ROOTID WHERE "
        "R.BACKUPID=:BackupID AND F.FILEPATH='sub/kept.txt' AND BIN_AND(V.STORAGEOPTS, 256)<>0";
    {
        TKsDBSettings settings;
        settings.FilePath = FSite->Server().CatalogPath();
        TKsDbDriver driver(settings, -1, TKsTempCatalog::ClientLibrary());
        ASSERT_TRUE(driver.ConnectAndStart()) << driver.LastError();
        driver.SetSQL("UPDATE TVERSIONS SET STORAGEOPTS=BIN_OR(STORAGEOPTS, 256) WHERE DVERSION=0 AND FILEID IN "
                      "(SELECT F.ID FROM TFILES F JOIN TROOTS R ON R.ID=F.ROOTID WHERE R.BACKUPID=:BackupID AND "
                      "F.FILEPATH='sub/kept.txt')");
        driver.SetParamInt64("BackupID", FBackup);
        driver.Execute();
        driver.EndTransactionAndDisconnect(kKsEndCommit);
    }
    ASSERT_EQ(ReadCatalogValue(FSite->Server().CatalogPath(), kMarkedKept, FBackup), 1);
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun next = Host("backup", relay.Port());
        ASSERT_EQ(next.ExitCode, 0) << next.Output;
        EXPECT_TRUE(StoredPaths(relay).empty());
    }
    EXPECT_EQ(ReadCatalogValue(FSite->Server().CatalogPath(), kMarkedKept, FBackup), 0);
    EXPECT_EQ(KeptVersions(), 2);
    EXPECT_EQ(OldestKeptSize(), static_cast<int64_t>(kOlderContent.size()));
}

// On a client whose file names keep their letter case, "sub/KEPT.txt" is another file than the
// damaged "sub/kept.txt", and it changed: the mending run stores both (the capitals first), yet
// only "sub/kept.txt" is the repair, which takes its damaged version's place, and only it is
// listed as stored again.
TEST_F(HostStoredAgain, AFileNamedAsTheDamagedOneInOtherCapitalsIsNoRepairOfIt)
{
    const std::string capitals = FTree + "sub/KEPT.txt";
    WriteTextFile(capitals, "another file, whose name differs in letter case only");
    TwoVersionsKept();
    ASSERT_TRUE(FSite->DamageStoredBytes(FBackup, kMarker));
    const std::vector<TKsUnavailableStoredVersionStruct> damaged = FSite->CheckStoredFiles(FBackup);
    ASSERT_EQ(damaged.size(), 1u) << FSite->Server().Output();
    ASSERT_EQ(CharArrayToString(damaged[0].RelativeFilePath), "sub/kept.txt");
    WriteTextFile(capitals, "another file, whose name differs in letter case only, changed");
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun mending = Host("backup", relay.Port());
        ASSERT_EQ(mending.ExitCode, 0) << mending.Output;
        EXPECT_EQ(StoredPaths(relay), (std::vector<std::string>{"sub/KEPT.txt", "sub/kept.txt"}));
    }
    EXPECT_EQ(KeptVersions(), 2);
    EXPECT_EQ(OldestKeptSize(), static_cast<int64_t>(kOlderContent.size()));
    const TKsActionsHistoryStruct action = NewestBackup();
    ASSERT_GE(+action.ActionID, 0);
    const std::string report = ReportOf(action);
    const std::string againList = ListIn(report, "StoredAgainFiles");
    ASSERT_FALSE(againList.empty()) << report;
    EXPECT_NE(againList.find("<File>sub/kept.txt</File>"), std::string::npos) << report;
    EXPECT_EQ(againList.find("KEPT"), std::string::npos) << report;
    const std::string updatedList = ListIn(report, "UpdatedFilesContent");
    ASSERT_FALSE(updatedList.empty()) << report;
    EXPECT_NE(updatedList.find("<File>sub/KEPT.txt</File>"), std::string::npos) << report;
    EXPECT_EQ(updatedList.find("sub/kept.txt"), std::string::npos) << report;
}

// A co-user who may only restore is sent the newest copy with a byte changed on the way (as a
// lying client or a faulty line would have it) and reports it damaged: the server reads it
// whole. Reported so again by another co-user, it is not read again (such words read a copy
// once a day at most). The copy is then damaged for real, and a restore reports it: the word
// is read at once, whether the owner's (OwnerReports) or a co-user's who was sent a block that
// fails its stored hash; the read finds the damage, and the owner's next run stores the file
// again.
void HostStoredAgain::SoundWordThenRealDamage(bool OwnerReports)
{
    {
        const THostRun first = Host("backup", FSite->Port());
        ASSERT_EQ(first.ExitCode, 0) << first.Output;
    }
    const std::string sound = "found damaged reads whole on the server: it is not marked.";
    const std::string notAgain = "was found whole by a read less than 24 hours ago: it is not read again";
    // The site's users outlive a test: each test has co-users of its own.
    const std::vector<std::string> coUsers =
        OwnerReports ? std::vector<std::string>{"erin", "fay"} : std::vector<std::string>{"ivy", "jon", "kim"};
    for (size_t index = 0; index < 2; ++index) {
        const std::string& name = coUsers[index];
        SCOPED_TRACE(name);
        TKsRecordingRelay relay(FSite->Port());
        relay.CorruptServerBytes(kMarker);
        const THostRun restore = CoUserRestore(name, relay.Port(), FFolder.File(name));
        ASSERT_GT(relay.Corruptions(), 0u) << restore.Output;
        ASSERT_EQ(RelayClientEvents(relay, 24).size(), 1u) << restore.Output;
        ASSERT_TRUE(ServerLogs(index == 0 ? sound : notAgain)) << FSite->Server().Output();
    }
    EXPECT_EQ(CopyLines(FBackup, sound).size(), 1u) << FSite->Server().Output();

    ASSERT_TRUE(FSite->DamageStoredBytes(FBackup, kMarker));
    {
        const std::string target = FFolder.File("damaged");
        const THostRun restore =
            OwnerReports ? Host("restore", FSite->Port(), {"--target", std::to_string(FRoot) + ":" + target})
                         : CoUserRestore(coUsers[2], FSite->Port(), target);
        EXPECT_NE(restore.ExitCode, 0) << restore.Output;
    }
    ASSERT_TRUE(ServerLogs("found damaged fails the server's read too")) << FSite->Server().Output();
    EXPECT_EQ(CopyLines(FBackup, sound).size(), 1u) << FSite->Server().Output();
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun mending = Host("backup", relay.Port());
        ASSERT_EQ(mending.ExitCode, 0) << mending.Output;
        EXPECT_EQ(StoredPaths(relay), std::vector<std::string>{"sub/kept.txt"});
    }
    const std::string target = FFolder.File("restored");
    const THostRun restore = Host("restore", FSite->Port(), {"--target", std::to_string(FRoot) + ":" + target});
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    for (const auto& [path, text] : FFiles) {
        EXPECT_EQ(ReadTextFile(target + "/" + path), text) << path;
    }
}

TEST_F(HostStoredAgain, ACoUsersEarlierWordKeepsNoDamageTheOwnerReportsFromBeingRead)
{
    SoundWordThenRealDamage(true);
}

TEST_F(HostStoredAgain, ACoUsersEarlierWordKeepsNoDamageABlockFailingItsHashShowsFromBeingRead)
{
    SoundWordThenRealDamage(false);
}

namespace {

// Session's restore of Backup's Root: every version downloaded whole, each on a connection of
// its own as the kernel's workers take them, the largest first; then each named damaged
// (client event 24), in a burst.
void NameEveryCopyDamaged(TKsVaultrunSite& Site, int64_t Session, int64_t Backup, int64_t Root, size_t Versions)
{
    auto control = Site.Connect();
    TKsUploadClient client(*control, Session);
    client.StartTransaction(Backup, tkRestore);
    client.SetCurrentRoot(Root);
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(*control, Session, params);
    TKsFileVersionItems versions;
    TKsBackupStack::ReadGetRootVersionsResponse(*control, versions);
    ASSERT_EQ(versions.size(), Versions);
    std::stable_sort(versions.begin(), versions.end(),
                     [](const TKsFileVersionItem& A, const TKsFileVersionItem& B) { return A.Size > B.Size; });
    std::vector<uint8_t> bytes;
    for (const TKsFileVersionItem& version : versions) {
        auto download = Site.Connect();
        TKsBackupStack::WriteGetFileRequest(*download, Session, version.VersionID, 0);
        TKsGetFileResponse response;
        TKsBlockStack::ReadGetFileResponse(*download, response);
        for (bool last = false; !last;) {
            std::string hash;
            int32_t plain = 0;
            int32_t stored = 0;
            ASSERT_TRUE(TKsBlockStack::ReadBlockHeader(*download, hash, plain, stored, last));
            TKsBlockStack::WriteGoAhead(*download);
            bytes.resize(static_cast<size_t>(stored));
            size_t size = bytes.size();
            ASSERT_TRUE(TKsBlockStack::ReceiveBlockData(*download, bytes.data(), size));
        }
    }
    // The words after every download: a word that came before the server's thread of its
    // download noted the copy sent whole would be taken for a file's failure alone.
    for (const TKsFileVersionItem& version : versions) {
        TKsClientEventRequest event;
        event.Class = 24;
        event.Content = version.RelativePath;
        event.ClientDate = LocalNowSeconds();
        TKsGatewayStack::WriteNotifyClientEventRequest(*control, Session, event);
        TKsStackBase::ReadNotificationExpecting(*control, {100});
    }
    TKsMessage terminate;
    terminate.Status.Kind = stQuery;
    terminate.Status.Text = "TerminateTransaction";
    terminate.Status.SessionID = Session;
    TKsStackBase::WriteMessage(*control, terminate);
    TKsStackBase::ExpectOk(*control);
}

} // namespace

// Another user floods the reader: he stores a large file and many small ones in a backup of
// his own and names every one of them damaged in one restore, more than his backup's share of
// the reader's queue. The owner's word on a real damage, which comes after, is read at its
// backup's turn, not after the flood; no word of either is dropped (the flood's past its share
// wait in the catalog); and the owner's next run stores the damaged file again.
TEST_F(HostStoredAgain, AnotherUsersFloodOfWordsDropsAndDelaysNoWordOfTheOwner)
{
    constexpr int kSmall = 120;
    constexpr size_t kBigBlocks = 16; // of 4 MiB: two seconds of the reader's pace
    {
        const THostRun first = Host("backup", FSite->Port());
        ASSERT_EQ(first.ExitCode, 0) << first.Output;
    }
    ASSERT_TRUE(FSite->DamageStoredBytes(FBackup, kMarker));

    const std::string password = "fred's flood 3";
    ASSERT_GT(FSite->AddUser("fred", password, 0x1F), 0);
    const int64_t session = FSite->OpenSession("fred@corp", password);
    ASSERT_GT(session, 0);
    int64_t flooded = -1;
    int64_t root = -1;
    {
        auto connection = FSite->Connect();
        TKsUploadClient fred(*connection, session);
        flooded = fred.CreateBackup("Fred's flood");
        root = fred.AddRoot(flooded, "/data/fred");
        fred.StartTransaction(flooded);
        fred.SetCurrentRoot(root);
        std::vector<std::vector<uint8_t>> big;
        for (size_t block = 0; block < kBigBlocks; ++block) {
            big.emplace_back(size_t{4} << 20, static_cast<uint8_t>(block));
        }
        ASSERT_TRUE(fred.PutFile("big.bin", big));
        for (int file = 0; file < kSmall; ++file) {
            ASSERT_TRUE(
                fred.PutFile(Format("small%03d.txt", file), {std::vector<uint8_t>(512, static_cast<uint8_t>(file))}));
        }
        fred.Commit();
    }
    const size_t flood = kSmall + 1;
    const std::string whole = "reads whole on the server";
    NameEveryCopyDamaged(*FSite, session, flooded, root, flood);
    const size_t readBeforeOwner = CopyLines(flooded, whole).size();

    {
        const std::string target = FFolder.File("damaged");
        const THostRun restore = Host("restore", FSite->Port(), {"--target", std::to_string(FRoot) + ":" + target});
        EXPECT_NE(restore.ExitCode, 0) << restore.Output;
    }
    const size_t readAtOwnersWord = CopyLines(flooded, whole).size();
    ASSERT_TRUE(ServerLogs("found damaged fails the server's read too")) << FSite->Server().Output();
    // The words that found the flood's share of the queue full when they came wait in the
    // catalog, to be read when there is room: none is dropped.
    const std::string keptLine = "waits for its read in the catalog";
    if (flood - readBeforeOwner > 100 + 1) {
        EXPECT_TRUE(WaitUntil([&] { return !CopyLines(flooded, keptLine).empty(); }, std::chrono::seconds(30))) << [&] {
            std::string text;
            for (const std::string& line : CopyLines(flooded, "catalog")) {
                text += line + "\n";
            }
            return text;
        }();
    }
    // Every word of the flood is read in the end, those kept in the catalog too.
    EXPECT_TRUE(WaitUntil([&] { return CopyLines(flooded, whole).size() >= flood; }, std::chrono::seconds(300)))
        << CopyLines(flooded, whole).size() << " of " << flood;
    EXPECT_EQ(CopyLines(flooded, "that a client found damaged reads whole").size(),
              CopyLines(flooded, keptLine).size());
    // The owner's word came while the flood still had words waiting: it was read before the
    // flood's last, after at most one more of the flood's reads and the one in progress (and
    // the few the log's echo may not have shown yet when the owner's restore ended).
    if (flood - readAtOwnersWord >= 20) {
        const std::vector<std::string> floodReads = CopyLines(flooded, whole);
        const std::vector<std::string> ownersRead = CopyLines(FBackup, "fails the server's read too");
        ASSERT_FALSE(ownersRead.empty());
        std::istringstream output(FSite->Server().Output());
        size_t floodReadBefore = 0;
        for (std::string line; std::getline(output, line) && line != ownersRead.front();) {
            floodReadBefore += std::find(floodReads.begin(), floodReads.end(), line) != floodReads.end() ? 1 : 0;
        }
        EXPECT_LE(floodReadBefore, readAtOwnersWord + 10) << FSite->Server().Output();
    }

    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun mending = Host("backup", relay.Port());
        ASSERT_EQ(mending.ExitCode, 0) << mending.Output;
        EXPECT_EQ(StoredPaths(relay), std::vector<std::string>{"sub/kept.txt"});
    }
}
