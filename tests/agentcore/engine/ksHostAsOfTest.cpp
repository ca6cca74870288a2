// A restore as of a date, through kshost against vaultrun, of a backup that keeps one version a
// file: a file that existed at that date but whose version of then was replaced since is not
// restored, and the host, the run's report and its result say so without failing the run. The
// report and its mail give the date the versions are of.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksHostMailSite.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksVaultrunSite.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kRestoreClass = 1;
constexpr int32_t kEndCompleted = 0;

class HostAsOf : public HostMailSiteTest {
protected:
    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    THostRun Host(int64_t BackupID, const std::vector<std::string>& More)
    {
        std::vector<std::string> options = KshostLogin(FSite->Port(), BackupID);
        options.insert(options.end(), More.begin(), More.end());
        return RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    }
};

} // namespace

TEST_F(HostAsOf, AFileWhoseVersionOfTheDateIsNoLongerKeptIsToldAndTheRunStaysWhole)
{
    const std::string tree = FFolder.File("tree") + "/";
    fs::create_directories(tree);
    WriteTextFile(tree + "changed.txt", "as it was");
    WriteTextFile(tree + "kept.txt", "never changed");
    const int64_t backup = FSite->CreateBackup("One version a file");
    const int64_t root = FSite->AddRoot(backup, tree);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Backup) { Backup.Multiple = false; }));
    ASSERT_EQ(Host(backup, {"--op", "backup"}).ExitCode, 0);

    // A moment after the first run; the second run and the restore come in later seconds.
    const int64_t asOf = LocalNowSeconds();
    // A second more: a session knows its client's clock to the second.
    ASSERT_TRUE(WaitUntil([&] { return LocalNowSeconds() > asOf + 1; }, std::chrono::minutes(1)));
    WriteTextFile(tree + "changed.txt", "as it is now");
    ASSERT_EQ(Host(backup, {"--op", "backup"}).ExitCode, 0);

    const std::string target = FFolder.File("as-of");
    WriteTextFile(ProfileFile("backup.ini"), "[Backup]\nReportRecipients=ann@example.org\n");
    const size_t mailed = FSmtp->Transactions().size();
    const THostRun restore = Host(backup, {"--op", "restore", "--target", std::to_string(root) + ":" + target,
                                           "--as-of", std::to_string(asOf)});
    EXPECT_EQ(restore.ExitCode, 0) << restore.Output;
    EXPECT_EQ(ReadTextFile(target + "/kept.txt"), "never changed");
    EXPECT_FALSE(fs::exists(target + "/changed.txt"));
    std::vector<std::string> told;
    for (const std::string& line : restore.LinesOf("OnFileError")) {
        told.push_back(HostEventTexts(line).at(0));
    }
    const std::string notKept = "\"changed.txt\": not restored, its version of that date is no longer kept";
    EXPECT_EQ(told, std::vector<std::string>{notKept});

    TKsActionsHistoryStruct newest{};
    newest.ActionID = -1;
    for (const TKsActionsHistoryStruct& action : FSite->History()) {
        if (action.BackupID == backup && action.ActionClass == kRestoreClass && action.ActionID > newest.ActionID) {
            newest = action;
        }
    }
    ASSERT_NE(newest.ActionID, -1);
    EXPECT_EQ(+newest.TransactionEnd, kEndCompleted);
    EXPECT_EQ(+newest.Erroneous, 0);
    const std::string report = FSite->OperationReport(newest.ActionID, FFolder.File("as-of-report.xml"));
    const size_t start = report.find("<NotKeptAtDateFiles");
    const size_t end = report.find("</NotKeptAtDateFiles>");
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << report;
    const std::string list = report.substr(start, end - start);
    EXPECT_NE(list.find("changed.txt"), std::string::npos) << report;
    EXPECT_EQ(list.find("kept.txt"), std::string::npos) << report;
    EXPECT_NE(report.find("AsOfDate=\"" + std::to_string(asOf) + "\""), std::string::npos) << report;

    // The mail says which versions it gave: those of the date asked for, on the client's clock.
    ASSERT_TRUE(FSmtp->WaitForTransactions(mailed + 1, std::chrono::seconds(60))) << "no report mailed";
    const std::string mail = KsUnquotedMail(FSmtp->Transactions()[mailed].Data);
    std::tm moment{};
    const std::time_t seconds = static_cast<std::time_t>(asOf);
    ::gmtime_r(&seconds, &moment);
    char shown[32];
    std::strftime(shown, sizeof shown, "%d/%m/%Y %H:%M:%S", &moment);
    EXPECT_NE(mail.find(std::string("Versions restaur\xC3\xA9") + "es : celles du " + shown + "."), std::string::npos)
        << shown << "\n" << mail;
}
