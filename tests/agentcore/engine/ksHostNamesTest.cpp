// Names as they are, as a client program (kshost) runs a backup and a restore against vaultrun:
// a name in UTF-8, the same letters in Latin-1 bytes and a name holding the text the Latin-1 one
// is written as are three files, stored and given back as they were and told apart in the
// report and its mail; a name the line protocol cannot carry (a file's line feed, a folder's
// TAB with the files below it) is a failed file of a run that succeeded with failed files,
// listed under its own heading with its control characters written out. Read back through the
// host's messages, its alert, the history, GetOperationReport and the mail, as a client reads
// them.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksFakeSmtpServer.h"
#include "ksHostMailSite.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksRecordingRelay.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kBackupClass = 0;
constexpr int32_t kEndCompleted = 0; // TransactionEnd of the history

// One name of the tree: its bytes on disk, whether a backup stores it, and how the report and
// the mail write it (below the root).
struct TNameCase {
    const char* What;
    std::string OnDisk;
    bool Stored;
    std::string Shown;
};

const std::vector<TNameCase> kNames = {
    {"UTF-8", "caf\xc3\xa9.txt", true, "caf\xc3\xa9.txt"},
    {"the same letters in Latin-1", "caf\xe9.txt", true, "caf\\xE9.txt"},
    {"the text the Latin-1 name is written as", "caf\\xE9.txt", true, "caf\\\\xE9.txt"},
    {"a backslash", "back\\slash.txt", true, "back\\slash.txt"},
    {"a line feed", "line\nfeed.txt", false, "line\\x0Afeed.txt"},
    {"a file in a folder holding a TAB", "tab\tfolder/one.txt", false, "tab\\x09folder/one.txt"},
    {"another file there", "tab\tfolder/two.txt", false, "tab\\x09folder/two.txt"},
    {"a file below it", "tab\tfolder/deep/three.txt", false, "tab\\x09folder/deep/three.txt"},
};

// The report's heading of the names that cannot be stored, as the mail writes it (UTF-8).
const std::string kUnstorableHeading =
    "Les fichiers suivants n'ont pu \xc3\xaatre sauvegard\xc3\xa9s car leur nom contient une tabulation, un "
    "retour chariot ou un saut de ligne, qui ne peuvent \xc3\xaatre conserv\xc3\xa9s";
const std::string kWithFailuresFirst =
    "Bilan : l'op\xc3\xa9ration a r\xc3\xa9ussi, mais des \xc3\xa9l\xc3\xa9ments n'ont pu \xc3\xaatre "
    "trait\xc3\xa9s.";

// The texts of the File elements of the root's list List in Report ("" lists none).
std::vector<std::string> ListedFiles(const std::string& Report, const std::string& List)
{
    std::vector<std::string> files;
    // The list, not the counter of the same name in Summary.
    const size_t start = Report.find("<" + List + ">\r\n");
    if (start == std::string::npos) {
        return files;
    }
    const size_t end = Report.find("</" + List + ">", start);
    for (size_t at = Report.find("<File>", start); at < end; at = Report.find("<File>", at + 1)) {
        const size_t text = at + 6;
        files.push_back(Report.substr(text, Report.find("</File>", text) - text));
    }
    return files;
}

size_t Occurrences(const std::string& Text, const std::string& Part)
{
    size_t count = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) {
        ++count;
    }
    return count;
}

class HostNames : public HostMailSiteTest {
protected:
    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // Port: where kshost connects (the site's own, or a relay's before it).
    THostRun Host(int64_t Backup, const std::vector<std::string>& More, uint16_t Port = 0)
    {
        std::vector<std::string> options = KshostLogin(Port != 0 ? Port : FSite->Port(), Backup);
        options.insert(options.end(), More.begin(), More.end());
        return RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    // The newest run of Class of the backup in the user's history; ActionID -1 when none.
    static TKsActionsHistoryStruct Newest(int64_t Backup, uint8_t Class)
    {
        TKsActionsHistoryStruct newest{};
        newest.ActionID = -1;
        for (const TKsActionsHistoryStruct& action : FSite->History()) {
            if (action.BackupID == Backup && action.ActionClass == Class && action.ActionID > newest.ActionID) {
                newest = action;
            }
        }
        return newest;
    }
};

} // namespace

TEST_F(HostNames, EveryNameIsStoredOrFailedAsItIsAndReadsAsItselfInTheReportAndMail)
{
    const std::string tree = FFolder.File("names") + "/";
    size_t unstorable = 0;
    for (const TNameCase& name : kNames) {
        fs::create_directories(fs::path(tree + name.OnDisk).parent_path());
        WriteTextFile(tree + name.OnDisk, std::string("content of ") + name.What);
        unstorable += name.Stored ? 0 : 1;
    }
    const int64_t backup = FSite->CreateBackup("Names as they are");
    const int64_t root = FSite->AddRoot(backup, tree);
    ASSERT_GE(root, 0);
    // The report with its detail lists, so that the mail names every file.
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) { Record.ReportOptions = 2; }));
    fs::create_directories(ProfileFile(""));
    WriteTextFile(ProfileFile("backup.ini"), "[Backup]\nReportRecipients=ann@example.org\n");
    fs::remove(ProfileFile("alerts/kshost.ksa"));

    const size_t mailed = FSmtp->Transactions().size();
    const THostRun run = Host(backup, {"--op", "backup"});
    // A run that succeeded with failed files, in every place.
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(run.LinesOf("OnBackupSucceeded").size(), 1u) << run.Output;
    EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), std::to_string(unstorable)) << run.Output;
    const std::string alert = KshostAlertText(ConfigHome());
    EXPECT_NE(alert.find("mais des erreurs ont \xE9t\xE9 rencontr\xE9"), std::string::npos) << alert;

    const TKsActionsHistoryStruct action = Newest(backup, kBackupClass);
    ASSERT_GE(+action.ActionID, 0);
    EXPECT_EQ(+action.TransactionEnd, kEndCompleted);
    EXPECT_EQ(+action.Erroneous, static_cast<int64_t>(unstorable));

    const std::string report =
        FSite->OperationReport(action.ActionID, FFolder.File("report-" + std::to_string(action.ActionID) + ".xml"));
    EXPECT_NE(report.find("GlobalSuccess=\"0\""), std::string::npos) << report;
    EXPECT_NE(report.find("<ErrorsFile>" + std::to_string(unstorable) + "</ErrorsFile>"), std::string::npos) << report;
    // Under their own heading only: no file error list repeats them, and none is "excluded".
    EXPECT_EQ(report.find("<LockedFiles>"), std::string::npos) << report;
    EXPECT_EQ(report.find("<ExcludedByFilters>\r\n"), std::string::npos) << report;
    const std::vector<std::string> updated = ListedFiles(report, "UpdatedFilesContent");
    const std::vector<std::string> failed = ListedFiles(report, "UnstorableNames");
    EXPECT_EQ(failed.size(), unstorable) << report;

    ASSERT_TRUE(FSmtp->WaitForTransactions(mailed + 1, std::chrono::seconds(60))) << "no report mailed";
    const std::string mail = KsUnquotedMail(FSmtp->Transactions()[mailed].Data);
    EXPECT_NE(mail.find(kWithFailuresFirst), std::string::npos) << mail;
    EXPECT_EQ(Occurrences(mail, kUnstorableHeading), 1u) << mail;

    const std::string target = FFolder.File("restored") + "/";
    const THostRun restore = Host(backup, {"--op", "restore", "--target", std::to_string(root) + ":" + target});
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;

    // The host is told of each file not stored by the name itself, and why.
    const std::string reason = "name holding a tab, a carriage return or a line feed, which cannot be stored";
    std::set<std::string> told;
    for (const std::string& line : run.LinesOf("OnFileError")) {
        told.insert(HostEventTexts(line).at(0));
    }
    std::set<std::string> expected;
    for (const TNameCase& name : kNames) {
        SCOPED_TRACE(name.What);
        const std::vector<std::string>& list = name.Stored ? updated : failed;
        // Both lists name a file by its path within the root.
        const std::string& shown = name.Shown;
        EXPECT_EQ(std::count(list.begin(), list.end(), shown), 1) << report;
        // Once in the mail: no name is also what another one reads as.
        EXPECT_EQ(Occurrences(mail, shown), 1u) << mail;
        // Given back under its own bytes, or not at all.
        EXPECT_EQ(fs::exists(target + name.OnDisk), name.Stored);
        if (name.Stored) {
            EXPECT_EQ(ReadTextFile(target + name.OnDisk), std::string("content of ") + name.What);
        } else {
            expected.insert("\"" + tree + name.OnDisk + "\" not backed up: " + reason);
        }
    }
    EXPECT_EQ(told, expected) << run.Output;
    // And each is a failed file to the host, as an unreadable one is.
    EXPECT_EQ(run.LinesOf("OnFileFailed").size(), unstorable) << run.Output;
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 4);
}

// The walk's notice of a name that cannot be stored is cut on its way: the run tells the file
// again on its own connection once the walk ended, in the form reports show names, and the
// report lists it under its own heading, by the name it reads as, and nowhere else.
TEST_F(HostNames, ANameThatCannotBeStoredWhoseNoticeWasLostIsToldAgainInItsOwnForm)
{
    const std::string tree = FFolder.File("lost-notice") + "/";
    fs::create_directories(tree);
    WriteTextFile(tree + "plain.txt", "stored");
    WriteTextFile(tree + "lost\nnotice.txt", "not stored");
    const std::string shown = "lost\\x0Anotice.txt";
    const int64_t backup = FSite->CreateBackup("A lost notice of a name");
    ASSERT_GE(FSite->AddRoot(backup, tree), 0);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) { Record.ReportOptions = 2; }));

    TKsRecordingRelay relay(FSite->Port());
    // The first to send the name is the walk: its connection is closed in the midst of it.
    relay.ArmFault(TKsRelayFault::Cut, shown, TKsRelaySide::FromClient, 0);
    const THostRun run = Host(backup, {"--op", "backup"}, relay.Port());
    EXPECT_TRUE(relay.FaultHit());
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), "1") << run.Output;

    const TKsActionsHistoryStruct action = Newest(backup, kBackupClass);
    ASSERT_GE(+action.ActionID, 0);
    EXPECT_EQ(+action.Erroneous, 1);
    const std::string report =
        FSite->OperationReport(action.ActionID, FFolder.File("report-" + std::to_string(action.ActionID) + ".xml"));
    EXPECT_NE(report.find("<ErrorsFile>1</ErrorsFile>"), std::string::npos) << report;
    EXPECT_EQ(ListedFiles(report, "UnstorableNames"), std::vector<std::string>{shown}) << report;
    EXPECT_EQ(report.find("<LockedFiles>"), std::string::npos) << report;
    EXPECT_EQ(ListedFiles(report, "UpdatedFilesContent"), std::vector<std::string>{"plain.txt"}) << report;
}
