// Runs the server refuses at their start, as a client program (kshost) meets them against
// vaultrun: a wrong password, a shared backup the user has no right to back up, a backup in use
// by another transaction past the run's wait for it and the clear of a backup that never ran; and a backup whose every root
// is missing. The host hears the failure slot (a session that could not be opened says why
// through OnFileError first), and the run's saved alert and the kernel's trace say why, with the
// server's text and code.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alertsink.h"
#include "ksConnection.h"
#include "ksHostRun.h"
#include "ksHostMailSite.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksScopedEnvironment.h"
#include "ksUploadClient.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

constexpr char kSharerName[] = "carl";
constexpr char kSharerLogin[] = "carl@corp";
constexpr char kSharerPassword[] = "carl's own secret";

// The lines of the server's log echo (warnings and worse) that hold Part.
size_t LoggedLines(const std::string& Output, const std::string& Part)
{
    size_t count = 0;
    std::istringstream lines(Output);
    for (std::string line; std::getline(lines, line);) {
        count += line.find(Part) != std::string::npos ? 1 : 0;
    }
    return count;
}

class HostRefusedRun : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // kshost's run of Operation on BackupID as Login with Password (and Extra options), with the
    // kernel's trace on: its file, named after kshost's process, goes to the current folder, kept
    // in FTrace and removed. Only that process's file: other tests' kernels may trace into the
    // same folder.
    THostRun Host(int64_t BackupID, const std::string& Login, const std::string& Password, const std::string& Operation,
                  const std::vector<std::string>& Extra = {})
    {
        fs::remove(ProfileFile("alerts/kshost.ksa"));
        THostRun run;
        {
            TKsScopedEnvironment trace{"ksbdebug", "1"};
            std::vector<std::string> options = {"--server",   "127.0.0.1:" + std::to_string(FSite->Port()),
                                                "--user",     Login,
                                                "--password", Password,
                                                "--backup-id", std::to_string(BackupID),
                                                "--op",       Operation};
            options.insert(options.end(), Extra.begin(), Extra.end());
            run = RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
        }
        const fs::path file = fs::current_path() / ("debuglog" + std::to_string(run.Pid) + ".txt");
        FTrace = ReadTextFile(file.string());
        fs::remove(file);
        return run;
    }


    static inline std::unique_ptr<TKsVaultrunSite> FSite;
    std::string FTrace; // the kernel's trace of the last run
};

} // namespace

TEST_F(HostRefusedRun, TheAlertAndTheTraceSayWhyTheServerRefusedTheRun)
{
    const std::string tree = FFolder.File("tree") + "/";
    fs::create_directories(tree);
    WriteTextFile(tree + "a.txt", "a file\n");
    const int64_t backup = FSite->CreateBackup("Refused runs");
    FSite->AddRoot(backup, tree);
    const int64_t neverRan = FSite->CreateBackup("Never ran");
    FSite->AddRoot(neverRan, tree);
    const int64_t rootless = FSite->CreateBackup("Roots gone");
    FSite->AddRoot(rootless, FFolder.File("gone") + "/");
    // Shared for restores alone.
    ASSERT_GT(FSite->AddSharingUser(kSharerName, kSharerPassword, backup, false, true, false), 0);

    // A transaction of another session holds the backup while the "in use" case runs.
    std::unique_ptr<TKsClientConnection> holder;
    std::unique_ptr<TKsUploadClient> holding;
    const auto holdBackup = [&] {
        holder = std::make_unique<TKsClientConnection>();
        holder->Connect("127.0.0.1", FSite->Port());
        holder->SetReadTimeout(120000);
        holding = std::make_unique<TKsUploadClient>(*holder, FSite->Session());
        holding->StartTransaction(backup);
    };
    const auto release = [&] {
        holding->Rollback();
        holding.reset();
        holder.reset();
    };

    struct TCase {
        const char* Name;
        int64_t Backup;
        std::string Login;
        std::string Password;
        const char* Operation;
        const char* FailedSlot;
        std::string AlertStart; // the run's failure alert, before its reason
        std::string Reason;     // the server's text and code
        bool Hold;
        // How the alert, in French, gives the reason; "" for the server's words in brackets.
        std::string AlertReason = "";
    };
    const std::string failedBackup = "La sauvegarde \"Refused runs\" n'a pas \xE9t\xE9 ex\xE9"
                                     "cut\xE9"
                                     "e normalement.";
    const std::string failedClear = "La sauvegarde \"Never ran\" n'a pas \xE9t\xE9 r\xE9initialis\xE9"
                                    "e normalement.";
    const std::string failedRootless = "La sauvegarde \"Roots gone\" n'a pas \xE9t\xE9 ex\xE9"
                                       "cut\xE9"
                                       "e normalement.";
    const TCase cases[] = {
        {"a wrong password", backup, TKsVaultrunSite::kUserLogin, "not the password", "backup", "OnSessionFailed",
         "La sauvegarde d'ID " + std::to_string(backup) +
             " n'a pas \xE9t\xE9 ex\xE9"
             "cut\xE9"
             "e normalement.",
         "", false},
        {"a backup the user may not back up", backup, kSharerLogin, kSharerPassword, "backup", "OnTransactionFailed",
         failedBackup, "Not allowed to open a transaction. (531)", false},
        {"a backup in use", backup, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, "backup",
         "OnTransactionFailed", failedBackup,
         "Backup currently in use. It is held by a backup of user \"" + std::string(TKsVaultrunSite::kUserLogin) +
             "\". (550)",
         true},
        {"the clear of a backup that never ran", neverRan, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword,
         "clear", "OnClearFailed", failedClear, "The backup never ran: there is nothing to clear", false,
         "la sauvegarde n'a jamais \xE9t\xE9 ex\xE9"
         "cut\xE9"
         "e: il n'y a rien \xE0 r\xE9initialiser"},
        {"every root missing", rootless, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, "backup",
         "OnBackupFailed", failedRootless, "every root is missing: \"" + FFolder.File("gone"), false,
         "aucun des \xE9l\xE9ments \xE0 sauvegarder n'a \xE9t\xE9 trouv\xE9: \"" + FFolder.File("gone")},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        std::string reason = test.Reason;
        if (reason.empty()) {
            // The server's own answer to that login, as the gateway gives it.
            TKsConnectionSettings settings = FSite->Settings();
            TKsOpenSessionSettings request;
            ksbInitOpenSessionSettings(&request, test.Login.c_str(), test.Password.c_str(), test.Backup, 4);
            TKsOpenSessionResult refused{};
            ksbOpenSessionEx(&refused, &settings, request);
            ASSERT_EQ(refused.Success, 0);
            char text[1024] = {};
            ksbGetLastFailureText(text, sizeof text);
            ASSERT_NE(text[0], '\0');
            // The server's text with its code, which it may carry already.
            const std::string code = "(" + std::to_string(+refused.ErrorCode) + ")";
            reason = text;
            if (!reason.ends_with(code)) {
                reason += " " + code;
            }
        }
        if (test.Hold) {
            holdBackup();
        }
        // A run refused because the backup is in use waits for it first, here for 6 s, then
        // fails with the refusal.
        const THostRun run = Host(test.Backup, test.Login, test.Password, test.Operation,
                                  test.Hold ? std::vector<std::string>{"--limit-wait", "6"} : std::vector<std::string>{});
        if (test.Hold) {
            release();
            const std::vector<std::string> waited = run.LinesOf("OnSocketConnectFailed");
            ASSERT_EQ(waited.size(), 1u) << run.Output;
            EXPECT_EQ(EventPath(waited[0]), "The backup is in use on the server; the run waits for it, up to 6 s: " + reason)
                << waited[0];
        }
        EXPECT_EQ(run.ExitCode, 2) << run.Output;
        EXPECT_EQ(run.LinesOf(test.FailedSlot).size(), 1u) << run.Output;
        const std::string alert = KshostAlertText(ConfigHome());
        EXPECT_EQ(alert.rfind(test.AlertStart + " Raison: ", 0), 0u) << alert;
        // French, the server's own words in brackets.
        const std::string alertReason = test.AlertReason.empty() ? "[" + reason + "]" : test.AlertReason;
        EXPECT_NE(alert.find(" Raison: " + (test.AlertReason.empty() ? "" : alertReason)), std::string::npos)
            << alert;
        EXPECT_NE(alert.find(alertReason), std::string::npos) << alert << "\n" << alertReason;
        const std::string& trace = FTrace;
        EXPECT_NE(trace.find(" failed: "), std::string::npos) << trace;
        EXPECT_NE(trace.find(reason), std::string::npos) << trace;
        const std::string slot = test.FailedSlot;
        if (slot == "OnTransactionFailed") {
            // One warning line for the refused run, with its user, backup and reason: its
            // failed-run line, the command's refusal logged as information.
            const std::string failed = "The backup of backup #" + std::to_string(test.Backup) +
                                       " \"Refused runs\" by user \"" + test.Login + "\" failed: refused: " + reason +
                                       ".";
            EXPECT_TRUE(WaitUntil([&] { return FSite->Server().Output().find(failed) != std::string::npos; },
                                  std::chrono::seconds(30)))
                << FSite->Server().Output();
            const std::string serverText = reason.substr(0, reason.rfind(" ("));
            EXPECT_EQ(LoggedLines(FSite->Server().Output(), serverText), 1u) << FSite->Server().Output();
        }
        if (slot == "OnSessionFailed" || slot == "OnTransactionFailed") {
            // The host hears why before the bare slot, and kshost says it after its result.
            const std::string told = (slot == "OnSessionFailed" ? "The session could not be opened: "
                                                                 : "The transaction could not be started: ") +
                                     reason;
            const std::vector<std::string> errors = run.LinesOf("OnFileError");
            ASSERT_EQ(errors.size(), 1u) << run.Output;
            EXPECT_EQ(EventPath(errors[0]), told) << errors[0];
            EXPECT_NE(run.Output.find("ksbExecute 2\nkshost: " + told + "\n"), std::string::npos) << run.Output;
        }
        if (!run.LinesOf("OnClearRefused").empty()) {
            // The kernel refused the run itself: the host hears why before the slot, and kshost
            // says it after its result.
            const std::vector<std::string> errors = run.LinesOf("OnFileError");
            ASSERT_EQ(errors.size(), 1u) << run.Output;
            EXPECT_EQ(EventPath(errors[0]), reason) << errors[0];
            EXPECT_NE(run.Output.find("ksbExecute 2\nkshost: " + reason + "\n"), std::string::npos) << run.Output;
        }
    }
}

// A run the server or the kernel refuses is recorded with its reason: the clear of a backup
// that never ran is a failed clear in the history whose report says why, and a session for a
// backup that is neither the user's nor shared with the user is logged with the user's name and
// the backup's number, and recorded as a failed run of that user, of the run's kind.
TEST_F(HostRefusedRun, ARefusedRunIsRecordedWithItsReason)
{
    const std::string tree = FFolder.File("tree") + "/";
    fs::create_directories(tree);
    WriteTextFile(tree + "a.txt", "a file\n");
    const int64_t neverRan = FSite->CreateBackup("Never cleared");
    const int64_t neverRanRoot = FSite->AddRoot(neverRan, tree);
    const THostRun clear = Host(neverRan, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, "clear");
    EXPECT_EQ(clear.ExitCode, 2) << clear.Output;
    TKsActionsHistoryStruct action{};
    action.ActionID = -1;
    for (const TKsActionsHistoryStruct& entry : FSite->History()) {
        if (entry.BackupID == neverRan && entry.ActionID > action.ActionID) {
            action = entry;
        }
    }
    ASSERT_GE(+action.ActionID, 0) << "the clear is in the history";
    EXPECT_EQ(+action.ActionClass, 2);
    EXPECT_EQ(+action.TransactionEnd, 1) << "failed, not abandoned";
    EXPECT_EQ(+action.Erroneous, 1);
    const std::string report = FSite->OperationReport(action.ActionID, FFolder.File("clear.xml"));
    // The kernel refused it, not the server.
    EXPECT_NE(report.find("<OperationGivenUp>The backup never ran: there is nothing to clear</OperationGivenUp>"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("<OperationRefused>"), std::string::npos) << report;
    EXPECT_NE(report.find("GlobalSuccess=\"0\""), std::string::npos) << report;
    // One warning line in the server's log: the run, its user and why.
    const std::string logged = "The clear of backup #" + std::to_string(neverRan) +
                               " \"Never cleared\" by user \"ann@corp\" failed: given up by the client: The "
                               "backup never ran: there is nothing to clear.";
    EXPECT_TRUE(WaitUntil([&] { return FSite->Server().Output().find(logged) != std::string::npos; },
                          std::chrono::seconds(30)))
        << FSite->Server().Output();
    // A restore of it is refused by the kernel the same way, and the host hears why.
    {
        const THostRun restore =
            Host(neverRan, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, "restore",
                 {"--target", std::to_string(neverRanRoot) + ":" + FFolder.File("never ran")});
        EXPECT_EQ(restore.ExitCode, 2) << restore.Output;
        EXPECT_EQ(restore.LinesOf("OnRestoreRefused").size(), 1u) << restore.Output;
        const std::string why = "The backup never ran: there is nothing to restore";
        const std::vector<std::string> errors = restore.LinesOf("OnFileError");
        ASSERT_EQ(errors.size(), 1u) << restore.Output;
        EXPECT_EQ(EventPath(errors[0]), why) << errors[0];
        EXPECT_NE(restore.Output.find("ksbExecute 2\nkshost: " + why + "\n"), std::string::npos) << restore.Output;
    }

    // Not shared with the other user at all: each run is a failed operation of that user on
    // the backup, of the run's own kind, whose report gives the server's refusal.
    const int64_t foreign = FSite->CreateBackup("Not shared");
    const int64_t foreignRoot = FSite->AddRoot(foreign, tree);
    const int64_t dora = FSite->AddSharingUser("dora", "dora's own secret", neverRan, true, true, true);
    ASSERT_GT(dora, 0);
    int64_t previous = -1;
    size_t previousLines = LoggedLines(FSite->Server().Output(), "dora@corp");
    for (const auto& [operation, actionClass] : {std::pair<const char*, int>{"backup", 0}, {"restore", 1}}) {
        SCOPED_TRACE(operation);
        const std::vector<std::string> into = {"--target", std::to_string(foreignRoot) + ":" + FFolder.File("dora's")};
        const THostRun refused =
            Host(foreign, "dora@corp", "dora's own secret", operation, std::string(operation) == "restore" ? into
                                                                                                    : std::vector<std::string>{});
        EXPECT_EQ(refused.ExitCode, 2) << refused.Output;

        TKsActionsHistoryStruct run{};
        run.ActionID = -1;
        for (const TKsActionsHistoryStruct& entry : FSite->HistoryOf(dora)) {
            if (entry.BackupID == foreign && entry.ActionID > run.ActionID) {
                run = entry;
            }
        }
        ASSERT_GT(+run.ActionID, previous) << "the refused run is in the user's history";
        previous = run.ActionID;
        EXPECT_EQ(+run.ActionClass, actionClass);
        EXPECT_EQ(+run.TransactionEnd, 1) << "failed, not abandoned";
        EXPECT_EQ(+run.Erroneous, 1);
        const std::string report = FSite->OperationReport(run.ActionID, FFolder.File(std::string(operation) + ".xml"));
        EXPECT_NE(report.find("Invalid object - or the object is not owned by you. (568)"), std::string::npos)
            << report;
        EXPECT_NE(report.find("GlobalSuccess=\"0\""), std::string::npos) << report;
        // The backup is not dora's to read: the line names it by its number alone.
        const std::string failed = std::string("The ") + operation + " of backup #" + std::to_string(foreign) +
                                   " by user \"dora@corp\" failed: refused: Invalid object";
        EXPECT_TRUE(WaitUntil([&] { return FSite->Server().Output().find(failed) != std::string::npos; },
                              std::chrono::seconds(30)))
            << FSite->Server().Output();
        // One warning line for each refused run (the session's refusal and the command's are
        // information), with its user, backup and reason. A restore's kshost first reads the
        // backup's roots, in a session of its own: that request, refused too, is one line of
        // its own, which names the request.
        const size_t listing = std::string(operation) == "restore" ? 1 : 0;
        EXPECT_EQ(LoggedLines(FSite->Server().Output(), "dora@corp"), previousLines + 1 + listing)
            << FSite->Server().Output();
        EXPECT_EQ(LoggedLines(FSite->Server().Output(), "Error while executing command \"GetRootsListForBackup\": "
                                                        "Invalid object"),
                  listing)
            << FSite->Server().Output();
        previousLines = LoggedLines(FSite->Server().Output(), "dora@corp");
    }
    // Nothing of the refused runs is the backup owner's.
    for (const TKsActionsHistoryStruct& entry : FSite->History()) {
        EXPECT_NE(+entry.BackupID, foreign) << "run #" << +entry.ActionID;
    }
}
