// One form of path in every list of a report, as a client program (kshost) runs against
// vaultrun: whichever side filled a list (the kernel's notices or the server's own events), and
// wherever a restore wrote, each file is named by its path within the root that "Traitement de"
// names; a restore to another folder names that folder once. Read back through
// GetOperationReport and the mail, as a client reads them.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksFakeSmtpServer.h"
#include "ksHostMailSite.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace fs = std::filesystem;

namespace {

const char* const kPassPhrase = "the backup's pass phrase";

// Every file list a root of a report may hold.
const char* const kLists[] = {
    "IncomingStreamsError", "IncomingStreamsNotValidated", "StreamsCanceledWithErrors", "StorageFilesUnavailable",
    "StreamReadErrors",     "StreamWriteErrors",           "DamagedStoredFiles",        "UndecodableFiles",
    "LockedFiles",          "ExcludedFromSnapSet",         "ExcludedByFilters",         "ExcludedEmptyFiles",
    "StoredAgainFiles",     "NotKeptAtDateFiles",          "UpdatedFilesContent",       "UpdatedFilesMetadata",
    "LocalDeletedFiles",    "ServerDeletedFiles",          "DownloadedFilesContent",    "DownloadedFilesMetadata",
};

using TLists = std::map<std::string, std::set<std::string>>;

// The texts of the Item elements of the list List in Report (the list, not the counter of the
// same name in Summary).
std::set<std::string> Listed(const std::string& Report, const std::string& List, const std::string& Item = "File")
{
    std::set<std::string> items;
    const size_t start = Report.find("<" + List + ">\r\n");
    if (start == std::string::npos) {
        return items;
    }
    const size_t end = Report.find("</" + List + ">", start);
    const std::string open = "<" + Item + ">";
    for (size_t at = Report.find(open, start); at < end; at = Report.find(open, at + 1)) {
        const size_t text = at + open.size();
        items.insert(Report.substr(text, Report.find("</" + Item + ">", text) - text));
    }
    return items;
}

class HostReportPaths : public HostMailSiteTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FSite != nullptr && FSite->Ready());
        FTree = FFolder.File("tree") + "/";
        fs::create_directories(FTree + "sub");
        WriteTextFile(FTree + "a.txt", "alpha");
        WriteTextFile(FTree + "sub/b.txt", "bravo");
        WriteTextFile(FTree + "empty.txt", "");
        ASSERT_EQ(::mkfifo((FTree + "sub/fifo").c_str(), 0600), 0);
        ASSERT_EQ(::symlink("nowhere", (FTree + "dangling").c_str()), 0);
        WriteTextFile(FTree + "sub/skip.tmp", "excluded by name");
        fs::create_directories(FTree + "cache");
        WriteTextFile(FTree + "cache/c.txt", "in an excluded folder");
        FBackup = FSite->CreateBackup("Report paths");
        FRoot = FSite->AddRoot(FBackup, FTree);
        ASSERT_GE(FRoot, 0);
        // Every file encrypted, so that another pass phrase fails each; one version a file, so
        // that an older one is no longer kept; links followed, so that the link to nothing is a
        // file that cannot be read (as root too); the lists of files in every report.
        FSite->AddValidator(FBackup, FRoot, 1, "blowfish", false, {{2, "NID|*"}});
        ASSERT_TRUE(FSite->EditBackup(FBackup, [](TKsBackupStruct& Record) {
            Record.Multiple = false;
            Record.Options |= 0x2;
            Record.ReportOptions = 2;
        }));
        fs::create_directories(ProfileFile("etc"));
        WriteTextFile(ProfileFile("backup.ini"), "[Backup]\nReportRecipients=ann@example.org\n");
        // The user's exclusions: a file by its name, a folder by its path.
        WriteTextFile(ProfileFile("etc/excludedfiles.ksconf"),
                      "[Files]\n" + FTree + "*.tmp=1\n[Folders]\n" + FTree + "cache=1\n");
    }

    THostRun Host(const std::vector<std::string>& More)
    {
        std::vector<std::string> options = KshostLogin(FSite->Port(), FBackup);
        options.insert(options.end(), More.begin(), More.end());
        return RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    // The report of the newest run of the backup, as the console fetches it.
    std::string NewestReport() const
    {
        int64_t newest = -1;
        for (const TKsActionsHistoryStruct& action : FSite->History()) {
            if (action.BackupID == FBackup && action.ActionID > newest) {
                newest = action.ActionID;
            }
        }
        return FSite->OperationReport(newest, FFolder.File("report-" + std::to_string(newest) + ".xml"));
    }

    // The run's report and its mail hold Lists and no other file list, each file by its path
    // within the root; the root is named once, by the folder it was backed up from; a restore
    // to another folder names that folder (RestoredTo), and no path in either names it.
    void ExpectOneForm(const TLists& Lists, const std::string& RestoredTo, size_t Mailed) const
    {
        const std::string report = NewestReport();
        EXPECT_NE(report.find("Path=\"" + FTree + "\""), std::string::npos) << report;
        for (const char* list : kLists) {
            SCOPED_TRACE(list);
            const auto expected = Lists.find(list);
            EXPECT_EQ(Listed(report, list), expected == Lists.end() ? std::set<std::string>{} : expected->second)
                << report;
        }
        EXPECT_EQ(Listed(report, "RestoredTo", "Folder"),
                  RestoredTo.empty() ? std::set<std::string>{} : std::set<std::string>{RestoredTo})
            << report;

        ASSERT_TRUE(FSmtp->WaitForTransactions(Mailed + 1, std::chrono::seconds(60))) << "no report mailed";
        const std::string mail = KsUnquotedMail(FSmtp->Transactions()[Mailed].Data);
        EXPECT_NE(mail.find("Traitement de \"" + FTree + "\"."), std::string::npos) << mail;
        if (!RestoredTo.empty()) {
            EXPECT_NE(mail.find(Latin1ToUtf8("Fichiers restaur\xe9s dans : ")), std::string::npos) << mail;
        }
        for (const auto& [list, files] : Lists) {
            for (const std::string& file : files) {
                SCOPED_TRACE(list + ": " + file);
                EXPECT_NE(mail.find("  " + file + "\r\n"), std::string::npos) << mail;
                EXPECT_EQ(mail.find(FTree + file), std::string::npos) << mail;
                if (!RestoredTo.empty()) {
                    EXPECT_EQ(mail.find(RestoredTo + file), std::string::npos) << mail;
                }
            }
        }
    }

    std::string FTree;
    int64_t FBackup = -1;
    int64_t FRoot = -1;
};

} // namespace

// A backup (files stored, entries left out, a file that cannot be read), a second one that
// stores a changed file, a restore to another folder with another pass phrase (nothing
// decodes), and one as of a date whose version of a file is no longer kept.
TEST_F(HostReportPaths, EveryListOfEveryKindOfRunNamesFilesWithinTheRoot)
{
    const TLists leftOut = {{"ExcludedByFilters", {"cache", "sub/fifo", "sub/skip.tmp"}},
                            {"ExcludedEmptyFiles", {"empty.txt"}},
                            {"LockedFiles", {"dangling"}}};
    size_t mailed = FSmtp->Transactions().size();
    {
        SCOPED_TRACE("first backup");
        const THostRun run = Host({"--op", "backup", "--passphrase", kPassPhrase});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        TLists lists = leftOut;
        lists["UpdatedFilesContent"] = {"a.txt", "sub/b.txt"};
        ExpectOneForm(lists, "", mailed++);
    }
    // A moment after the first run; the second run and the restores come in later seconds.
    const int64_t asOf = LocalNowSeconds();
    // A second more: a session knows its client's clock to the second.
    ASSERT_TRUE(WaitUntil([&] { return LocalNowSeconds() > asOf + 1; }, std::chrono::minutes(1)));
    WriteTextFile(FTree + "a.txt", "alpha, changed");
    {
        SCOPED_TRACE("second backup");
        const THostRun run = Host({"--op", "backup", "--passphrase", kPassPhrase});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        TLists lists = leftOut;
        lists["UpdatedFilesContent"] = {"a.txt"};
        ExpectOneForm(lists, "", mailed++);
    }

    const struct {
        const char* What;
        std::vector<std::string> Options;
        int ExitCode;
        TLists Lists;
    } restores[] = {
        {"another pass phrase",
         {"--passphrase", "not the backup's phrase"},
         2,
         {{"UndecodableFiles", {"a.txt", "sub/b.txt"}}}},
        {"as of the first backup, the older a.txt no longer kept",
         {"--passphrase", kPassPhrase, "--as-of", std::to_string(asOf)},
         0,
         {{"NotKeptAtDateFiles", {"a.txt"}}, {"DownloadedFilesContent", {"sub/b.txt"}}}},
    };
    int index = 0;
    for (const auto& test : restores) {
        SCOPED_TRACE(test.What);
        const std::string target = FFolder.File("restored" + std::to_string(++index));
        std::vector<std::string> options = {"--op", "restore", "--target", std::to_string(FRoot) + ":" + target};
        options.insert(options.end(), test.Options.begin(), test.Options.end());
        const THostRun run = Host(options);
        ASSERT_EQ(run.ExitCode, test.ExitCode) << run.Output;
        ExpectOneForm(test.Lists, target + "/", mailed++);
    }
}
