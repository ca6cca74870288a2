// A run whose whole client stops (the host stops itself, as a machine put to sleep) past the
// session's idle limit, with no command in flight or with an upload's go-ahead answered and its
// blocks not sent, then goes on: the server removed the session and ended its transaction, and
// answers the run's next transaction command with why. The host hears that reason once, and no
// "(506)"; the run asks for no rollback nor end; every file of the root is named once, done or
// failed, the unsent ones failed; the history counts as stored the files the host heard done,
// and the report says why the run ended. vaultrun's session timer runs at 3 s, so the idle limit
// is 21 s rather than the product's 70 s.

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alertsink.h"
#include "ksKernelFault.h"
#include "ksPolling.h"

namespace {

constexpr char kReason[] = "The session was ended by the server, and its transaction with it: its client was silent";

class RemovedSession : public KernelFault {
protected:
    TKsVaultrunConfig SiteConfig() const override
    {
        TKsVaultrunConfig config;
        config.SessionTickMs = 3000;
        return config;
    }

    // A first backup of a tree of Files small and Large large files, one sender, its host
    // stopping itself at StopAt (SLOT:N) and let go on once the server ended the run's
    // transaction for its silence; then what the host, the history and the report say.
    void RunStoppedPastTheLimit(uint32_t Files, uint32_t Large, const std::string& StopAt)
    {
        const std::string tree = MakeFaultTree(Files, Large, 3 * 1024 * 1024);
        const TBackupOf made = NewBackup("Stopped", tree);
        std::unique_ptr<TKsHostProcess> process =
            StartBackup(made.Backup, 0, {"--senders", "1", "--stop-at", StopAt});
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
        const THostRun run = process->Finish();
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
        for (const std::string& line : run.LinesOf("OnFileDone")) {
            ++named[EventPath(line)];
            done.insert(EventPath(line));
        }
        for (const std::string& line : run.LinesOf("OnFileFailed")) {
            ++named[EventPath(line)];
        }
        std::map<std::string, int> expected;
        for (const auto& entry : ImageOf(tree)) {
            expected[entry.first] = 1;
        }
        EXPECT_EQ(named, expected);
        EXPECT_LT(done.size(), expected.size());

        // The history's row (the backup's newest: nothing ran on it since) counts the same files
        // stored, kept as partial versions, and the report says why it ended.
        const std::vector<TKsActionsHistoryStruct> history = FSite->History();
        const auto row = std::max_element(history.begin(), history.end(), [&](const auto& A, const auto& B) {
            return (A.BackupID == made.Backup ? A.ActionID : -1) < (B.BackupID == made.Backup ? B.ActionID : -1);
        });
        ASSERT_TRUE(row != history.end() && row->BackupID == made.Backup);
        EXPECT_EQ(+row->Updated, static_cast<int64_t>(done.size()));
        EXPECT_GE(+row->Erroneous, 1);
        const std::string report = FSite->OperationReport(row->ActionID, Path("report.xml"));
        EXPECT_NE(report.find("the client fell silent"), std::string::npos) << report;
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
