// What the server records of the kernel's runs, as a client program (kshost) runs them against
// vaultrun and the console reads them back: the end and the error count of each operation in
// the user's history and the GlobalSuccess of its stored report, for a good and a failed
// restore; the file errors the kernel tells the server whatever the backup's event option;
// a root's duration as the host hears it; and a backup whose root is missing counted with its
// errors.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksClientEvents.h"
#include "ksFakeSmtpServer.h"
#include "ksHostRun.h"
#include "ksHostMailSite.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kBackupClass = 0;        // the operation's transaction kind
constexpr uint8_t kRestoreClass = 1;
constexpr int32_t kEndCompleted = 0;       // TransactionEnd of the history
constexpr int32_t kEndFailed = 1;
const char* const kPassPhrase = "the backup's pass phrase";

class HostRunRecord : public HostMailSiteTest {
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
        // Every file encrypted: a wrong pass phrase fails each of them.
        FSite->AddValidator(FBackup, FRoot, 1, "blowfish", false, {{2, "NID|*"}});
    }

    // kshost's run of Operation on the backup through Port, with More options; Seconds is
    // the whole run's wall-clock time, rounded up.
    THostRun Host(const std::string& Operation, uint16_t Port, const std::vector<std::string>& More,
                  int64_t* Seconds = nullptr)
    {
        std::vector<std::string> options = KshostLogin(Port, FBackup);
        options.insert(options.end(), {"--op", Operation});
        options.insert(options.end(), More.begin(), More.end());
        const auto start = std::chrono::steady_clock::now();
        THostRun run = RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
        if (Seconds != nullptr) {
            *Seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start +
                                                                        std::chrono::milliseconds(999))
                           .count();
        }
        return run;
    }

    THostRun Restore(const std::string& Folder, uint16_t Port, std::vector<std::string> More,
                     int64_t* Seconds = nullptr)
    {
        More.insert(More.end(), {"--target", std::to_string(FRoot) + ":" + Folder});
        return Host("restore", Port, More, Seconds);
    }

    // The newest operation of Class on the backup in the user's history; ActionID -1 when none.
    TKsActionsHistoryStruct Newest(uint8_t Class) const
    {
        TKsActionsHistoryStruct newest{};
        newest.ActionID = -1;
        for (const TKsActionsHistoryStruct& action : FSite->History()) {
            if (action.BackupID == FBackup && action.ActionClass == Class && action.ActionID > newest.ActionID) {
                newest = action;
            }
        }
        return newest;
    }

    // The stored report of ActionID as the console fetches it (an administrator's session);
    // "" when it cannot be read.
    std::string Report(int64_t ActionID) const
    {
        return FSite->OperationReport(ActionID, FFolder.File("report-" + std::to_string(ActionID) + ".xml"));
    }

    // The paths of the files within the root, sorted: how the kernel names them to the server
    // wherever a restore writes them.
    std::vector<std::string> RelativePaths() const
    {
        std::vector<std::string> paths;
        for (const auto& file : FFiles) {
            paths.push_back(file.first);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    static std::vector<std::string> Sorted(std::vector<std::string> Texts)
    {
        std::sort(Texts.begin(), Texts.end());
        return Texts;
    }

    // The client's settings name Recipients for the reports of its runs.
    void MailReportsTo(const std::string& Recipients) const
    {
        fs::create_directories(ProfileFile(""));
        WriteTextFile(ProfileFile("backup.ini"), "[Backup]\nReportRecipients=" + Recipients + "\n");
    }

    // The text of the mail the server sends after Mailed others, as its writer made it (UTF-8);
    // "" (and a test failure) when none comes.
    static std::string NextMail(size_t Mailed)
    {
        if (!FSmtp->WaitForTransactions(Mailed + 1, std::chrono::seconds(60))) {
            ADD_FAILURE() << "no report mailed";
            return "";
        }
        return KsUnquotedMail(FSmtp->Transactions()[Mailed].Data);
    }

    const std::vector<std::pair<std::string, std::string>> FFiles = {
        {"a.txt", "first file of the tree"},
        {"sub/b.txt", "second file, in a folder"},
        {"sub/deeper/c.bin", std::string(70000, 'c')},
    };
    std::string FTree;
    int64_t FBackup = -1;
    int64_t FRoot = -1;
};

} // namespace

// A restore that fails (here: not one file decodes with another pass phrase) ends as failed in
// the history, with one error for each file, and its report does not say it succeeded; a good
// restore still ends completed, without error, and its report says it succeeded. The host's
// OnRootDone gives the root's duration in seconds.
TEST_F(HostRunRecord, AFailedRestoreIsRecordedAsFailedAndAGoodOneAsCompleted)
{
    const THostRun backup = Host("backup", FSite->Port(), {"--passphrase", kPassPhrase});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Output;

    struct TCase {
        const char* Name;
        std::vector<std::string> Options;
        int ExitCode;
        int32_t TransactionEnd;
        int64_t Erroneous;
        const char* GlobalSuccess;
    };
    const TCase cases[] = {
        {"the backup's pass phrase", {"--passphrase", kPassPhrase}, 0, kEndCompleted, 0, "GlobalSuccess=\"1\""},
        {"another pass phrase", {"--passphrase", "not the backup's phrase"}, 2, kEndFailed,
         static_cast<int64_t>(FFiles.size()), "GlobalSuccess=\"0\""},
        {"the backup's pass phrase again", {"--passphrase", kPassPhrase}, 0, kEndCompleted, 0,
         "GlobalSuccess=\"1\""},
    };
    int64_t previous = Newest(kRestoreClass).ActionID;
    int index = 0;
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const std::string target = FFolder.File("restored" + std::to_string(++index));
        TKsRecordingRelay relay(FSite->Port());
        int64_t seconds = 0;
        const THostRun run = Restore(target, relay.Port(), test.Options, &seconds);
        ASSERT_EQ(run.ExitCode, test.ExitCode) << run.Output;

        // The kernel told the server of each file it could not restore, by its path within the root.
        const std::vector<std::string> fileErrors = RelayClientEvents(relay, ceFileError);
        if (test.Erroneous == 0) {
            EXPECT_TRUE(fileErrors.empty()) << fileErrors.front();
            EXPECT_TRUE(relay.QueriesOf("RollbackTransaction").empty());
            EXPECT_EQ(relay.QueriesOf("TerminateTransaction").size(), 1u);
        } else {
            EXPECT_EQ(Sorted(fileErrors), RelativePaths());
            const auto rollbacks = relay.QueriesOf("RollbackTransaction");
            ASSERT_EQ(rollbacks.size(), 1u);
            EXPECT_EQ(rollbacks[0].Properties.at("TryCommitPartial"), "0") << "nothing kept as partial";
            EXPECT_TRUE(relay.QueriesOf("TerminateTransaction").empty());
        }

        const TKsActionsHistoryStruct action = Newest(kRestoreClass);
        ASSERT_GT(+action.ActionID, previous) << "the restore is in the history";
        previous = action.ActionID;
        EXPECT_EQ(+action.TransactionEnd, test.TransactionEnd);
        EXPECT_EQ(+action.Erroneous, test.Erroneous);
        const std::string report = Report(action.ActionID);
        EXPECT_NE(report.find(test.GlobalSuccess), std::string::npos) << report;
        if (test.Erroneous != 0) {
            EXPECT_NE(report.find("<UndecodableFiles"), std::string::npos) << "the files that failed are listed";
        }

        // A duration of this run, not a date: between 0 and the run's own time.
        const std::string rootDone = run.LineOf("OnRootDone");
        int64_t elapsed = -1;
        ASSERT_TRUE(TryStrToInt64(HostEventField(rootDone, "Elapsed"), elapsed)) << rootDone;
        EXPECT_GE(elapsed, 0) << rootDone;
        EXPECT_LE(elapsed, seconds) << rootDone;
    }
}

// A restore counts a file restored when the kernel says it wrote it, not when the server sent
// it: with another pass phrase an encrypted version (not compressed) arrives whole and fails
// only its file's hash once decrypted, so nothing is written and nothing counts as restored, in
// the history, the report and its mail alike. Such a file is fetched once, the host hears that
// the pass phrase may be wrong, and the report lists it as a copy that could not be decoded, not
// as a locked file.
TEST_F(HostRunRecord, ARestoreCountsOnlyTheFilesItWrote)
{
    ASSERT_TRUE(FSite->EditBackup(FBackup, [](TKsBackupStruct& Record) { Record.CompareCriteria = 0x5; }));
    const THostRun backup = Host("backup", FSite->Port(), {"--passphrase", kPassPhrase});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Output;
    MailReportsTo("ann@example.org");

    struct TCase {
        const char* Name;
        const char* PassPhrase;
        int ExitCode;
        const char* Restored;
    };
    const TCase cases[] = {
        {"another pass phrase", "not the backup's phrase", 2, "0"},
        {"the backup's pass phrase", kPassPhrase, 0, "3"},
    };
    int index = 0;
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const std::string target = FFolder.File("restored" + std::to_string(++index));
        const size_t mailed = FSmtp->Transactions().size();
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Restore(target, relay.Port(), {"--passphrase", test.PassPhrase});
        ASSERT_EQ(run.ExitCode, test.ExitCode) << run.Output;
        EXPECT_EQ(relay.QueriesOf("GetFile").size(), FFiles.size()) << "each version fetched once";

        const TKsActionsHistoryStruct action = Newest(kRestoreClass);
        ASSERT_GE(+action.ActionID, 0);
        EXPECT_EQ(std::to_string(+action.Updated), test.Restored) << "the history's files restored";
        const std::string report = Report(action.ActionID);
        EXPECT_NE(report.find(std::string("<DownloadedContent>") + test.Restored + "</DownloadedContent>"),
                  std::string::npos)
            << report;
        const std::string mail = NextMail(mailed);
        EXPECT_NE(mail.find(Latin1ToUtf8("El\xe9ments restaur\xe9s: ") + test.Restored), std::string::npos) << mail;

        if (test.ExitCode == 0) {
            EXPECT_EQ(Sorted(RelayClientEvents(relay, ceRestored)), RelativePaths());
            EXPECT_EQ(report.find("<UndecodableFiles"), std::string::npos) << report;
            continue;
        }
        EXPECT_TRUE(RelayClientEvents(relay, ceRestored).empty());
        EXPECT_EQ(Sorted(RelayClientEvents(relay, ceUndecodable)), RelativePaths());
        EXPECT_EQ(+action.Erroneous, static_cast<int64_t>(FFiles.size()));
        EXPECT_EQ(report.find("<LockedFiles"), std::string::npos) << report;
        for (const std::string& path : RelativePaths()) {
            EXPECT_NE(report.find("<File>" + path + "</File>"), std::string::npos) << path;
        }
        EXPECT_NE(mail.find(Latin1ToUtf8("n'a pu \xeatre d\xe9"
                                         "cod\xe9"
                                         "e (la phrase de passe est peut-\xeatre erron\xe9"
                                         "e)")),
                  std::string::npos)
            << mail;
        size_t doubts = 0;
        for (const std::string& line : run.LinesOf("OnFileError")) {
            if (line.find("the file does not match its hash once decrypted: the pass phrase may be wrong") !=
                std::string::npos) {
                ++doubts;
            }
        }
        EXPECT_EQ(doubts, FFiles.size()) << run.Output;
        EXPECT_FALSE(fs::exists(target)) << "nothing written";
    }
}

// A file error, and a file restored, are told to the server and counted with the operation's
// errors and files also when the backup's client events are off (its report options 0).
TEST_F(HostRunRecord, FileErrorsAreToldAndCountedWithClientEventsOff)
{
    ASSERT_TRUE(FSite->EditBackup(FBackup, [](TKsBackupStruct& Record) { Record.ReportOptions = 0; }));
    const THostRun backup = Host("backup", FSite->Port(), {"--passphrase", kPassPhrase});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Output;

    const std::string good = FFolder.File("good");
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Restore(good, relay.Port(), {"--passphrase", kPassPhrase});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(Sorted(RelayClientEvents(relay, ceRestored)), RelativePaths()) << "counted on the kernel's word";
        EXPECT_TRUE(RelayClientEvents(relay, ceFileError).empty());
        const TKsActionsHistoryStruct action = Newest(kRestoreClass);
        EXPECT_EQ(+action.TransactionEnd, kEndCompleted);
        EXPECT_EQ(+action.Erroneous, 0);
        EXPECT_EQ(+action.Updated, static_cast<int64_t>(FFiles.size()));
    }
    const std::string failed = FFolder.File("failed");
    TKsRecordingRelay relay(FSite->Port());
    const THostRun run = Restore(failed, relay.Port(), {"--passphrase", "not the backup's phrase"});
    ASSERT_EQ(run.ExitCode, 2) << run.Output;
    EXPECT_EQ(Sorted(RelayClientEvents(relay, ceFileError)), RelativePaths());
    const TKsActionsHistoryStruct action = Newest(kRestoreClass);
    EXPECT_EQ(+action.TransactionEnd, kEndFailed);
    EXPECT_EQ(+action.Erroneous, static_cast<int64_t>(FFiles.size()));

    // A file the sender cannot open: only a user other than root can be refused.
    if (::geteuid() == 0) {
        std::cout << "[ INFO     ] running as root: the unreadable file of a backup is not tried\n";
        return;
    }
    const std::string locked = FTree + "sub/b.txt";
    WriteTextFile(locked, "changed, then locked");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    TKsRecordingRelay backupRelay(FSite->Port());
    const THostRun again = Host("backup", backupRelay.Port(), {"--passphrase", kPassPhrase});
    ::chmod(locked.c_str(), 0644);
    EXPECT_EQ(RelayClientEvents(backupRelay, ceFileError), std::vector<std::string>{"sub/b.txt"});
}

// A backup whose only root folder is missing stored nothing: the kernel tells the host and the
// server, the run fails (exit 2), and the run's record counts the root among its errors (the
// console shows the run as failed) whatever the backup's event option; its stored report names
// the root.
TEST_F(HostRunRecord, AMissingRootIsCountedAmongTheRunsErrors)
{
    const std::string missing = FFolder.File("gone") + "/";
    int index = 0;
    for (const uint8_t reportOptions : {0, 1}) {
        SCOPED_TRACE("report options " + std::to_string(reportOptions));
        FBackup = FSite->CreateBackup("missing root " + std::to_string(++index));
        ASSERT_GE(FSite->AddRoot(FBackup, missing), 0);
        ASSERT_TRUE(FSite->EditBackup(FBackup, [&](TKsBackupStruct& Record) { Record.ReportOptions = reportOptions; }));
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Host("backup", relay.Port(), {"--passphrase", kPassPhrase});
        ASSERT_EQ(run.ExitCode, 2) << run.Output; // nothing was there to back up
        EXPECT_EQ(run.LinesOf("OnBackupFailed").size(), 1u);
        EXPECT_EQ(EventPath(run.LineOf("OnRootUnavailable")), missing);
        EXPECT_EQ(RelayClientEvents(relay, ceRootMissing), std::vector<std::string>{missing});

        const TKsActionsHistoryStruct action = Newest(kBackupClass);
        ASSERT_GE(+action.ActionID, 0) << "the run is in the history";
        EXPECT_EQ(+action.Erroneous, 1);
        EXPECT_EQ(+action.TransactionEnd, kEndFailed);
        if (reportOptions != 0) {
            const std::string report = Report(action.ActionID);
            EXPECT_NE(report.find("GlobalSuccess=\"0\""), std::string::npos) << report;
            EXPECT_NE(report.find(missing), std::string::npos) << report;
        }
    }
}

// A file of two stored blocks (compressed, then encrypted) restored with another pass phrase:
// its first block arrives whole and does not decode, so the kernel ends the transfer before the
// server sent the second one. The server's notice (a send it could not finish) and the client's
// (a copy it could not decode) may come in either order; the file is one undecodable file, never
// a transfer error, in the history, the stored report and its mail, whichever came first. Each
// order is held by two relays in a row: the nearer one holds the client's notice, the farther
// one the end of the transfer at the second block (the server's bytes and either side's close).
TEST_F(HostRunRecord, AWrongPassPhraseIsNeverAStreamErrorWhicheverNoticeComesFirst)
{
    const std::string big = "big.txt";
    {
        std::string text;
        for (int line = 0; text.size() < (12u << 20); ++line) {
            text += "line " + std::to_string(line) + " of a large file that compresses well\n";
        }
        WriteTextFile(FTree + big, text);
    }
    FSite->AddValidator(FBackup, FRoot, 2, "deflate", false, {{2, "NID|*"}});
    const THostRun backup = Host("backup", FSite->Port(), {"--passphrase", kPassPhrase});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Output;
    MailReportsTo("ann@example.org");

    enum class TOrder { ServerFirst, ClientFirst, AsItComes };
    struct TRestore {
        std::unique_ptr<TKsRecordingRelay> Far;  // next to the server
        std::unique_ptr<TKsRecordingRelay> Near; // next to the kernel
        THostRun Run;
    };
    size_t heldAt = 0; // the GetFile answer's bytes up to the second block's header
    const auto restore = [&](TOrder Order, const std::string& Target) {
        TRestore done;
        done.Far = std::make_unique<TKsRecordingRelay>(FSite->Port());
        done.Near = std::make_unique<TKsRecordingRelay>(done.Far->Port());
        std::vector<std::string> options = KshostLogin(done.Near->Port(), FBackup);
        options.insert(options.end(), {"--op", "restore", "--passphrase", "not the backup's phrase", "--match", big,
                                       "--target", std::to_string(FRoot) + ":" + Target});
        if (Order != TOrder::AsItComes) {
            done.Far->ArmFault(TKsRelayFault::Hold, "<Query GetFile", TKsRelaySide::FromServer, heldAt);
        }
        if (Order == TOrder::ServerFirst) {
            done.Near->ArmFault(TKsRelayFault::Hold, "Class:25", TKsRelaySide::FromClient, 0);
        }
        TKsHostProcess host(options, FFolder.Path(), ConfigHome(), RuntimeDir());
        if (Order == TOrder::ServerFirst) {
            EXPECT_TRUE(WaitUntil([&] { return done.Near->FaultHit(); }, std::chrono::minutes(5)))
                << "the client's notice never came";
            EXPECT_TRUE(done.Far->FaultHit());
            done.Far->Resume();
            const auto gets = done.Far->QueriesOf("GetFile");
            EXPECT_EQ(gets.size(), 1u);
            EXPECT_TRUE(!gets.empty() && WaitUntil([&] { return done.Far->ServerClosed(gets[0].Connection); },
                                                   std::chrono::minutes(5)))
                << "the server never gave the transfer up";
            done.Near->Resume();
        } else if (Order == TOrder::ClientFirst) {
            // The kernel reports the file failed once the server took both of its notices.
            EXPECT_TRUE(WaitUntil([&] { return host.Count("OnRestoreFileFailed") >= 1; }, std::chrono::minutes(5)))
                << "the file never failed";
            EXPECT_TRUE(done.Far->FaultHit());
            done.Far->Resume();
        }
        done.Run = host.Finish();
        return done;
    };

    // Where the second block's header starts in the GetFile answer, from a restore left alone.
    {
        const TRestore first = restore(TOrder::AsItComes, FFolder.File("measured"));
        ASSERT_EQ(first.Run.ExitCode, 2) << first.Run.Output;
        const auto gets = first.Far->QueriesOf("GetFile");
        ASSERT_EQ(gets.size(), 1u);
        const std::string answer = first.Far->ServerBytes().at(gets[0].Connection);
        ASSERT_NE(answer.find("BlocksCount:2"), std::string::npos) << "two stored blocks";
        const size_t header = answer.find("BlockSize:");
        ASSERT_NE(header, std::string::npos);
        const size_t headerLine = answer.rfind("<Response", header);
        const size_t start = headerLine == std::string::npos ? headerLine : answer.rfind("<Response", headerLine - 1);
        ASSERT_NE(start, std::string::npos);
        const size_t headerEnd = answer.find("\r\n\r\n", header);
        ASSERT_NE(headerEnd, std::string::npos);
        const size_t stored = std::stoul(answer.substr(header + std::strlen("BlockSize:")));
        heldAt = headerEnd + 4 + stored - start;
        ASSERT_LT(heldAt, answer.size() - start) << "the second block follows";
        bool named = false;
        for (const std::string& bytes : first.Near->ClientBytes()) {
            named = named || bytes.find("Class:25") != std::string::npos;
        }
        ASSERT_TRUE(named) << "the client's notice is found by its class";
    }

    const TOrder orders[] = {TOrder::ServerFirst, TOrder::ClientFirst, TOrder::AsItComes, TOrder::ServerFirst,
                             TOrder::ClientFirst, TOrder::AsItComes,  TOrder::ServerFirst, TOrder::ClientFirst,
                             TOrder::AsItComes,  TOrder::ServerFirst};
    int64_t previous = Newest(kRestoreClass).ActionID;
    int index = 0;
    for (const TOrder order : orders) {
        SCOPED_TRACE("restore " + std::to_string(++index) + ", order " + std::to_string(static_cast<int>(order)));
        const std::string target = FFolder.File("restored" + std::to_string(index));
        const size_t mailed = FSmtp->Transactions().size();
        const TRestore done = restore(order, target);
        ASSERT_EQ(done.Run.ExitCode, 2) << done.Run.Output;
        EXPECT_EQ(RelayClientEvents(*done.Near, ceUndecodable), std::vector<std::string>{big});

        const TKsActionsHistoryStruct action = Newest(kRestoreClass);
        ASSERT_GT(+action.ActionID, previous);
        previous = action.ActionID;
        EXPECT_EQ(+action.TransactionEnd, kEndFailed);
        EXPECT_EQ(+action.Erroneous, 1);
        const std::string report = Report(action.ActionID);
        const size_t list = report.find("<UndecodableFiles>");
        EXPECT_NE(list, std::string::npos) << report;
        EXPECT_NE(report.find("<File>" + big + "</File>", list), std::string::npos) << report;
        EXPECT_EQ(report.find("<StreamWriteErrors"), std::string::npos) << report;
        EXPECT_NE(report.find("<ErrorsFile>1</ErrorsFile>"), std::string::npos) << report;
        const std::string mail = NextMail(mailed);
        EXPECT_NE(mail.find(Latin1ToUtf8("n'a pu \xeatre d\xe9"
                                         "cod\xe9"
                                         "e")),
                  std::string::npos)
            << mail;
        EXPECT_EQ(mail.find("l'envoi des flux de sauvegarde"), std::string::npos) << mail;
        EXPECT_EQ(mail.find(Latin1ToUtf8("erreurs d'envoi ou de r\xe9"
                                         "ception")),
                  std::string::npos)
            << mail;
    }
    // Each failed restore is one warning line of the server's log, with its user, backup and
    // reason (the measuring restore's too), which says the pass phrase may be wrong.
    const std::string line = "The restore of backup #" + std::to_string(FBackup) + " \"" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\" by user \"" +
                             TKsVaultrunSite::kUserLogin +
                             "\" failed: files failed: 1, of which 1 could not be decoded from their stored copies "
                             "(the pass phrase may be wrong).";
    const auto logged = [&] {
        const std::string output = FSite->Server().Output();
        size_t count = 0;
        for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(WaitUntil([&] { return logged() == std::size(orders) + 1; }, std::chrono::seconds(30)))
        << logged() << "\n"
        << FSite->Server().Output();
}
