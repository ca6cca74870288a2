// A run of the owner claims his backup from another user's transaction, against vaultrun: a
// user who may only restore holds the owner's backup in a restore that moves no data (it checks
// its transaction and lists versions every 2 s, and may stall a download too), and the owner's
// run, refused at first, gets the backup within the idle limit of that first refused try; the
// co-user's client is answered 537 with the reason, his restore is recorded as failed with it,
// and a kernel whose restore is ended so tells its host once; a commit the co-user sent when the
// claim came is answered as what the history records. vaultrun's session timer runs at 3 s, so
// the idle limit is 21 s rather than the product's 70 s.
// The owner's scheduled runs, one try each, get the backup from a co-user who holds on to it in
// a loop: the kernel waits for the backup while its claim ends the co-user's restore (there the
// timer runs at 1 s: an idle limit of 7 s).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupStack.h"
#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksHostMailSite.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kTickMs = 3000;
constexpr int32_t kIdleLimitSeconds = 7 * kTickMs / 1000; // vaultrun's 7 ticks
constexpr char kPassword[] = "a co-user's own secret";
constexpr char kForOwner[] = "ended by the server so that the owner could run";

// A co-user's restore that moves no data: on a connection of its own it checks its transaction
// and lists the root's versions every 2 s, until the server refuses one of them (kept) or the
// loop is stopped.
class TQuietRestore {
public:
    TQuietRestore(TKsVaultrunSite& Site, int64_t Session, int64_t Backup, int64_t Root)
        : FSession(Session), FClient(FConnection, Session)
    {
        FConnection.Connect("127.0.0.1", Site.Port());
        FConnection.SetReadTimeout(120000);
        FClient.StartTransaction(Backup, tkRestore);
        FClient.SetCurrentRoot(Root);
        FThread = std::thread([this] { Loop(); });
    }
    ~TQuietRestore()
    {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FStop = true;
        }
        FWake.notify_all();
        FThread.join();
    }
    TQuietRestore(const TQuietRestore&) = delete;
    TQuietRestore& operator=(const TQuietRestore&) = delete;

    int Rounds() const { return FRounds.load(); }
    // The code and text of the server's refusal (0 and "" while none came; -1 for a
    // connection that failed).
    int32_t RefusalCode() const
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FCode;
    }
    std::string RefusalText() const
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FText;
    }

private:
    void Loop()
    {
        for (;;) {
            try {
                TKsBackupStack::WriteCheckTransactionContextRequest(FConnection, FSession, 0);
                TKsStackBase::ExpectOk(FConnection);
                TKsVersionsListParams params;
                params.Date = Now() + 1;
                TKsBackupStack::WriteGetRootVersionsRequest(FConnection, FSession, params);
                TKsFileVersionItems items;
                TKsBackupStack::ReadGetRootVersionsResponse(FConnection, items);
                ++FRounds;
            } catch (const EKsProtocolError& E) {
                std::lock_guard<std::mutex> guard(FLock);
                FCode = E.Code();
                FText = E.what();
                return;
            } catch (const std::exception& E) {
                std::lock_guard<std::mutex> guard(FLock);
                FCode = -1;
                FText = E.what();
                return;
            }
            std::unique_lock<std::mutex> guard(FLock);
            if (FWake.wait_for(guard, std::chrono::seconds(2), [this] { return FStop; })) {
                return;
            }
        }
    }

    const int64_t FSession;
    TKsClientConnection FConnection;
    TKsUploadClient FClient;
    std::atomic<int> FRounds{0};
    mutable std::mutex FLock;
    std::condition_variable FWake;
    bool FStop = false;
    int32_t FCode = 0;
    std::string FText;
    std::thread FThread;
};

class HostOwnersClaim : public KernelTest {
protected:
    static void SetUpTestSuite()
    {
        TKsVaultrunConfig config;
        config.SessionTickMs = kTickMs;
        // A commit whose request is held below waits longer than the claim takes to come.
        config.ExtraSystemSettings = "MessageTimeout=600\n";
        FSite = std::make_unique<TKsVaultrunSite>(config);
    }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // The refusal of a start of Kind on BackupID; code 0 when it was admitted.
    static EKsProtocolError RefusedStart(TKsUploadClient& Client, int64_t BackupID, TKsTransactionKind Kind)
    {
        try {
            Client.StartTransaction(BackupID, Kind);
        } catch (const EKsProtocolError& E) {
            return E;
        }
        return EKsProtocolError(0, "");
    }

    // The owner's run tries its backup every 2 s until it is admitted (true), every refusal
    // 550, for at most Limit; the sessions of KeepAlive stay alive meanwhile, as their clients'
    // watchdogs keep them. Elapsed: from the first refused try to the admission.
    static bool OwnerGetsBackup(TKsUploadClient& Owner, int64_t BackupID, const std::vector<int64_t>& KeepAlive,
                                std::chrono::seconds Limit, std::chrono::steady_clock::duration& Elapsed)
    {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < Limit) {
            const EKsProtocolError answer = RefusedStart(Owner, BackupID, tkBackup);
            if (answer.Code() == 0) {
                Elapsed = std::chrono::steady_clock::now() - start;
                return true;
            }
            EXPECT_EQ(answer.Code(), 550) << answer.what();
            if (answer.Code() != 550) {
                return false;
            }
            TKsConnectionSettings settings = FSite->Settings();
            for (const int64_t session : KeepAlive) {
                ksbWatchDog(settings, session);
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        return false;
    }

    // The history record of UserID's latest restore of BackupID; false when there is none.
    static bool LatestRestore(int64_t UserID, int64_t BackupID, TKsActionsHistoryStruct& Record, size_t& Count)
    {
        Count = 0;
        for (const TKsActionsHistoryStruct& item : FSite->HistoryOf(UserID)) {
            if (item.BackupID == BackupID && item.ActionClass == tkRestore) {
                ++Count;
                Record = item;
            }
        }
        return Count > 0;
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

} // namespace

// Checks and listings keep nothing once the owner asks, and neither does a download its client
// stopped reading: the owner's refused run gets the backup within the idle limit (and a tick,
// and its own retry) of its first try, whatever the co-user keeps sending. Meanwhile no other
// restore of his is admitted on the claimed backup. While nobody asks, the same restore is not
// cut.
TEST_F(HostOwnersClaim, AnotherUsersRestoreThatMovesNoDataYieldsToTheOwner)
{
    struct TCase {
        const char* Name;
        const char* CoUser;
        bool StallDownload; // besides the loop, a download its client never reads
        bool QuietFirst;    // nobody asks for longer than the idle limit first
    };
    const TCase cases[] = {
        {"checks and listings", "dora", false, true},
        {"a stalled download", "emil", true, false},
    };
    // Everything the site's own session makes is made first: its session is not kept alive
    // through the waits below.
    struct TMade {
        int64_t Backup = -1;
        int64_t Root = -1;
        int64_t CoUser = -1;
    };
    std::vector<TMade> made;
    for (const TCase& test : cases) {
        TMade one;
        one.Backup = FSite->CreateBackup(std::string("Claimed by its owner, ") + test.Name);
        one.Root = FSite->AddRoot(one.Backup, std::string("/data/claimed/") + test.CoUser);
        FSite->UploadFiles(one.Backup, one.Root, 3);
        one.CoUser = FSite->AddSharingUser(test.CoUser, kPassword, one.Backup, false, true, false);
        ASSERT_GT(one.CoUser, 0);
        made.push_back(one);
    }
    for (size_t index = 0; index < std::size(cases); ++index) {
        const TCase& test = cases[index];
        SCOPED_TRACE(test.Name);
        const int64_t backup = made[index].Backup;
        const int64_t root = made[index].Root;
        const int64_t coUser = made[index].CoUser;
        const std::string login = std::string(test.CoUser) + "@corp";
        const int64_t coSession = FSite->OpenSession(login, kPassword);
        TQuietRestore quiet(*FSite, coSession, backup, root);

        std::unique_ptr<TKsConnection> stalled;
        if (test.StallDownload) {
            stalled = FSite->Connect();
            TKsVersionsListParams params;
            params.Date = Now() + 1;
            TKsBackupStack::WriteGetRootVersionsRequest(*stalled, coSession, params);
            TKsFileVersionItems items;
            TKsBackupStack::ReadGetRootVersionsResponse(*stalled, items);
            ASSERT_FALSE(items.empty());
            // The server sends the file's answer and its first block's header, and waits for a
            // go-ahead that never comes.
            TKsBackupStack::WriteGetFileRequest(*stalled, coSession, items.front().VersionID, 0);
        }
        if (test.QuietFirst) {
            // Longer than the idle limit with nobody asking: the restore is still the co-user's.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kIdleLimitSeconds + 6);
            while (std::chrono::steady_clock::now() < until) {
                TKsConnectionSettings settings = FSite->Settings();
                ksbWatchDog(settings, coSession);
                std::this_thread::sleep_for(std::chrono::seconds(2));
            }
            ASSERT_EQ(quiet.RefusalCode(), 0) << quiet.RefusalText();
        }

        const int64_t ownerSession = FSite->OpenSession(TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword);
        auto ownerConnection = FSite->Connect();
        TKsUploadClient owner(*ownerConnection, ownerSession);
        const EKsProtocolError first = RefusedStart(owner, backup, tkBackup);
        ASSERT_EQ(first.Code(), 550) << first.what();
        // The co-user cannot stretch the claim with a restore of another session: restores run
        // side by side, but not on a backup its owner waits for.
        const int64_t secondSession = FSite->OpenSession(login, kPassword);
        auto secondConnection = FSite->Connect();
        TKsUploadClient second(*secondConnection, secondSession);
        const EKsProtocolError beside = RefusedStart(second, backup, tkRestore);
        EXPECT_EQ(beside.Code(), 550) << beside.what();

        std::chrono::steady_clock::duration elapsed{};
        const bool admitted = OwnerGetsBackup(owner, backup, {coSession, secondSession},
                                              std::chrono::seconds(180), elapsed);
        ASSERT_TRUE(admitted) << FSite->Server().Output();
        // The bound is the idle limit after the first refused try; a tick of the timer, the
        // owner's own pace and a loaded machine's delays come on top of it.
        EXPECT_LT(elapsed, std::chrono::seconds(3 * kIdleLimitSeconds + 30));
        owner.Commit();

        // The co-user's client hears that the server ended his restore, and why (a command the
        // end cut, in flight then, meets the connection's end instead).
        ASSERT_TRUE(WaitUntil([&] { return quiet.RefusalCode() != 0; }, std::chrono::seconds(60)));
        EXPECT_TRUE(quiet.RefusalCode() == 537 || quiet.RefusalCode() == -1) << quiet.RefusalText();
        const std::string reason = Format("The restore transaction on backup #%d was %s.", backup, kForOwner);
        if (quiet.RefusalCode() == 537) {
            EXPECT_NE(quiet.RefusalText().find(reason), std::string::npos) << quiet.RefusalText();
        }
        {
            auto probe = FSite->Connect();
            TKsBackupStack::WriteCheckTransactionContextRequest(*probe, coSession, 0);
            try {
                TKsStackBase::ExpectOk(*probe);
                ADD_FAILURE() << "the ended transaction was checked";
            } catch (const EKsProtocolError& E) {
                EXPECT_EQ(E.Code(), 537) << E.what();
                EXPECT_NE(std::string(E.what()).find(reason), std::string::npos) << E.what();
            }
        }
        if (stalled) {
            // The stalled download was cut: what the server had sent, then the connection's end.
            stalled->SetReadTimeout(60000);
            bool ended = false;
            try {
                for (int lines = 0; lines < 1000; ++lines) {
                    TKsStackBase::ReadLine(*stalled);
                }
            } catch (const EKsReadTimeout&) {
                ended = false;
            } catch (const std::exception&) {
                ended = true;
            }
            EXPECT_TRUE(ended);
        }
        const std::string output = FSite->Server().Output();
        // One warning for the end: the restore's failed-run line, with why it ended.
        EXPECT_NE(output.find(Format("by user \"%s\" failed: interrupted: %s", login, reason)), std::string::npos)
            << output;

        // His restore is a failed one, and its report says why.
        TKsActionsHistoryStruct record{};
        size_t count = 0;
        ASSERT_TRUE(LatestRestore(coUser, backup, record, count));
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(+record.TransactionEnd, 1);
        const std::string report = FSite->OperationReport(record.ActionID, FFolder.File(std::string(test.CoUser) + ".xml"));
        EXPECT_NE(report.find(kForOwner), std::string::npos) << report;
    }
}

// A kernel whose restore the server ended for the owner says so once: the host hears the
// server's reason, the run fails with it in its alert, and neither a file's refusal nor the
// failed ends of the transaction that is no more follow. It fails the files in hand and those
// the end left untried, and tells the server after the end of them and of the files it wrote:
// the history and the report count and name the same files as the host, each once.
TEST_F(HostOwnersClaim, AKernelWhoseRestoreWasEndedForTheOwnerSaysSoOnce)
{
    const int64_t backup = FSite->CreateBackup("Restored while claimed");
    const int64_t root = FSite->AddRoot(backup, "/data/restored");
    FSite->UploadFiles(backup, root, 3);
    const int64_t coUser = FSite->AddSharingUser("fred", kPassword, backup, false, true, false);
    ASSERT_GT(coUser, 0);

    // The co-user's restore is held inside its transaction: its first file's query is held back.
    TKsRecordingRelay relay(FSite->Port());
    relay.ArmFault(TKsRelayFault::Stall, "<Query GetFile", TKsRelaySide::FromClient, 0);
    const std::string target = FFolder.File("target");
    fs::create_directories(target);
    const std::vector<std::string> options = {"--server",    "127.0.0.1:" + std::to_string(relay.Port()),
                                              "--user",      "fred@corp",
                                              "--password",  kPassword,
                                              "--backup-id", std::to_string(backup),
                                              "--op",        "restore",
                                              "--target",    std::to_string(root) + ":" + target};
    const std::string hostFolder = FFolder.File("host");
    fs::create_directories(hostFolder);
    fs::remove(ProfileFile("alerts/kshost.ksa"));
    TKsHostProcess run(options, hostFolder, ConfigHome(), RuntimeDir());
    ASSERT_TRUE(WaitUntil([&] { return relay.FaultHit(); }, std::chrono::seconds(120))) << run.Lines().size();

    const int64_t ownerSession = FSite->OpenSession(TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword);
    auto ownerConnection = FSite->Connect();
    TKsUploadClient owner(*ownerConnection, ownerSession);
    std::chrono::steady_clock::duration elapsed{};
    ASSERT_TRUE(OwnerGetsBackup(owner, backup, {}, std::chrono::seconds(180), elapsed))
        << FSite->Server().Output();
    owner.Commit();
    relay.Resume();
    const THostRun ended = run.Finish();
    EXPECT_NE(ended.ExitCode, 0) << ended.Output;

    const std::vector<std::string> told = ended.LinesOf("OnFileError");
    ASSERT_EQ(told.size(), 1u) << ended.Output;
    EXPECT_NE(EventPath(told[0]).find(Format("The restore transaction on backup #%d was %s.", backup, kForOwner)),
              std::string::npos)
        << told[0];
    EXPECT_EQ(ended.LinesOf("OnRestoreFailed").size(), 1u) << ended.Output;
    for (const char* slot : {"OnRollbackFailed", "OnTerminateFailed", "OnCommitFailed"}) {
        EXPECT_TRUE(ended.LinesOf(slot).empty()) << slot << "\n" << ended.Output;
    }
    const std::string alert = KshostAlertText(ConfigHome());
    EXPECT_NE(alert.find(kForOwner), std::string::npos) << alert;
    EXPECT_NE(alert.find("(537)"), std::string::npos) << alert;
    // Every file of the root named once, written or failed: the files in hand when the end came
    // and those it left untried failed.
    std::set<std::string> written;
    std::set<std::string> failedFiles;
    for (const std::string& line : ended.LinesOf("OnRestoreFileDone")) {
        EXPECT_TRUE(written.insert(EventPath(line)).second) << line;
    }
    for (const std::string& line : ended.LinesOf("OnRestoreFileFailed")) {
        EXPECT_TRUE(failedFiles.insert(EventPath(line)).second) << line;
        EXPECT_EQ(written.count(EventPath(line)), 0u) << line;
    }
    EXPECT_EQ(written.size() + failedFiles.size(), 3u) << ended.Output;
    EXPECT_GE(failedFiles.size(), 1u) << ended.Output;

    // One failed restore in the history, with the reason in its report; both count what the
    // host did, the files written after the end too, and the report names each file once.
    TKsActionsHistoryStruct record{};
    size_t count = 0;
    ASSERT_TRUE(LatestRestore(coUser, backup, record, count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(+record.TransactionEnd, 1);
    EXPECT_EQ(+record.Erroneous, static_cast<int64_t>(failedFiles.size()));
    EXPECT_EQ(+record.Updated, static_cast<int64_t>(written.size()));
    const std::string report = FSite->OperationReport(record.ActionID, FFolder.File("fred.xml"));
    EXPECT_NE(report.find(kForOwner), std::string::npos) << report;
    EXPECT_NE(report.find("<ErrorsFile>" + std::to_string(failedFiles.size()) + "</ErrorsFile>"), std::string::npos)
        << report;
    EXPECT_NE(report.find("<DownloadedContent>" + std::to_string(written.size()) + "</DownloadedContent>"),
              std::string::npos)
        << report;
    for (const std::set<std::string>* files : {&written, &failedFiles}) {
        for (const std::string& name : *files) {
            size_t named = 0;
            for (size_t at = report.find("<File>" + name + "</File>"); at != std::string::npos;
                 at = report.find("<File>" + name + "</File>", at + 1)) {
                ++named;
            }
            EXPECT_EQ(named, 1u) << name << "\n" << report;
        }
    }

    // One line of the log for the end, at the warning level the site logs: the restore's
    // failed-run line. The commands it cut off are information.
    const std::string failed = Format("by user \"fred@corp\" failed: interrupted: The restore transaction on backup #%d",
                                      backup);
    ASSERT_TRUE(WaitUntil([&] { return FSite->Server().Output().find(failed) != std::string::npos; },
                          std::chrono::seconds(30)))
        << FSite->Server().Output();
    std::istringstream log(FSite->Server().Output());
    size_t lines = 0;
    for (std::string line; std::getline(log, line);) {
        lines += line.find("fred@corp") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u) << FSite->Server().Output();
}

// A commit the co-user sent before the claim ended his restore is never left unanswered: it is
// neither cut nor refused as it starts, and waits at the transaction's gate for the claim's end.
// Whichever of the two ends the restore, the client hears it and the history agrees: a commit
// answered OK is a completed restore with no word of the claim, a commit answered 537 with the
// claim's reason is a failed restore whose report gives that reason. The server's answer is
// held either by the commit's request, whose end comes only once the owner got the backup, or
// by a download of the same session that holds the transaction while its client reads nothing.
TEST_F(HostOwnersClaim, ACommitMetByTheClaimIsAnsweredAsTheHistoryRecordsIt)
{
    struct TCase {
        const char* Name;
        const char* CoUser;
        bool HeldRequest; // else held behind a stalled download
    };
    const TCase cases[] = {
        {"the commit's request held", "gina", true},
        {"the commit behind a stalled download", "hugo", false},
    };
    struct TMade {
        int64_t Backup = -1;
        int64_t Root = -1;
        int64_t CoUser = -1;
    };
    std::vector<TMade> made;
    for (const TCase& test : cases) {
        TMade one;
        one.Backup = FSite->CreateBackup(std::string("Committed while claimed, ") + test.Name);
        one.Root = FSite->AddRoot(one.Backup, std::string("/data/committed/") + test.CoUser);
        FSite->UploadFiles(one.Backup, one.Root, 2);
        one.CoUser = FSite->AddSharingUser(test.CoUser, kPassword, one.Backup, false, true, false);
        ASSERT_GT(one.CoUser, 0);
        made.push_back(one);
    }
    for (size_t index = 0; index < std::size(cases); ++index) {
        const TCase& test = cases[index];
        SCOPED_TRACE(test.Name);
        const int64_t backup = made[index].Backup;
        const int64_t root = made[index].Root;
        const std::string login = std::string(test.CoUser) + "@corp";
        const int64_t coSession = FSite->OpenSession(login, kPassword);
        auto coConnection = FSite->Connect();
        TKsUploadClient coUser(*coConnection, coSession);
        coUser.StartTransaction(backup, tkRestore);
        coUser.SetCurrentRoot(root);

        std::unique_ptr<TKsConnection> stalled;
        if (!test.HeldRequest) {
            stalled = FSite->Connect();
            TKsVersionsListParams params;
            params.Date = Now() + 1;
            TKsBackupStack::WriteGetRootVersionsRequest(*stalled, coSession, params);
            TKsFileVersionItems items;
            TKsBackupStack::ReadGetRootVersionsResponse(*stalled, items);
            ASSERT_FALSE(items.empty());
            // Its answer's first line shows the download under way: it holds the transaction
            // until the go-ahead that never comes.
            TKsBackupStack::WriteGetFileRequest(*stalled, coSession, items.front().VersionID, 0);
            stalled->SetReadTimeout(60000);
            TKsStackBase::ReadLine(*stalled);
        }
        auto committing = FSite->Connect();
        committing->SetReadTimeout(300000);
        if (test.HeldRequest) {
            TKsStackBase::SendQueryLine(*committing, "CommitTransaction", true, false, coSession);
        } else {
            TKsMessage commit;
            commit.Status.Kind = stQuery;
            commit.Status.Text = "CommitTransaction";
            commit.Status.SessionID = coSession;
            TKsStackBase::WriteMessage(*committing, commit);
        }

        const int64_t ownerSession = FSite->OpenSession(TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword);
        auto ownerConnection = FSite->Connect();
        TKsUploadClient owner(*ownerConnection, ownerSession);
        std::chrono::steady_clock::duration elapsed{};
        ASSERT_TRUE(OwnerGetsBackup(owner, backup, {coSession}, std::chrono::seconds(180), elapsed))
            << FSite->Server().Output();
        owner.Commit();
        if (test.HeldRequest) {
            committing->Write(std::string_view("\r\n\r\n"));
        }

        // A definite answer, on the commit's own connection.
        int32_t code = 0;
        std::string text;
        try {
            TKsStackBase::ExpectOk(*committing);
        } catch (const EKsProtocolError& E) {
            code = E.Code();
            text = E.what();
        } catch (const std::exception& E) {
            FAIL() << "the commit was left unanswered: " << E.what() << "\n" << FSite->Server().Output();
        }
        const std::string reason = Format("The restore transaction on backup #%d was %s.", backup, kForOwner);
        if (test.HeldRequest) {
            // The claim ended the restore while the request was still coming.
            EXPECT_EQ(code, 537) << text;
        }
        EXPECT_TRUE(code == 0 || code == 537) << code << " " << text;

        TKsActionsHistoryStruct record{};
        size_t count = 0;
        ASSERT_TRUE(LatestRestore(made[index].CoUser, backup, record, count));
        EXPECT_EQ(count, 1u);
        const std::string report =
            FSite->OperationReport(record.ActionID, FFolder.File(std::string(test.CoUser) + ".xml"));
        if (code == 537) {
            EXPECT_NE(text.find(reason), std::string::npos) << text;
            EXPECT_EQ(+record.TransactionEnd, 1);
            EXPECT_NE(report.find(kForOwner), std::string::npos) << report;
        } else {
            EXPECT_EQ(+record.TransactionEnd, 0);
            EXPECT_EQ(report.find(kForOwner), std::string::npos) << report;
        }
        // Nothing of the restore is open any more: a later check is told the same.
        TKsBackupStack::WriteCheckTransactionContextRequest(*committing, coSession, 0);
        try {
            TKsStackBase::ExpectOk(*committing);
            ADD_FAILURE() << "the ended restore was checked";
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), code == 537 ? 537 : 503) << E.what();
        }
    }
}

namespace {

// A server whose session timer runs at 1 s: its idle limit is 7 s.
constexpr int32_t kShortTickMs = 1000;
constexpr int kShortIdleSeconds = 7 * kShortTickMs / 1000;
// How long the owner's run waits for its backup at most once its first try was refused, as the
// README states it: the idle limit, a tick of the session timer and the kernel's longest pause
// between its tries (8 s).
constexpr std::chrono::seconds kOwnersBound{kShortIdleSeconds + kShortTickMs / 1000 + 8};
// What a busy machine may add to it (a late tick, a slow start of the run).
constexpr std::chrono::seconds kBusySlack{20};
// The owner's host lets its run wait this long for a place or for the backup.
constexpr int kOwnersLimitWait = 120;
constexpr char kBackupWaitTold[] = "The backup is in use on the server; the run waits for it, up to 120 s: ";

// A co-user who holds on to the owner's backup: in a session of his own he keeps a restore of
// it open, checking it and listing its versions every second (no data moves), and opens a new
// one whenever the server ended his or refused it. With TryBackups (he has the backup right), he
// also tries a backup of it in a second session every second, ending at once one that is
// admitted. Both sessions are kept alive as his client's watchdog would keep them. Stops when it
// goes.
class TCoUserHold {
public:
    TCoUserHold(TKsVaultrunSite& Site, const std::string& Login, const std::string& Password, int64_t Backup,
                int64_t Root, bool TryBackups)
        : FSite(Site), FSettings(Site.Settings()), FBackup(Backup), FRoot(Root), FTryBackups(TryBackups)
    {
        FRestoreSession = Site.OpenSession(Login, Password);
        if (TryBackups) {
            FBackupSession = Site.OpenSession(Login, Password);
        }
        FThread = std::thread([this] { Loop(); });
    }
    ~TCoUserHold()
    {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FStop = true;
        }
        FWake.notify_all();
        FThread.join();
    }
    TCoUserHold(const TCoUserHold&) = delete;
    TCoUserHold& operator=(const TCoUserHold&) = delete;

    // Whether his restore is open now, as his latest round found it.
    bool RestoreOpen() const { return FOpen.load(); }
    // The restores the server admitted, and those it ended (537).
    int RestoresOpened() const { return FOpened.load(); }
    int RestoresEnded() const { return FEnded.load(); }
    // The refusals of his tries, in order.
    std::vector<std::string> Refusals() const
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FRefusals;
    }

private:
    struct TLink {
        std::unique_ptr<TKsClientConnection> Connection;
        std::unique_ptr<TKsUploadClient> Client;
    };
    // A link connected when it was not; false when the server cannot be reached now.
    bool Connected(TLink& Link, int64_t Session)
    {
        if (Link.Client) {
            return true;
        }
        try {
            Link.Connection = FSite.Connect();
            Link.Client = std::make_unique<TKsUploadClient>(*Link.Connection, Session);
            return true;
        } catch (const std::exception& E) {
            Refused(std::string("no connection: ") + E.what());
            return false;
        }
    }
    static void Drop(TLink& Link)
    {
        Link.Client.reset();
        Link.Connection.reset();
    }
    void Refused(const std::string& Text)
    {
        std::lock_guard<std::mutex> guard(FLock);
        FRefusals.push_back(Text);
    }
    // One round of the restore's session: its checks while it is open, a new start otherwise.
    void RestoreRound(TLink& Link)
    {
        if (!Connected(Link, FRestoreSession)) {
            return;
        }
        if (FOpen.load()) {
            try {
                TKsBackupStack::WriteCheckTransactionContextRequest(*Link.Connection, FRestoreSession, 0);
                TKsStackBase::ExpectOk(*Link.Connection);
                TKsVersionsListParams params;
                params.Date = Now() + 1;
                TKsBackupStack::WriteGetRootVersionsRequest(*Link.Connection, FRestoreSession, params);
                TKsFileVersionItems items;
                TKsBackupStack::ReadGetRootVersionsResponse(*Link.Connection, items);
                return;
            } catch (const EKsProtocolError& E) {
                FOpen.store(false);
                if (E.Code() == kKsTransactionEndedByServer) {
                    ++FEnded;
                }
            } catch (const std::exception&) {
                // A command the server's end cut: the connection is gone with it.
                FOpen.store(false);
                ++FEnded;
                Drop(Link);
                if (!Connected(Link, FRestoreSession)) {
                    return;
                }
            }
        }
        try {
            Link.Client->StartTransaction(FBackup, tkRestore);
            Link.Client->SetCurrentRoot(FRoot);
            FOpen.store(true);
            ++FOpened;
        } catch (const EKsProtocolError& E) {
            Refused(E.what());
        } catch (const std::exception&) {
            Drop(Link);
        }
    }
    void BackupRound(TLink& Link)
    {
        if (!Connected(Link, FBackupSession)) {
            return;
        }
        try {
            Link.Client->StartTransaction(FBackup, tkBackup);
            Link.Client->Rollback();
        } catch (const EKsProtocolError& E) {
            Refused(E.what());
        } catch (const std::exception&) {
            Drop(Link);
        }
    }
    void Loop()
    {
        TLink restore;
        TLink backup;
        for (;;) {
            TKsConnectionSettings settings = FSettings;
            ksbWatchDog(settings, FRestoreSession);
            if (FTryBackups) {
                ksbWatchDog(settings, FBackupSession);
            }
            RestoreRound(restore);
            if (FTryBackups) {
                BackupRound(backup);
            }
            std::unique_lock<std::mutex> guard(FLock);
            if (FWake.wait_for(guard, std::chrono::seconds(1), [this] { return FStop; })) {
                return;
            }
        }
    }

    TKsVaultrunSite& FSite;
    const TKsConnectionSettings FSettings;
    const int64_t FBackup;
    const int64_t FRoot;
    const bool FTryBackups;
    int64_t FRestoreSession = -1;
    int64_t FBackupSession = -1;
    std::atomic<bool> FOpen{false};
    std::atomic<int> FOpened{0};
    std::atomic<int> FEnded{0};
    mutable std::mutex FLock;
    std::condition_variable FWake;
    bool FStop = false;
    std::vector<std::string> FRefusals;
    std::thread FThread;
};

// What one scheduled run of the owner showed.
struct TOwnersRun {
    THostRun Ended;
    std::vector<std::string> WaitsTold; // what its host heard of its wait for the backup
    // From the moment its host heard of the wait to its transaction's start (zero when it never
    // waited or never started).
    std::chrono::steady_clock::duration Waited{};
    bool Started = false;
};

class HostOwnersScheduledRun : public KernelTest {
protected:
    static void SetUpTestSuite()
    {
        TKsVaultrunConfig config;
        config.SessionTickMs = kShortTickMs;
        FSite = std::make_unique<TKsVaultrunSite>(config);
    }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // kshost's backup of Backup as its owner, as a schedule starts it: one run, which waits at
    // most kOwnersLimitWait seconds. Its host's events are watched while it runs.
    TOwnersRun RunOwnersBackup(int64_t Backup, const std::string& Name)
    {
        std::vector<std::string> options = KshostLogin(FSite->Port(), Backup);
        for (const std::string& option : {std::string("--op"), std::string("backup"), std::string("--limit-wait"),
                                          std::to_string(kOwnersLimitWait)}) {
            options.push_back(option);
        }
        const std::string folder = FFolder.File("owner-" + Name);
        fs::create_directories(folder);
        TOwnersRun result;
        TKsHostProcess run(options, folder, ConfigHome(), RuntimeDir());
        std::optional<std::chrono::steady_clock::time_point> told;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kOwnersLimitWait + 60);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> lines = run.Lines();
            const auto has = [&](const std::string& Text) {
                return std::any_of(lines.begin(), lines.end(),
                                   [&](const std::string& Line) { return Line.find(Text) != std::string::npos; });
            };
            if (!told && has(kBackupWaitTold)) {
                told = std::chrono::steady_clock::now();
            }
            if (has("OnTransactionStarted")) {
                result.Started = true;
                if (told) {
                    result.Waited = std::chrono::steady_clock::now() - *told;
                }
                break;
            }
            if (has("OnTransactionFailed") || has("OnBackupFailed") || has("OnSessionFailed")) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        result.Ended = run.Finish();
        for (const std::string& line : result.Ended.LinesOf("OnSocketConnectFailed")) {
            for (const std::string& text : HostEventTexts(line)) {
                if (text.find(kBackupWaitTold) != std::string::npos) {
                    result.WaitsTold.push_back(text);
                }
            }
        }
        return result;
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

} // namespace

// The owner's backup runs on a schedule, one try each, hours apart as far as the server can
// tell (more than twice its idle limit), while a co-user holds on to the backup as he may: a
// restore-only co-user who reopens his restore whenever it is ended, or a co-user with the backup
// right who also tries a backup of his own in a second session (kept out by his own restore, he
// claims nothing). Each of the owner's runs is refused at first, tells its host once that it
// waits for the backup and who holds it, and gets it within the bound; the co-user's restore is
// ended for it each time, and no refusal names the refused user as the one the backup waits for.
TEST_F(HostOwnersScheduledRun, EachOneTryRunOfTheOwnerGetsTheBackupWithinTheBound)
{
    struct TCase {
        const char* Name;
        const char* CoUser;
        bool BackupRight;
    };
    const TCase cases[] = {
        {"a restore-only co-user reopening his restore", "ida", false},
        {"a co-user with the backup right claiming in a loop", "jon", true},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const std::string tree = FFolder.File(std::string("tree-") + test.CoUser);
        fs::create_directories(tree);
        WriteTextFile(tree + "/plan.txt", std::string("the owner's plan, held by ") + test.CoUser);
        const int64_t backup = FSite->CreateBackup(std::string("Scheduled, ") + test.Name);
        const int64_t root = FSite->AddRoot(backup, tree);
        FSite->UploadFiles(backup, root, 2);
        const std::string login = std::string(test.CoUser) + "@corp";
        ASSERT_GT(FSite->AddSharingUser(test.CoUser, kPassword, backup, test.BackupRight, true, false), 0);

        TCoUserHold hold(*FSite, login, kPassword, backup, root, test.BackupRight);
        std::optional<std::chrono::steady_clock::time_point> previousStart;
        int opened = 0;
        for (int index = 0; index < 2; ++index) {
            SCOPED_TRACE(index);
            // The run comes more than twice the idle limit after the previous one, and the
            // co-user holds the backup again by then, in a restore opened since.
            if (previousStart) {
                std::this_thread::sleep_until(*previousStart + std::chrono::seconds(2 * kShortIdleSeconds + 2));
            }
            ASSERT_TRUE(WaitUntil([&] { return hold.RestoreOpen() && hold.RestoresOpened() > opened; },
                                  std::chrono::seconds(60)))
                << FSite->Server().Output();
            opened = hold.RestoresOpened();
            previousStart = std::chrono::steady_clock::now();
            const int ended = hold.RestoresEnded();
            const TOwnersRun run = RunOwnersBackup(backup, std::string(test.CoUser) + std::to_string(index));

            EXPECT_EQ(run.Ended.ExitCode, 0) << run.Ended.Output;
            EXPECT_EQ(run.Ended.LinesOf("OnBackupSucceeded").size(), 1u) << run.Ended.Output;
            ASSERT_TRUE(run.Started) << run.Ended.Output << "\n" << FSite->Server().Output();
            // Told once, naming who holds the backup: the co-user's restore, never the owner.
            ASSERT_EQ(run.WaitsTold.size(), 1u) << run.Ended.Output;
            const std::string told = run.WaitsTold[0];
            EXPECT_NE(told.find(Format("Backup currently in use. It is held by a restore of user \"%s\".", login)),
                      std::string::npos)
                << told;
            EXPECT_EQ(told.find(TKsVaultrunSite::kUserLogin), std::string::npos) << told;
            EXPECT_LT(run.Waited, kOwnersBound + kBusySlack) << run.Ended.Output;
            // The co-user's restore was ended for the owner (his next round finds it so).
            EXPECT_TRUE(WaitUntil([&] { return hold.RestoresEnded() > ended; }, std::chrono::seconds(30)));
        }
        // Whatever he was refused, no refusal named him as the one the backup waited for.
        for (const std::string& refusal : hold.Refusals()) {
            EXPECT_EQ(refusal.find(Format("awaited by a run of user \"%s\"", login)), std::string::npos) << refusal;
        }
    }
}
