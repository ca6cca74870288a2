// A run whose whole client stops (the host stops itself, as a machine put to sleep) past the
// session's idle limit, with no command in flight or with an upload's go-ahead answered and its
// blocks not sent, then goes on: the server removed the session and ended its transaction, and
// answers the run's next transaction command with why. The host hears that reason once, and no
// "(506)"; the run asks for no rollback nor end; every file of the root is named once, done or
// failed, the unsent ones failed; the history counts as stored the files the host heard done,
// and the report says why the run ended. What the kernel then tells the server of the files it
// failed amends the ended run: the history and the report count and name the same failures as
// the host, each once. Only the session's own client may tell it, and only until its last word
// (its flush, held here by a relay): another address naming the session, a word said over and
// over, and a word after the last change nothing. vaultrun's session timer runs at 3 s, so the
// idle limit is 21 s rather than the product's 70 s.

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alertsink.h"
#include "ksConnectFrom.h"
#include "ksConnection.h"
#include "ksEventRecords.h"
#include "ksFakeSmtpServer.h"
#include "ksExceptions.h"
#include "ksKernelFault.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksReportNames.h"
#include "ksReportXml.h"
#include "ksStackBase.h"
#include "ksText.h"

namespace {

constexpr char kReason[] = "The session was ended by the server, and its transaction with it: its client was silent";
constexpr int32_t kFileErrorClass = 6;

// The server's answer to a file error of Content on SessionId sent from Source: "" for OK, else
// the error's text.
std::string TellFileError(const std::string& Source, uint16_t Port, int64_t SessionId, const std::string& Content)
{
    const std::unique_ptr<TKsConnection> connection = ConnectFrom(Source, Port, 60000);
    TKsClientEventRequest request;
    request.Class = kFileErrorClass;
    request.Content = Content;
    TKsGatewayStack::WriteNotifyClientEventRequest(*connection, SessionId, request);
    try {
        TKsStackBase::ExpectOk(*connection);
    } catch (const EKsProtocolError& E) {
        return E.what();
    }
    return {};
}

class RemovedSession : public KernelFault {
protected:
    TKsVaultrunConfig SiteConfig() const override
    {
        TKsVaultrunConfig config;
        config.SessionTickMs = 3000;
        config.ExtraSections = KsReportMailSections(FSmtp->Port());
        return config;
    }

    // Every run's report is mailed here.
    std::unique_ptr<TKsFakeSmtpServer> FSmtp = std::make_unique<TKsFakeSmtpServer>();

    // A first backup of a tree of Files small and Large large files, one sender, its host
    // stopping itself at StopAt (SLOT:N) and let go on once the server ended the run's
    // transaction for its silence; then what the host, the history and the report say.
    void RunStoppedPastTheLimit(uint32_t Files, uint32_t Large, const std::string& StopAt)
    {
        const std::string tree = MakeFaultTree(Files, Large, 3 * 1024 * 1024);
        const TBackupOf made = NewBackup("Stopped", tree);
        std::filesystem::create_directories(ConfigHome() + "/vault");
        WriteTextFile(ConfigHome() + "/vault/backup.ini", "[Backup]\nReportRecipients=ann@example.org\n");
        // The kernel's last word of the run is held, so that the ended run is open while the
        // words below are tried.
        TKsRecordingRelay relay(FSite->Port());
        relay.ArmFault(TKsRelayFault::Stall, "<Query FlushEventLog", TKsRelaySide::FromClient, 0);
        std::unique_ptr<TKsHostProcess> process =
            StartBackup(made.Backup, relay.Port(), {"--senders", "1", "--stop-at", StopAt});
        const std::string slot = StopAt.substr(0, StopAt.find(':'));
        const size_t count = std::stoul(StopAt.substr(StopAt.find(':') + 1));
        // Each look reads a file or the server's whole output: a few a second are enough.
        const auto seldom = [](auto Done) {
            return [Done] {
                if (Done()) {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return false;
            };
        };
        ASSERT_TRUE(WaitUntil(seldom([&] { return process->Count(slot) >= count; }), std::chrono::minutes(3)));
        // The server ends the transaction once the session is idle past the limit; a command in
        // flight keeps it busy until the server's own read of it gives up (60 s).
        const bool ended = WaitUntil(
            seldom([&] { return FSite->Server().Output().find("the client fell silent") != std::string::npos; }),
            std::chrono::minutes(4));
        process->Signal(SIGCONT);
        ASSERT_TRUE(ended) << FSite->Server().Output();
        if (!WaitUntil(seldom([&] { return relay.FaultHit(); }), std::chrono::minutes(3))) {
            const THostRun stuck = process->Finish(std::chrono::seconds(20));
            FAIL() << stuck.Output << "\n" << FSite->Server().Output();
        }
        const std::vector<TKsRelayQuery> flushes = relay.QueriesOf("FlushEventLog");
        ASSERT_FALSE(flushes.empty());
        const int64_t session = flushes.front().SessionID;
        // A file the run failed, as the kernel names it to the server.
        std::string failedPath;
        for (const std::string& line : process->Lines()) {
            if (line.find("OnFileFailed") != std::string::npos) {
                failedPath = tree + "/" + EventPath(line);
                break;
            }
        }
        ASSERT_FALSE(failedPath.empty());
        // Another address naming the session learns nothing and changes nothing.
        const std::string stranger = TellFileError("127.0.0.2", FSite->Port(), session, tree + "/not-a-file");
        EXPECT_NE(stranger.find("Invalid session ID"), std::string::npos) << stranger;
        // The run's own client telling one failure over and over counts it once.
        for (int round = 0; round < 20; ++round) {
            EXPECT_EQ(TellFileError("127.0.0.1", FSite->Port(), session, failedPath), "") << round;
        }
        // The report waits for the kernel's last word: nothing is mailed while it is held.
        EXPECT_TRUE(FSmtp->Transactions().empty());
        relay.Resume();
        const THostRun run = process->Finish();
        // After the kernel's last word the run takes none.
        const std::string late = TellFileError("127.0.0.1", FSite->Port(), session, tree + "/after-the-end");
        EXPECT_NE(late.find("Invalid session ID"), std::string::npos) << late;
        EXPECT_EQ(run.ExitCode, 2) << run.Output;

        // Told once, with the server's reason; the unknown session is met nowhere.
        size_t told = 0;
        for (const std::string& line : run.LinesOf("OnFileError")) {
            told += line.find(kReason) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(told, 1u) << run.Output;
        for (const std::string& line : run.Lines) {
            EXPECT_EQ(line.find("(506)"), std::string::npos) << line;
        }
        // The run's alert says it too.
        const std::string record = ReadTextFile(ConfigHome() + "/vault/alerts/kshost.ksa");
        ASSERT_EQ(record.size(), sizeof(TKsAlertRecord));
        TKsAlertRecord alert{};
        std::memcpy(&alert, record.data(), sizeof alert);
        const std::string alertText(alert.Text, strnlen(alert.Text, sizeof alert.Text));
        EXPECT_NE(alertText.find(kReason), std::string::npos) << alertText;
        // Nothing more asked in the ended transaction.
        for (const char* absent : {"OnCommitStart", "OnRollbackStart", "OnTerminateStart", "OnCommitFailed",
                                   "OnRollbackFailed", "OnTerminateFailed"}) {
            EXPECT_TRUE(run.LinesOf(absent).empty()) << absent;
        }

        // Every file of the root named once, done or failed.
        std::map<std::string, int> named;
        std::set<std::string> done;
        std::set<std::string> failed;
        for (const std::string& line : run.LinesOf("OnFileDone")) {
            ++named[EventPath(line)];
            done.insert(EventPath(line));
        }
        for (const std::string& line : run.LinesOf("OnFileFailed")) {
            ++named[EventPath(line)];
            failed.insert(EventPath(line));
        }
        std::map<std::string, int> expected;
        for (const auto& entry : ImageOf(tree)) {
            expected[entry.first] = 1;
        }
        EXPECT_EQ(named, expected);
        EXPECT_LT(done.size(), expected.size());

        // The history's row (the backup's newest: nothing ran on it since) counts the same files
        // stored, kept as partial versions, and the same files failed: the host's failures, the
        // end's own among them, each once. The kernel's last word came before it exited, and
        // the server answered it once the row and the report held it.
        const std::vector<TKsActionsHistoryStruct> history = FSite->History();
        const auto row = std::max_element(history.begin(), history.end(), [&](const auto& A, const auto& B) {
            return (A.BackupID == made.Backup ? A.ActionID : -1) < (B.BackupID == made.Backup ? B.ActionID : -1);
        });
        ASSERT_TRUE(row != history.end() && row->BackupID == made.Backup);
        EXPECT_EQ(+row->Updated, static_cast<int64_t>(done.size()));
        EXPECT_EQ(+row->Erroneous, static_cast<int64_t>(failed.size()));
        // The report says why it ended, counts as the host did, and names every failed file once.
        const std::string report = FSite->OperationReport(row->ActionID, Path("report.xml"));
        EXPECT_NE(report.find("the client fell silent"), std::string::npos) << report;
        EXPECT_NE(report.find("<ErrorsFile>" + std::to_string(failed.size()) + "</ErrorsFile>"), std::string::npos)
            << report;
        EXPECT_NE(report.find("<UploadedContent>" + std::to_string(done.size()) + "</UploadedContent>"),
                  std::string::npos)
            << report;
        for (const std::string& name : failed) {
            // The name as the report's XML writes it.
            EXPECT_EQ(Occurrences(report, "<File>" + XmlEscape(NameForReport(name)) + "</File>"), 1u)
                << name << "\n" << report;
        }
        // One mail, once the kernel's last word came, with the final count of failures.
        ASSERT_TRUE(FSmtp->WaitForTransactions(1, std::chrono::seconds(60))) << "no report mailed";
        const std::vector<TKsSmtpTransaction> mails = FSmtp->Transactions();
        EXPECT_EQ(mails.size(), 1u);
        const std::string mail = KsUnquotedMail(mails.front().Data);
        EXPECT_NE(mail.find("Erreurs: " + std::to_string(failed.size())), std::string::npos) << mail;
    }

    static size_t Occurrences(const std::string& Text, const std::string& Part)
    {
        size_t count = 0;
        for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + Part.size())) {
            ++count;
        }
        return count;
    }
};

} // namespace

TEST_F(RemovedSession, ARunStoppedBetweenTwoFilesSaysWhyOnceAndNamesWhatItDidNotSend)
{
    // The host stops inside the fifth file's end: the one sender has no command in flight.
    RunStoppedPastTheLimit(60, 0, "OnFileDone:5");
}

TEST_F(RemovedSession, ARunStoppedInsideAnUploadSaysWhyOnceAndNamesWhatItDidNotSend)
{
    // The host stops once a large file's go-ahead came, before its blocks: the server's upload
    // command waits for them.
    RunStoppedPastTheLimit(0, 6, "OnSendStart:3");
}
