// One verdict per backup run, the same in every place that tells it: kshost runs the kernel
// against vaultrun (through a recording relay), and the host's final callback and exit code, the
// saved alert, the user's history, the stored report's GlobalSuccess and the mailed report (a
// real SMTP listener on loopback) are read back as a client reads them. Links, FIFOs and empty
// files left out are no failure; a failed file makes a run that succeeded with failures; every
// root missing, or the server's list of a root lost, makes a failed run that keeps nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alertsink.h"
#include "ksClientEvents.h"
#include "ksConnectionLimit.h"
#include "ksFakeSmtpServer.h"
#include "ksHostRun.h"
#include "ksHostMailSite.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksRootWorkersRun.h"
#include "ksPolling.h"
#include "ksStackBase.h"
#include "ksTempCatalog.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kBackupClass = 0;
constexpr uint8_t kRestoreClass = 1;
constexpr int32_t kEndCompleted = 0; // TransactionEnd of the history
constexpr int32_t kEndFailed = 1;
constexpr char kRecipient[] = "admin@example.org";
// The mailed report's last words, as the report renders them (UTF-8 in the mail).
const std::string kWholeText = "L'op\xe9ration a pu se d\xe9rouler jusqu'\xe0 son terme.";
const std::string kErrorsText = "Il y a eu des erreurs durant l'ex\xe9"
                                "cution de l'op\xe9ration.";
// The mailed report's first line, one for each verdict.
const std::string kWholeFirst = "Bilan : l'op\xe9ration a r\xe9ussi.";
const std::string kWithFailuresFirst =
    "Bilan : l'op\xe9ration a r\xe9ussi, mais des \xe9l\xe9ments n'ont pu \xeatre trait\xe9s.";
const std::string kFailedFirst = "Bilan : l'op\xe9ration a \xe9" "chou\xe9.";

// The first line of a mail's text, after its headers, without its indentation.
std::string MailFirstLine(const std::string& Mail)
{
    const size_t body = Mail.find("\r\n\r\n");
    if (body == std::string::npos) {
        return "";
    }
    const size_t start = Mail.find_first_not_of(' ', body + 4);
    const size_t end = Mail.find("\r\n", body + 4);
    return start == std::string::npos || start > end ? "" : Mail.substr(start, end - start);
}

// How every place told one run.
struct TToldRun {
    int ExitCode = -1;
    bool HostSucceeded = false; // OnBackupSucceeded, not OnBackupFailed
    int32_t AlertLevel = -1;
    std::string AlertText;
    int32_t TransactionEnd = -1; // the history's
    int64_t Erroneous = -1;      // the history's error count
    std::string GlobalSuccess;   // the stored report's
    std::string Mail;            // the mailed report's text (UTF-8), "" when none came
};

class HostRunVerdict : public HostMailSiteTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FSite != nullptr && FSite->Ready());
        // The kernel's session names the report's recipients, from the profile's settings.
        fs::create_directories(ProfileFile(""));
        WriteTextFile(ProfileFile("backup.ini"), std::string("[Backup]\nReportRecipients = ") + kRecipient + "\n");
    }

    std::string Tree(const std::string& Name = "") const { return FFolder.File("tree/") + Name; }

    static void MakeFile(const std::string& Path, const std::string& Bytes)
    {
        fs::create_directories(fs::path(Path).parent_path());
        WriteTextFile(Path, Bytes);
    }

    // A backup run of BackupID by kshost through Relay, and how each place told it. During,
    // when given, acts while kshost runs.
    TToldRun Backup(int64_t BackupID, TKsRecordingRelay& Relay, THostRun* Run = nullptr,
                    const std::function<void(TKsHostProcess&)>& During = {})
    {
        return Operation(BackupID, Relay, {"--op", "backup"}, kBackupClass, Run, During);
    }
    // The same for the run that Options (after the login) ask for, whose history rows are of
    // ActionClass.
    TToldRun Operation(int64_t BackupID, TKsRecordingRelay& Relay, const std::vector<std::string>& Options,
                       uint8_t ActionClass, THostRun* Run = nullptr,
                       const std::function<void(TKsHostProcess&)>& During = {})
    {
        const std::string slot = ActionClass == kBackupClass ? "OnBackup" : "OnRestore";
        fs::remove(ProfileFile("alerts/kshost.ksa"));
        const size_t mailed = FSmtp->Transactions().size();
        int64_t previous = -1;
        for (const TKsActionsHistoryStruct& action : FSite->History()) {
            const int64_t id = action.ActionID;
            previous = std::max(previous, id);
        }
        std::vector<std::string> options = KshostLogin(Relay.Port(), BackupID);
        options.insert(options.end(), Options.begin(), Options.end());
        TKsHostProcess process(options, FFolder.Path(), ConfigHome(), RuntimeDir());
        if (During) {
            During(process);
        }
        const THostRun run = process.Finish();
        if (Run != nullptr) {
            *Run = run;
        }
        TToldRun told;
        told.ExitCode = run.ExitCode;
        told.HostSucceeded = run.LinesOf(slot + "Succeeded").size() == 1 && run.LinesOf(slot + "Failed").empty();
        EXPECT_EQ(run.LinesOf(slot + "Succeeded").size() + run.LinesOf(slot + "Failed").size(), 1u) << run.Output;
        ReadAlert(told);
        TKsActionsHistoryStruct newest{};
        newest.ActionID = -1;
        for (const TKsActionsHistoryStruct& action : FSite->History()) {
            if (action.BackupID == BackupID && action.ActionClass == ActionClass && action.ActionID > previous &&
                action.ActionID > newest.ActionID) {
                newest = action;
            }
        }
        EXPECT_GE(+newest.ActionID, 0) << "the run is in the history";
        if (newest.ActionID < 0) {
            return told;
        }
        told.TransactionEnd = newest.TransactionEnd;
        told.Erroneous = newest.Erroneous;
        const std::string report =
            FSite->OperationReport(newest.ActionID, FFolder.File("report-" + std::to_string(newest.ActionID) + ".xml"));
        const std::string key = "GlobalSuccess=\"";
        const size_t at = report.find(key);
        EXPECT_NE(at, std::string::npos) << report;
        if (at != std::string::npos) {
            told.GlobalSuccess = report.substr(at + key.size(), 1);
        }
        FReport = report;
        // The report is mailed once stored, from the server's mail queue.
        if (FSmtp->WaitForTransactions(mailed + 1, std::chrono::seconds(60))) {
            const TKsSmtpTransaction mail = FSmtp->Transactions()[mailed];
            EXPECT_EQ(mail.RcptTo, std::vector<std::string>{kRecipient});
            told.Mail = KsUnquotedMail(mail.Data);
        }
        return told;
    }

    void ReadAlert(TToldRun& Told) const
    {
        std::ifstream in(ProfileFile("alerts/kshost.ksa"), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string record = bytes.str();
        if (record.size() != sizeof(TKsAlertRecord)) {
            return;
        }
        TKsAlertRecord alert{};
        std::memcpy(&alert, record.data(), sizeof alert);
        Told.AlertLevel = alert.Kind;
        Told.AlertText = std::string(alert.Text, strnlen(alert.Text, sizeof alert.Text));
    }

    static void ExpectWhole(const TToldRun& Told, const std::string& Report)
    {
        EXPECT_EQ(Told.ExitCode, 0);
        EXPECT_TRUE(Told.HostSucceeded);
        EXPECT_EQ(Told.AlertLevel, 2) << Told.AlertText;
        EXPECT_EQ(Told.TransactionEnd, kEndCompleted);
        EXPECT_EQ(Told.Erroneous, 0);
        EXPECT_EQ(Told.GlobalSuccess, "1") << Report;
        EXPECT_NE(Told.Mail.find(Latin1ToUtf8(kWholeText)), std::string::npos) << Told.Mail;
        EXPECT_EQ(MailFirstLine(Told.Mail), Latin1ToUtf8(kWholeFirst)) << Told.Mail;
    }
    static void ExpectWithFailures(const TToldRun& Told, int64_t Errors, const std::string& Report)
    {
        EXPECT_EQ(Told.ExitCode, 0);
        EXPECT_TRUE(Told.HostSucceeded);
        EXPECT_EQ(Told.AlertLevel, 1) << Told.AlertText;
        EXPECT_EQ(Told.TransactionEnd, kEndCompleted);
        EXPECT_EQ(Told.Erroneous, Errors);
        EXPECT_EQ(Told.GlobalSuccess, "0") << Report;
        EXPECT_NE(Told.Mail.find(Latin1ToUtf8(kErrorsText)), std::string::npos) << Told.Mail;
        EXPECT_EQ(MailFirstLine(Told.Mail), Latin1ToUtf8(kWithFailuresFirst)) << Told.Mail;
    }
    static void ExpectFailed(const TToldRun& Told, const std::string& Report)
    {
        EXPECT_EQ(Told.ExitCode, 2);
        EXPECT_FALSE(Told.HostSucceeded);
        EXPECT_EQ(Told.AlertLevel, 0) << Told.AlertText; // an error
        EXPECT_EQ(Told.TransactionEnd, kEndFailed);
        EXPECT_GE(Told.Erroneous, 1) << "a failed run counts its error";
        EXPECT_EQ(Told.GlobalSuccess, "0") << Report;
        EXPECT_NE(Told.Mail.find(Latin1ToUtf8(kErrorsText)), std::string::npos) << Told.Mail;
        EXPECT_EQ(MailFirstLine(Told.Mail), Latin1ToUtf8(kFailedFirst)) << Told.Mail;
    }

    // A run the kernel gave up when the connection of Relay's fault was cut: failed with one
    // error, its reason (the answer that never came) in the alert, the report and the mail, and
    // nothing sent after the start.
    static void ExpectGivenUpForTheCut(const TToldRun& Told, const std::string& Report, TKsRecordingRelay& Relay)
    {
        EXPECT_TRUE(Relay.FaultHit());
        ExpectFailed(Told, Report);
        EXPECT_EQ(Told.Erroneous, 1);
        const size_t reasonAt = Told.AlertText.find("Raison: ");
        ASSERT_NE(reasonAt, std::string::npos) << Told.AlertText;
        const std::string lost = "The connection to the server was closed before its answer: ";
        // The alert says it in French, the connection's own words in brackets.
        const std::string lostShown = "Raison: la connexion au serveur a \xE9t\xE9 ferm\xE9"
                                      "e avant sa r\xE9ponse [";
        EXPECT_EQ(Told.AlertText.find(lostShown), reasonAt) << Told.AlertText;
        // The report and its mail give the kernel's reason, as the host's alert does.
        EXPECT_NE(Report.find("<OperationGivenUp>"), std::string::npos) << Report;
        EXPECT_EQ(Report.find("<OperationGivenUp></OperationGivenUp>"), std::string::npos) << Report;
        EXPECT_EQ(Report.find("<OperationInterrupted>"), std::string::npos) << Report;
        EXPECT_NE(Told.Mail.find(Latin1ToUtf8("Le programme de sauvegarde a abandonn\xe9 l'op\xe9ration: ") + lost),
                  std::string::npos)
            << Told.Mail;
        EXPECT_TRUE(Relay.QueriesOf("PutFile").empty());
        EXPECT_TRUE(Relay.QueriesOf("GetFile").empty());
        EXPECT_TRUE(Relay.QueriesOf("CommitTransaction").empty());
        // The server's failed-run line ends the reason's own sentence once, not with "..".
        const std::string logged = "failed: given up by the client: " + lost;
        EXPECT_TRUE(WaitUntil([&] { return FSite->Server().Output().find(logged) != std::string::npos; },
                              std::chrono::seconds(30)))
            << FSite->Server().Output();
        const std::string output = FSite->Server().Output();
        const size_t at = output.rfind(logged);
        if (at != std::string::npos) {
            std::string line = output.substr(at, output.find('\n', at) - at);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            EXPECT_EQ(line.back(), '.') << line;
            EXPECT_FALSE(line.ends_with("..")) << line;
        }
    }

    static std::set<std::string> StoredPaths(int64_t BackupID, int64_t RootID)
    {
        std::set<std::string> paths;
        for (const auto& [path, item] : KsStoredVersions(FSite->Port(), FSite->Session(), BackupID, RootID)) {
            paths.insert(path);
        }
        return paths;
    }

    std::string FReport; // the last run's stored report
};

// The same, against a server whose connections without a session wait long enough for a
// test that holds them while a run goes on.
class HostRunVerdictHeldLimit : public HostRunVerdict {
protected:
    static void SetUpTestSuite()
    {
        FSmtp = std::make_unique<TKsFakeSmtpServer>();
        TKsVaultrunConfig config;
        config.ExtraSystemSettings = "PreLoginTimeout=600\n";
        config.ExtraSections = KsReportMailSections(FSmtp->Port());
        FSite = std::make_unique<TKsVaultrunSite>(config);
    }

    // Idle connections of the site's session (connections without one hold no more than their
    // own limit of the address's places), each checked served, added to Idle until the server
    // refuses one (its text in Refusal): every place the address has is taken.
    static void TakeEveryPlace(std::vector<std::unique_ptr<TKsClientConnection>>& Idle, std::string& Refusal)
    {
        for (int count = 0; count < 4000; ++count) {
            auto connection = std::make_unique<TKsClientConnection>();
            connection->Connect("127.0.0.1", FSite->Port());
            connection->SetReadTimeout(60000);
            TKsMessage echo;
            echo.Status.Kind = stQuery;
            echo.Status.Text = "WatchDogSeq";
            echo.Status.SessionID = FSite->Session();
            try {
                TKsStackBase::WriteMessage(*connection, echo);
                TKsStackBase::ExpectOk(*connection);
                Idle.push_back(std::move(connection));
            } catch (const EKsProtocolError& E) {
                EXPECT_EQ(E.Code(), kKsConnectionLimitCode);
                Refusal = E.what();
                return;
            } catch (const EKsNetworkError&) {
                // At the address's limit, a connection of the run that came before this one
                // had sent its request made room by closing it, as the server closes the
                // connection without a session that waited longest: the place went to the run.
            }
        }
        ADD_FAILURE() << "the address's limit was never reached";
    }

    // The bound the runs that never find room wait at most for a place (kshost's --limit-wait).
    static constexpr int kLimitWait = 20;

    // The host heard that Run waits for a place: the server's refusal, naming the address's
    // limit, and the bound of the wait.
    static void ExpectWaitTold(const THostRun& Run, int Bound)
    {
        bool told = false;
        for (const std::string& line : Run.LinesOf("OnSocketConnectFailed")) {
            const std::string text = EventPath(line);
            told = told || (text.find("waits for one, up to " + std::to_string(Bound) + " s: ") != std::string::npos &&
                            text.find("(MaxConnectionsPerAddress)") != std::string::npos);
        }
        EXPECT_TRUE(told) << Run.Output;
    }

    // Whether the server answered one of Relay's connections with the refusal of a limit.
    static bool LimitAnswered(TKsRecordingRelay& Relay)
    {
        const std::string code = "(" + std::to_string(kKsConnectionLimitCode) + ")";
        for (const std::string& bytes : Relay.ServerBytes()) {
            if (bytes.find(code) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

} // namespace

// Links, a FIFO and an empty file: each is told to the host and to the server (client event
// 14, listed under ExcludedByFilters; the empty file, which no filter left out, by client event
// 29, listed under ExcludedEmptyFiles) whatever the event option, none is a failure, and the run
// is a whole one everywhere. A file that cannot be read then makes it one that succeeded with
// failures, everywhere.
TEST_F(HostRunVerdict, EntriesLeftOutAreNoFailureAndAFailedFileIsOneEverywhere)
{
    MakeFile(Tree("a.txt"), "alpha");
    MakeFile(Tree("sub/b.txt"), "bravo");
    MakeFile(Tree("empty.txt"), "");
    ASSERT_EQ(::symlink("a.txt", Tree("link_file").c_str()), 0);
    ASSERT_EQ(::symlink("sub", Tree("link_dir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", Tree("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(Tree("fifo").c_str(), 0600), 0);
    const int64_t backup = FSite->CreateBackup("Left out");
    const int64_t root = FSite->AddRoot(backup, Tree());
    // Events off (report options 0) in one run and on in the other: counted alike.
    for (const uint32_t reportOptions : {0u, 1u}) {
        SCOPED_TRACE("report options " + std::to_string(reportOptions));
        ASSERT_TRUE(FSite->EditBackup(backup, [&](TKsBackupStruct& Record) { Record.ReportOptions = reportOptions; }));
        MakeFile(Tree("a.txt"), "alpha " + std::to_string(reportOptions)); // something to send
        TKsRecordingRelay relay(FSite->Port());
        THostRun run;
        const TToldRun told = Backup(backup, relay, &run);
        ASSERT_EQ(told.ExitCode, 0) << run.Output;
        ExpectWhole(told, FReport);

        // Named to the server by their paths within the root.
        const std::set<std::string> leftOut = {"link_file", "link_dir", "dangling", "fifo"};
        const std::vector<std::string> excluded = RelayClientEvents(relay, ceExcluded);
        EXPECT_EQ(std::set<std::string>(excluded.begin(), excluded.end()), leftOut);
        EXPECT_EQ(excluded.size(), leftOut.size());
        EXPECT_EQ(RelayClientEvents(relay, ceEmptyFileLeftOut), std::vector<std::string>{"empty.txt"});
        EXPECT_TRUE(RelayClientEvents(relay, ceFileError).empty());
        // The host hears each, by name and kind.
        std::set<std::string> heard;
        for (const std::string& line : run.LinesOf("OnFileError")) {
            heard.insert(EventPath(line));
        }
        EXPECT_EQ(heard, (std::set<std::string>{"\"" + Tree("link_file") + "\" (symbolic link): not backed up",
                                                "\"" + Tree("link_dir") + "\" (symbolic link): not backed up",
                                                "\"" + Tree("dangling") + "\" (symbolic link): not backed up",
                                                "\"" + Tree("fifo") + "\" (FIFO): not backed up",
                                                "\"" + Tree("empty.txt") + "\" (empty file): not backed up"}));
        EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), "0");
        // The report counts the links and the FIFO among the entries the filters left out, and
        // lists the empty file apart.
        EXPECT_NE(FReport.find("<ExcludedByFilters>4</ExcludedByFilters>"), std::string::npos) << FReport;
        EXPECT_NE(FReport.find("<ExcludedEmptyFiles>\r\n        <File>empty.txt</File>\r\n      </ExcludedEmptyFiles>"),
                  std::string::npos)
            << FReport;
        EXPECT_EQ(FReport.find("<LockedFiles>"), std::string::npos) << FReport;
        EXPECT_EQ(StoredPaths(backup, root), (std::set<std::string>{"a.txt", "sub/b.txt"}));
    }

    // With links followed, the link to nothing is a file that cannot be read: one failed file.
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) { Record.Options |= 0x2; }));
    TKsRecordingRelay relay(FSite->Port());
    THostRun run;
    const TToldRun told = Backup(backup, relay, &run);
    ASSERT_EQ(told.ExitCode, 0) << run.Output;
    ExpectWithFailures(told, 1, FReport);
    EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), "1");
    EXPECT_NE(FReport.find("<LockedFiles>"), std::string::npos) << FReport;
}

// A storage that fills in the middle of a run (the user's hard size quota reached, with files in
// flight on several connections): the files the kernel could not store are its failures, and the history's
// Erroneous, the report's lists of failed files and the mail count them as the kernel counted
// them to the host. The next run, the storage still full, fails the files it sends, counted
// alike.
TEST_F(HostRunVerdict, UnderAFullStorageEachPlaceCountsTheFailedFilesAsTheKernelDid)
{
    constexpr int kFiles = 12;
    constexpr size_t kFileSize = 48 * 1024;
    // Bytes no compression shrinks, differing between files and between runs.
    const auto fill = [&](int Run) {
        for (int i = 0; i < kFiles; ++i) {
            std::string bytes(kFileSize, '\0');
            uint32_t state = 2654435761u * static_cast<uint32_t>(i + 1) + 40503u * static_cast<uint32_t>(Run + 1);
            for (char& byte : bytes) {
                state = state * 1664525u + 1013904223u;
                byte = static_cast<char>(state >> 24);
            }
            MakeFile(Tree(Format("full/f%02d.bin", i)), bytes);
        }
    };
    fill(0);
    // Four senders, each with files in flight when the storage fills.
    WriteTextFile(ProfileFile("backup.ini"),
                  std::string("[Backup]\nSenderThreads=4\nReportRecipients = ") + kRecipient + "\n");
    const int64_t backup = FSite->CreateBackup("Full storage");
    FSite->AddRoot(backup, Tree("full/"));
    // Room for about three of the files; the limit is lifted whatever the test's end.
    const TKsUserQuotasStruct used = FSite->UserQuotas();
    ASSERT_TRUE(FSite->SetUserHardQuotas(0, used.CountSize + 3 * static_cast<int64_t>(kFileSize) + kFileSize / 2));
    struct TLift {
        ~TLift() { EXPECT_TRUE(FSite->SetUserHardQuotas(0, 0)); }
    } lift;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "the storage fills during the run" : "the next run meets it full");
        if (pass > 0) {
            fill(pass);
        }
        TKsRecordingRelay relay(FSite->Port());
        THostRun run;
        const TToldRun told = Backup(backup, relay, &run);
        int64_t failures = 0;
        for (const std::string& line : run.LinesOf("OnRootDone")) {
            failures += StrToInt64(HostEventField(line, "Failures"));
        }
        ASSERT_GE(failures, 1) << run.Output;
        EXPECT_EQ(run.LinesOf("OnFileFailed").size(), static_cast<size_t>(failures)) << run.Output;
        EXPECT_EQ(told.Erroneous, failures) << FReport;
        EXPECT_EQ(told.GlobalSuccess, "0") << FReport;
        EXPECT_NE(told.Mail.find(Latin1ToUtf8(kErrorsText)), std::string::npos) << told.Mail;
        // Each file the kernel failed is named in the report's lists.
        for (const std::string& line : run.LinesOf("OnFileFailed")) {
            EXPECT_NE(FReport.find("<File>" + EventPath(line) + "</File>"), std::string::npos) << FReport;
        }
    }
    // The senders' stored files were numbered once each, and none of them was taken for a file
    // of the folder above the catalog's count.
    EXPECT_EQ(ReadCatalogValue(FSite->Server().CatalogPath(),
                               "SELECT COUNT(*) - COUNT(DISTINCT V.STORAGEID) AS N FROM TROOTS R, TFILES F, TVERSIONS V "
                               "WHERE R.BACKUPID=:BackupID AND F.ROOTID=R.ID AND V.FILEID=F.ID",
                               backup),
              0);
    const std::string output = FSite->Server().Output();
    EXPECT_EQ(output.find(Format("The storage folder of backup #%d holds stored files", backup)), std::string::npos)
        << output;
}

// A backup whose every root is missing stored nothing: it failed, whatever option 0x10 says,
// and is recorded so. With one root there beside the missing one, it succeeded with failures;
// with option 0x10 a missing root still stops it.
TEST_F(HostRunVerdict, EveryRootMissingIsAFailedRunAndOneOfTwoARunWithFailures)
{
    MakeFile(Tree("there/a.txt"), "alpha");
    struct TCase {
        const char* Name;
        std::vector<std::string> Roots;
        bool StopAtFailedRoot;
        int Verdict; // 0 whole, 1 with failures, 2 failed
    };
    const TCase cases[] = {
        {"the only root missing", {"gone1/"}, false, 2},
        {"the only root missing, stopping at a failed root", {"gone2/"}, true, 2},
        {"two roots missing", {"gone3/", "gone4/"}, false, 2},
        {"one root missing, one there", {"gone5/", "there/"}, false, 1},
        {"one root missing, one there, stopping at a failed root", {"gone6/", "there/"}, true, 2},
    };
    int index = 0;
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const int64_t backup = FSite->CreateBackup("Missing " + std::to_string(++index));
        for (const std::string& path : test.Roots) {
            ASSERT_GE(FSite->AddRoot(backup, Tree(path)), 0);
        }
        ASSERT_TRUE(FSite->EditBackup(backup, [&](TKsBackupStruct& Record) {
            Record.ReportOptions = 1;
            Record.Options = test.StopAtFailedRoot ? (Record.Options | 0x10) : (Record.Options & ~0x10u);
        }));
        TKsRecordingRelay relay(FSite->Port());
        THostRun run;
        const TToldRun told = Backup(backup, relay, &run);
        const size_t missing = test.StopAtFailedRoot ? 1u : test.Roots.size() - (test.Verdict == 1 ? 1u : 0u);
        EXPECT_EQ(run.LinesOf("OnRootUnavailable").size(), missing);
        if (test.Verdict == 1) {
            ExpectWithFailures(told, 1, FReport);
            EXPECT_EQ(relay.QueriesOf("CommitTransaction").size(), 1u);
            // The alert names the root the run went without, as the host and the report do.
            const std::string& gone = test.Roots.front();
            EXPECT_NE(told.AlertText.find(" El\xE9ments \xE0 sauvegarder non trouv\xE9s: \"" +
                                          Tree(gone.substr(0, gone.size() - 1))),
                      std::string::npos)
                << told.AlertText;
        } else {
            ExpectFailed(told, FReport);
            EXPECT_TRUE(relay.QueriesOf("CommitTransaction").empty()) << "nothing committed";
        }
        if (missing == test.Roots.size()) {
            // The alert names the missing roots, as the report does, and the server's log says
            // why the run failed.
            const size_t reason = told.AlertText.find(" Raison: aucun des \xE9l\xE9ments \xE0 sauvegarder n'a \xE9t\xE9 "
                                                      "trouv\xE9: \"");
            EXPECT_NE(reason, std::string::npos) << told.AlertText;
            // The alert's text is bounded: the first root at least.
            const std::string& first = test.Roots.front();
            EXPECT_NE(told.AlertText.find(Tree(first.substr(0, first.size() - 1)), reason), std::string::npos)
                << told.AlertText;
            const std::string logged = "The backup of backup #" + std::to_string(backup) + " \"Missing " +
                                       std::to_string(index) + "\" by user \"" + TKsVaultrunSite::kUserLogin +
                                       "\" failed: every root is missing: ";
            EXPECT_TRUE(WaitUntil([&] { return FSite->Server().Output().find(logged) != std::string::npos; },
                                  std::chrono::seconds(30)))
                << FSite->Server().Output();
        }
    }
}

// The kernel's connection that lists a root's stored versions is cut: the run says why, sends
// and deletes nothing (a mirrored backup above all), ends with 2 and is recorded as failed; the
// next run, with its list, is whole again and deleted nothing it should have kept.
TEST_F(HostRunVerdict, ARunThatLostTheServersListHasFailedAndKeepsNothing)
{
    for (int index = 0; index < 5; ++index) {
        MakeFile(Tree("f" + std::to_string(index) + ".txt"), "file " + std::to_string(index));
    }
    const int64_t backup = FSite->CreateBackup("Lost list");
    const int64_t root = FSite->AddRoot(backup, Tree());
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) {
        Record.Mirror = 1;
        Record.ReportOptions = 1;
    }));
    {
        TKsRecordingRelay relay(FSite->Port());
        ExpectWhole(Backup(backup, relay), FReport);
    }
    const std::set<std::string> stored = StoredPaths(backup, root);
    ASSERT_EQ(stored.size(), 5u);

    // Changed and new files, none gone: a run without the list could only guess.
    MakeFile(Tree("f0.txt"), "changed");
    MakeFile(Tree("new.txt"), "new");
    // Cut before the server reads the request (as a refused connection leaves it), and as the
    // server's answer begins (as a restart or a network cut leaves it).
    for (const TKsRelaySide side : {TKsRelaySide::FromClient, TKsRelaySide::FromServer}) {
        SCOPED_TRACE(side == TKsRelaySide::FromClient ? "request cut" : "answer cut");
        TKsRecordingRelay relay(FSite->Port());
        relay.ArmFault(TKsRelayFault::Cut, "GetRootVersions", side, 0);
        THostRun run;
        const TToldRun told = Backup(backup, relay, &run);
        EXPECT_TRUE(relay.FaultHit());
        ExpectFailed(told, FReport);
        EXPECT_EQ(run.LinesOf("OnRemoteListFailed").size(), 1u);
        bool said = false;
        for (const std::string& line : run.LinesOf("OnFileError")) {
            said = said || EventPath(line).find("could not be listed") != std::string::npos;
        }
        EXPECT_TRUE(said) << run.Output;
        EXPECT_NE(told.AlertText.find("Raison: "), std::string::npos) << told.AlertText;
        // The server records why, as it records a refusal: one error, the reason in the report
        // and its mail.
        EXPECT_EQ(told.Erroneous, 1);
        const size_t givenUp = FReport.find("<OperationGivenUp>");
        EXPECT_NE(givenUp, std::string::npos) << FReport;
        EXPECT_NE(FReport.find("could not be listed", givenUp), std::string::npos) << FReport;
        EXPECT_NE(told.Mail.find(Latin1ToUtf8("Le programme de sauvegarde a abandonn\xe9 l'op\xe9ration: ")),
                  std::string::npos)
            << told.Mail;
        EXPECT_NE(told.Mail.find("could not be listed"), std::string::npos) << told.Mail;
        EXPECT_TRUE(relay.QueriesOf("PutFile").empty());
        EXPECT_TRUE(relay.QueriesOf("SetProperties").empty());
        EXPECT_TRUE(relay.QueriesOf("DeleteFile").empty());
        EXPECT_TRUE(relay.QueriesOf("CommitTransaction").empty());
        EXPECT_EQ(run.LinesOf("OnRootStart").size(), 1u);
        EXPECT_EQ(StoredPaths(backup, root), stored);
    }

    TKsRecordingRelay relay(FSite->Port());
    ExpectWhole(Backup(backup, relay), FReport);
    std::set<std::string> now = stored;
    now.insert("new.txt");
    EXPECT_EQ(StoredPaths(backup, root), now);
}

// A run the kernel gives up before its transaction began is a failed run with the kernel's
// reason in every place, not an abandoned one: a backup whose StartTransaction was cut before
// the server read it, and a restore whose algorithm check lost its connection.
TEST_F(HostRunVerdict, ARunGivenUpBeforeItsTransactionIsAFailedRunWithItsReason)
{
    MakeFile(Tree("a.txt"), "a file");
    const int64_t backup = FSite->CreateBackup("Given up");
    const int64_t root = FSite->AddRoot(backup, Tree());
    ASSERT_GE(root, 0);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) { Record.ReportOptions = 1; }));
    {
        // Stored once, so that the restore has versions to check.
        TKsRecordingRelay relay(FSite->Port());
        ExpectWhole(Backup(backup, relay), FReport);
    }
    struct TCase {
        const char* Name;
        const char* Command; // the query whose connection is cut
        TKsRelaySide Side;
        std::vector<std::string> Options;
        uint8_t ActionClass;
    };
    const std::vector<std::string> restore = {"--op", "restore", "--target",
                                              std::to_string(root) + ":" + FFolder.File("restored")};
    const TCase cases[] = {
        {"a backup whose start was cut", "StartTransaction", TKsRelaySide::FromClient, {"--op", "backup"},
         kBackupClass},
        {"a restore whose algorithm check was cut", "GetAlgoList", TKsRelaySide::FromClient, restore, kRestoreClass},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TKsRecordingRelay relay(FSite->Port());
        relay.ArmFault(TKsRelayFault::Cut, test.Command, test.Side, 0);
        THostRun run;
        const TToldRun told = Operation(backup, relay, test.Options, test.ActionClass, &run);
        ExpectGivenUpForTheCut(told, FReport, relay);
    }
}

// The server opens a run's transaction but its answer to the start is lost (the connection cut
// once the server wrote it): the kernel gives the run up and says why, and the server ties that
// to the transaction it opened. The run is one failed row at once with the kernel's reason and
// one error, in its report and mail; the transaction was rolled back and let the backup go, so
// the next run of the same operation is whole. A backup and a restore alike.
TEST_F(HostRunVerdict, ARunWhoseStartsAnswerWasLostIsOneFailedRunAndHoldsNothing)
{
    MakeFile(Tree("a.txt"), "a file");
    const int64_t backup = FSite->CreateBackup("Answer lost");
    const int64_t root = FSite->AddRoot(backup, Tree());
    ASSERT_GE(root, 0);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) { Record.ReportOptions = 1; }));
    struct TCase {
        const char* Name;
        std::vector<std::string> Options;
        uint8_t ActionClass;
    };
    const TCase cases[] = {
        {"a backup", {"--op", "backup"}, kBackupClass},
        {"a restore",
         {"--op", "restore", "--target", std::to_string(root) + ":" + FFolder.File("restored")},
         kRestoreClass},
    };
    // The backup's first run is the first case's: it never ran before.
    bool stored = false;
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const auto rowsOfBackup = [&] {
            size_t rows = 0;
            for (const TKsActionsHistoryStruct& action : FSite->History()) {
                rows += action.BackupID == backup ? 1 : 0;
            }
            return rows;
        };
        const size_t rowsBefore = rowsOfBackup();
        TKsRecordingRelay relay(FSite->Port());
        relay.ArmFault(TKsRelayFault::Cut, "StartTransaction", TKsRelaySide::FromServer, 0);
        THostRun run;
        const TToldRun told = Operation(backup, relay, test.Options, test.ActionClass, &run);
        ExpectGivenUpForTheCut(told, FReport, relay);
        // One row, and none later: the kernel's end of its run and of its session were taken as
        // they came, not refused for a transaction still open.
        EXPECT_EQ(rowsOfBackup(), rowsBefore + 1);
        const std::string output = FSite->Server().Output();
        EXPECT_EQ(output.find("Invalid command received in transaction"), std::string::npos) << output;

        // The same run again, its answer whole: the backup is not held by the lost one.
        TKsRecordingRelay again(FSite->Port());
        THostRun next;
        const TToldRun whole = Operation(backup, again, test.Options, test.ActionClass, &next);
        ASSERT_EQ(whole.ExitCode, 0) << next.Output;
        ExpectWhole(whole, FReport);
        EXPECT_EQ(rowsOfBackup(), rowsBefore + 2);
        if (test.ActionClass == kBackupClass) {
            stored = StoredPaths(backup, root) == std::set<std::string>{"a.txt"};
            EXPECT_TRUE(stored);
        } else {
            EXPECT_EQ(ReadTextFile(FFolder.File("restored") + "/a.txt"), "a file");
        }
    }
    EXPECT_TRUE(stored);
}

// A sender's connection is cut part-way while every other connection the address may hold is
// taken by idle ones, and no place is given back: its new connections are refused by the
// server's limit, the kernel waits for room within the bound its host set and then fails the
// file with the limit named to the host, and the server, told of it on the run's own connection,
// counts what the host counted: exit 0, a history row with its errors, a report and a mail of a
// run that succeeded with failed files.
TEST_F(HostRunVerdictHeldLimit, AFileLostToTheConnectionLimitIsCountedByTheServerAsByTheHost)
{
    for (int index = 0; index < 6; ++index) {
        MakeFile(Tree("f" + std::to_string(index) + ".txt"), "file " + std::to_string(index));
    }
    const int64_t backup = FSite->CreateBackup("Held limit");
    ASSERT_GE(FSite->AddRoot(backup, Tree()), 0);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) { Record.ReportOptions = 1; }));
    {
        TKsRecordingRelay relay(FSite->Port());
        // The first file's upload waits while the test takes every free connection of the address.
        relay.ArmFault(TKsRelayFault::Stall, "PutFile", TKsRelaySide::FromClient, 0);
        std::vector<std::unique_ptr<TKsClientConnection>> idle;
        std::string refusal;
        THostRun run;
        const TToldRun told =
            Operation(backup, relay, {"--op", "backup", "--limit-wait", std::to_string(kLimitWait)}, kBackupClass, &run,
                      [&](TKsHostProcess& Process) {
                          ASSERT_TRUE(WaitUntil([&] { return relay.FaultHit(); }, std::chrono::minutes(2)));
                          TakeEveryPlace(idle, refusal);
                          relay.CutStalled();
                          // The places the run's other connections leave as they end are taken too.
                          EXPECT_TRUE(WaitUntil(
                              [&] {
                                  // Each look costs the server a refusal and a log line: a few a second.
                                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                  TakeEveryPlace(idle, refusal);
                                  return Process.Count("OnFileFailed") >= 1;
                              },
                              std::chrono::minutes(3)));
                          idle.clear();
                      });
        ASSERT_EQ(told.ExitCode, 0) << run.Output;
        EXPECT_NE(refusal.find("MaxConnectionsPerAddress"), std::string::npos) << refusal;
        ExpectWaitTold(run, kLimitWait);
        const int64_t failures = std::stoll(HostEventField(run.LineOf("OnRootDone"), "Failures"));
        EXPECT_GE(failures, 1);
        ExpectWithFailures(told, failures, FReport);
        EXPECT_EQ(RelayClientEvents(relay, ceFileError).size(), static_cast<size_t>(failures));
        // The host heard the server's reason, not a reset.
        bool named = false;
        for (const std::string& line : run.LinesOf("OnFileError")) {
            named = named || EventPath(line).find("MaxConnectionsPerAddress") != std::string::npos;
        }
        EXPECT_TRUE(named) << run.Output;
    }
}

// Every place of the address is held by idle ones when the run needs a new connection for a
// file's send (its connection cut part-way). The places are given back once the server refused
// one of the run's connections for the limit: the kernel waited for room instead of failing the
// file, and the run ends whole in every place.
TEST_F(HostRunVerdictHeldLimit, ARunRefusedForTheConnectionLimitGoesOnOnceRoomComesBack)
{
    for (int index = 0; index < 6; ++index) {
        MakeFile(Tree("f" + std::to_string(index) + ".txt"), "file " + std::to_string(index));
    }
    struct TCase {
        const char* Name;
        const char* Stalled; // the query held while the places are taken
        bool Cut;            // cut that query's connection, else let it go on
    };
    const TCase cases[] = {
        {"a file's send", "PutFile", true},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const int64_t backup = FSite->CreateBackup(std::string("Limit room ") + test.Stalled);
        const int64_t root = FSite->AddRoot(backup, Tree());
        ASSERT_GE(root, 0);
        ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) { Record.ReportOptions = 1; }));
        TKsRecordingRelay relay(FSite->Port());
        relay.ArmFault(TKsRelayFault::Stall, test.Stalled, TKsRelaySide::FromClient, 0);
        std::vector<std::unique_ptr<TKsClientConnection>> idle;
        std::string refusal;
        THostRun run;
        const TToldRun told = Backup(backup, relay, &run, [&](TKsHostProcess& Process) {
            ASSERT_TRUE(WaitUntil([&] { return relay.FaultHit(); }, std::chrono::minutes(2)));
            TakeEveryPlace(idle, refusal);
            if (test.Cut) {
                relay.CutStalled();
            } else {
                relay.Resume();
            }
            // Every place the run's connections leave is taken again, until the server refused
            // one of them for the limit.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    TakeEveryPlace(idle, refusal);
                    return LimitAnswered(relay) || Process.Count("OnFileFailed") >= 1 ||
                           Process.Count("OnBackupFailed") >= 1;
                },
                std::chrono::minutes(3)));
            idle.clear();
        });
        EXPECT_TRUE(LimitAnswered(relay));
        EXPECT_NE(refusal.find("MaxConnectionsPerAddress"), std::string::npos) << refusal;
        ASSERT_EQ(told.ExitCode, 0) << run.Output;
        EXPECT_TRUE(run.LinesOf("OnFileFailed").empty()) << run.Output;
        EXPECT_EQ(std::stoll(HostEventField(run.LineOf("OnRootDone"), "Failures")), 0) << run.Output;
        ExpectWhole(told, FReport);
        EXPECT_EQ(StoredPaths(backup, root).size(), 6u);
    }
}

// Every place of the address is held by idle ones before the run begins: its first connections
// (the probe, the login) are refused for the limit and wait for room. The places are given back
// once the server refused one of them, and the run ends whole in every place.
TEST_F(HostRunVerdictHeldLimit, ARunWhoseStartIsRefusedForTheConnectionLimitGoesOnOnceRoomComesBack)
{
    MakeFile(Tree("a.txt"), "a file");
    const int64_t backup = FSite->CreateBackup("Limit room at the start");
    const int64_t root = FSite->AddRoot(backup, Tree());
    ASSERT_GE(root, 0);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) { Record.ReportOptions = 1; }));
    TKsRecordingRelay relay(FSite->Port());
    std::vector<std::unique_ptr<TKsClientConnection>> idle;
    std::string refusal;
    TakeEveryPlace(idle, refusal);
    THostRun run;
    const TToldRun told = Backup(backup, relay, &run, [&](TKsHostProcess& Process) {
        EXPECT_TRUE(WaitUntil([&] { return LimitAnswered(relay) || Process.Count("OnBackupFailed") >= 1; },
                              std::chrono::minutes(2)));
        idle.clear();
    });
    EXPECT_TRUE(LimitAnswered(relay));
    EXPECT_NE(refusal.find("MaxConnectionsPerAddress"), std::string::npos) << refusal;
    ASSERT_EQ(told.ExitCode, 0) << run.Output;
    ExpectWhole(told, FReport);
    EXPECT_EQ(StoredPaths(backup, root).size(), 1u);
    // The probe that met the limit waited within the run's own bound, the kernel's default.
    ExpectWaitTold(run, 600);
}

// A restore's download is cut part-way while every place of the address is held by idle ones:
// its next connection is refused for the limit, and the restore waits for room instead of
// failing the file. The places are given back once the server refused one of the run's
// connections, and every file is restored whole.
TEST_F(HostRunVerdictHeldLimit, ARestoreWhoseDownloadsAreRefusedForTheConnectionLimitEndsWhole)
{
    for (int index = 0; index < 6; ++index) {
        MakeFile(Tree("f" + std::to_string(index) + ".txt"), "file " + std::to_string(index));
    }
    const int64_t backup = FSite->CreateBackup("Limit room for downloads");
    const int64_t root = FSite->AddRoot(backup, Tree());
    ASSERT_GE(root, 0);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) { Record.ReportOptions = 1; }));
    {
        TKsRecordingRelay relay(FSite->Port());
        ExpectWhole(Backup(backup, relay), FReport);
    }
    const std::string target = FFolder.File("restored-limit");
    TKsRecordingRelay relay(FSite->Port());
    relay.ArmFault(TKsRelayFault::Stall, "GetFile", TKsRelaySide::FromClient, 0);
    // Whether a download's own connection was refused for the limit: on a busy machine another
    // connection of the run may meet the limit first, and the places stay held until then.
    const auto downloadRefused = [&relay] {
        const std::vector<std::string> sent = relay.ClientBytes();
        const std::vector<std::string> answered = relay.ServerBytes();
        for (size_t index = 0; index < std::min(sent.size(), answered.size()); ++index) {
            if (sent[index].find("GetFile") != std::string::npos &&
                answered[index].find("(529)") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::unique_ptr<TKsClientConnection>> idle;
    std::string refusal;
    THostRun run;
    const TToldRun told = Operation(
        backup, relay, {"--op", "restore", "--target", std::to_string(root) + ":" + target}, kRestoreClass, &run,
        [&](TKsHostProcess& Process) {
            ASSERT_TRUE(WaitUntil([&] { return relay.FaultHit(); }, std::chrono::minutes(2)));
            TakeEveryPlace(idle, refusal);
            relay.CutStalled();
            // Every place the run's connections leave is taken again, until the server refused
            // a download's own connection for the limit.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    TakeEveryPlace(idle, refusal);
                    return downloadRefused() || Process.Count("OnRestoreFailed") >= 1;
                },
                std::chrono::minutes(3)));
            idle.clear();
        });
    EXPECT_TRUE(LimitAnswered(relay));
    EXPECT_NE(refusal.find("MaxConnectionsPerAddress"), std::string::npos) << refusal;
    ASSERT_EQ(told.ExitCode, 0) << run.Output;
    EXPECT_TRUE(run.LinesOf("OnFileError").empty()) << run.Output;
    ExpectWhole(told, FReport);
    EXPECT_TRUE(downloadRefused());
    ExpectWaitTold(run, 600);
    size_t restored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        if (entry.is_regular_file()) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(ReadTextFile(entry.path().string()), "file " + name.substr(1, name.size() - 5)) << name;
            ++restored;
        }
    }
    EXPECT_EQ(restored, 6u);
}

// A restore's download is cut part-way and every place of the address stays held by idle ones
// for the rest of the run: the restore waits for room within the bound its host set, then fails
// the file with the limit named to the host, and the server, told on the run's own connection,
// counts the file the host was told of in the history row. However long the run took on a busy
// machine, its results are read on places of their own once the idle ones are given back (the
// site's session, removed as idle meanwhile, is opened again).
TEST_F(HostRunVerdictHeldLimit, ARestoreWhoseDownloadNeverFindsRoomFailsTheFileWithTheLimitNamed)
{
    MakeFile(Tree("only.txt"), "the only file");
    const int64_t backup = FSite->CreateBackup("Limit never room");
    const int64_t root = FSite->AddRoot(backup, Tree());
    ASSERT_GE(root, 0);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) { Record.ReportOptions = 1; }));
    {
        TKsRecordingRelay relay(FSite->Port());
        ExpectWhole(Backup(backup, relay), FReport);
    }
    TKsRecordingRelay relay(FSite->Port());
    relay.ArmFault(TKsRelayFault::Stall, "GetFile", TKsRelaySide::FromClient, 0);
    std::vector<std::unique_ptr<TKsClientConnection>> idle;
    std::string refusal;
    THostRun run;
    const TToldRun told = Operation(
        backup, relay,
        {"--op", "restore", "--target", std::to_string(root) + ":" + FFolder.File("never-room"), "--limit-wait",
         std::to_string(kLimitWait)},
        kRestoreClass, &run, [&](TKsHostProcess& Process) {
            ASSERT_TRUE(WaitUntil([&] { return relay.FaultHit(); }, std::chrono::minutes(2)));
            TakeEveryPlace(idle, refusal);
            relay.CutStalled();
            // Every place the run's connections leave is taken again until the run ended.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    TakeEveryPlace(idle, refusal);
                    return Process.Count("OnRestoreSucceeded") + Process.Count("OnRestoreFailed") >= 1;
                },
                std::chrono::minutes(5)));
            idle.clear();
        });
    EXPECT_TRUE(LimitAnswered(relay));
    bool named = false;
    for (const std::string& line : run.LinesOf("OnFileError")) {
        named = named || line.find("MaxConnectionsPerAddress") != std::string::npos;
    }
    EXPECT_TRUE(named) << run.Output;
    ExpectWaitTold(run, kLimitWait);
    // Nothing was restored: a failed run, which counts its one file.
    ExpectFailed(told, FReport);
    EXPECT_EQ(told.Erroneous, 1) << run.Output;
}
