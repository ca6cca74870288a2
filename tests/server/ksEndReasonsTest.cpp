// Every reason a transaction ends for, run through TKsTransactionSessionData::EndTransaction on
// a session of the programs' server, on a catalog and a storage account of the test's own:
// the operation record the end writes (how it ended, its errors), the event its report holds
// and the end's own log line, as the table at TKsEndReason gives them, for the client's ends
// and the server's, with the variants the table names. A reason added without a row here
// fails this test.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupStack.h"
#include "ksCacheEngine.h"
#include "ksClock.h"
#include "ksConnection.h"
#include "ksDbBackupExecs.h"
#include "ksEventRecords.h"
#include "ksLogger.h"
#include "ksMutex.h"
#include "ksScopeExit.h"
#include "ksServerFixture.h"
#include "ksServerHost.h"
#include "ksStreams.h"
#include "ksTempCatalog.h"
#include "ksTestSite.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"
#include "ksUploadClient.h"
#include "ksWildcards.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// The name of each end reason, for the rows' messages; nullptr for a value past the last one.
// Every reason is named, so that the compiler points a new one out here; the test then wants
// a row for it.
const char* ReasonName(TKsEndReason Reason)
{
    switch (Reason) {
    case erClientCommit:
        return "erClientCommit";
    case erClientRollback:
        return "erClientRollback";
    case erClientRollbackKeeping:
        return "erClientRollbackKeeping";
    case erClientEnd:
        return "erClientEnd";
    case erIdle:
        return "erIdle";
    case erClaimed:
        return "erClaimed";
    case erGivenUp:
        return "erGivenUp";
    case erSessionSilent:
        return "erSessionSilent";
    case erSessionRemoved:
        return "erSessionRemoved";
    case erUnacknowledged:
        return "erUnacknowledged";
    }
    return nullptr;
}

// The event of its end that the run's report holds.
enum class TEndEvent { None, Interrupted, GivenUp };

// What the server's ends report and log, "*" standing for a number the moment gives.
constexpr char kIdleWords[] = "The backup transaction on backup #* was ended by the server: its client was silent "
                              "for * s while another run waited for the backup.";
constexpr char kClaimWords[] = "The backup transaction was ended by the server so that another user could run.";
constexpr char kGivenUpReason[] = "the connection was lost before the start was answered";
constexpr char kSilentWords[] = "the client fell silent * s after its last command, its transaction was ended";
constexpr char kNeverAcknowledged[] = "the client never acknowledged the start: connection lost";
constexpr char kIdleLine[] = "ended: none of its own commands came for longer than the idle limit while another run "
                             "waited for the backup.";
constexpr char kClaimLine[] = "ended: a run of user \"bob\" was refused the backup for longer than the idle limit, or "
                              "meanwhile the transaction moved no data.";
constexpr char kGivenUpLine[] = "rolled back: its client gave the run up without having sent any of its commands.";
constexpr char kSilentLine[] = "ended: the client fell silent * s after its last command, its transaction was ended.";

// One end: the transaction it ends, its reason and the words it takes, and what it must leave.
struct TEndRow {
    const char* Name = "";
    TKsEndReason Reason = erClientCommit;
    TKsTransactionKind Kind = tkBackup;
    // The client sent a command of the transaction before its end (NoteTransactionCommand).
    bool Acknowledged = true;
    // The client reported the backup's only root missing: the run did nothing it was asked to.
    bool RootMissing = false;
    // The session ran and committed a run of the backup before this transaction: else another
    // session did, for a restore, which needs a backup that ran.
    bool EarlierRunInSession = false;
    const char* Text = "";
    const char* Claimant = "";
    // The record's end (kKsTerminaison...) and its errors.
    int32_t Terminaison = kKsTerminaisonCompleted;
    int64_t Errors = 0;
    TEndEvent Event = TEndEvent::None;
    // The event's text, "*" any run of characters. An end that reports two interruptions
    // shows the first of them, whichever the report's order of events puts first: either
    // Words or OtherWords.
    const char* Words = "";
    const char* OtherWords = nullptr;
    // The end's information line after "... on backup #N is "; nullptr when it logs none.
    const char* LogLine = nullptr;
};

constexpr int32_t kFailed = kKsTerminaisonFailed;

const TEndRow kRows[] = {
    {.Name = "a commit", .Reason = erClientCommit},
    // Its one error is the missing root the client reported, not the end's.
    {.Name = "a commit of a run that did nothing",
     .Reason = erClientCommit,
     .RootMissing = true,
     .Terminaison = kFailed,
     .Errors = 1},
    {.Name = "a rollback", .Reason = erClientRollback, .Terminaison = kFailed},
    {.Name = "a rollback keeping what was sent", .Reason = erClientRollbackKeeping, .Terminaison = kFailed},
    {.Name = "the client's end of a backup run", .Reason = erClientEnd, .Terminaison = kKsTerminaisonAbandoned},
    {.Name = "the client's end of a restore", .Reason = erClientEnd, .Kind = tkRestore},
    {.Name = "an idle end",
     .Reason = erIdle,
     .Terminaison = kFailed,
     .Errors = 1,
     .Event = TEndEvent::Interrupted,
     .Words = kIdleWords,
     .LogLine = kIdleLine},
    // It also reports erUnacknowledged's event: a second interruption, with its error.
    {.Name = "an idle end of a transaction never acknowledged",
     .Reason = erIdle,
     .Acknowledged = false,
     .Terminaison = kFailed,
     .Errors = 2,
     .Event = TEndEvent::Interrupted,
     .Words = kIdleWords,
     .OtherWords = kNeverAcknowledged,
     .LogLine = kIdleLine},
    {.Name = "a claim",
     .Reason = erClaimed,
     .Text = kClaimWords,
     .Claimant = "bob",
     .Terminaison = kFailed,
     .Errors = 1,
     .Event = TEndEvent::Interrupted,
     .Words = kClaimWords,
     .LogLine = kClaimLine},
    // The server ends a given-up run only while its start was never acknowledged.
    {.Name = "a run given up",
     .Reason = erGivenUp,
     .Acknowledged = false,
     .Text = kGivenUpReason,
     .Terminaison = kFailed,
     .Errors = 1,
     .Event = TEndEvent::GivenUp,
     .Words = kGivenUpReason,
     .LogLine = kGivenUpLine},
    {.Name = "a silent client",
     .Reason = erSessionSilent,
     .Terminaison = kFailed,
     .Errors = 1,
     .Event = TEndEvent::Interrupted,
     .Words = kSilentWords,
     .LogLine = kSilentLine},
    {.Name = "a session removed", .Reason = erSessionRemoved, .Terminaison = kFailed},
    {.Name = "a session removed in a transaction never acknowledged",
     .Reason = erSessionRemoved,
     .Acknowledged = false,
     .Terminaison = kFailed,
     .Errors = 1,
     .Event = TEndEvent::Interrupted,
     .Words = kNeverAcknowledged},
    {.Name = "a start never acknowledged",
     .Reason = erUnacknowledged,
     .Acknowledged = false,
     .Terminaison = kFailed,
     .Errors = 1,
     .Event = TEndEvent::Interrupted,
     .Words = kNeverAcknowledged},
};

// The text of the report's first Element; false when the report has none.
bool ReportElement(const std::string& Xml, const std::string& Element, std::string& Text)
{
    const std::string open = "<" + Element + ">";
    const size_t start = Xml.find(open);
    if (start == std::string::npos) {
        return false;
    }
    const size_t end = Xml.find("</" + Element + ">", start);
    if (end == std::string::npos) {
        return false;
    }
    Text = Xml.substr(start + open.size(), end - start - open.size());
    return true;
}

// The lines of Text, without their line ends.
std::vector<std::string> Lines(const std::string& Text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find('\n', start);
        if (end == std::string::npos) {
            end = Text.size();
        }
        std::string line = Text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The lines among Lines that hold Part.
std::vector<std::string> LinesWith(const std::vector<std::string>& Lines, const std::string& Part)
{
    std::vector<std::string> found;
    std::copy_if(Lines.begin(), Lines.end(), std::back_inserter(found),
                 [&](const std::string& Line) { return Line.find(Part) != std::string::npos; });
    return found;
}

class TKsEndReasonsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FAlice = FSite.AddUser("alice");
        FSite.CloseDb();
        // No idle removal runs during the test: only the test ends its transactions.
        TKsServerOptions options;
        options.SessionTickMs = 3600000;
        options.SessionMaxIdleTicks = 10; // the limit, 10 h, still fits the session timeout's 32 bits
        FServer = FSite.StartServer(options);
        ASSERT_TRUE(FServer->Active());
    }

    void TearDown() override
    {
        if (FServer) {
            FServer->SetActive(false);
        }
    }

    // The operation records of BackupId, as the catalog holds them now.
    TKsActionsHistoryStructs RecordsOf(int64_t BackupId)
    {
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
        EXPECT_TRUE(db.ConnectAndStart());
        TKsActionsHistoryStructs all;
        TKsDbBackupExecs(db).GetBackupExecs(true, all, 0, FAlice);
        db.EndTransactionAndDisconnect(1);
        TKsActionsHistoryStructs records;
        std::copy_if(all.begin(), all.end(), std::back_inserter(records),
                     [&](const TKsActionsHistoryStruct& Record) { return Record.BackupID == BackupId; });
        return records;
    }

    // The report stored with the operation record ExecId.
    std::string StoredReport(int64_t ExecId)
    {
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
        EXPECT_TRUE(db.ConnectAndStart());
        TKsMemoryStream report;
        TKsDbBackupExecs(db).GetBackupExecReport(report, ExecId);
        db.EndTransactionAndDisconnect(1);
        return report.AsString();
    }

    // Ends the transaction of Session for Row's reason as a command of the session would:
    // inside the session's command serializer, the transaction gate held alone.
    static bool EndAs(TKsTransactionSessionData& Session, const TEndRow& Row)
    {
        bool entered = false;
        Session.Serializer().Enter(entered);
        if (!entered) {
            ADD_FAILURE() << "the session's command serializer is closed";
            return false;
        }
        TScopeExit leave([&Session] { Session.Serializer().Leave(); });
        TKsWriteLock gate(Session.TransactionGate());
        return Session.EndTransaction(Row.Reason, Row.Text, Row.Claimant);
    }

    // Opens Row's transaction on a backup of its own in a new session of Alice's, ends it for
    // Row's reason and checks what the end left.
    void RunRow(const TEndRow& Row, int Index)
    {
        int64_t sessionId = -1;
        auto connection = TestLogin(FServer->BoundPort(), "alice@corp", sessionId);
        TKsUploadClient client(*connection, sessionId);
        const std::string backupName = Format("Ends %d", Index);
        const int64_t backupId = client.CreateBackup(backupName);
        if (Row.EarlierRunInSession) {
            client.StartTransaction(backupId, tkBackup);
            client.Commit();
        } else if (Row.Kind == tkRestore) {
            // Only a backup that ran is restored.
            int64_t earlierId = -1;
            auto earlier = TestLogin(FServer->BoundPort(), "alice@corp", earlierId);
            TKsUploadClient earlierClient(*earlier, earlierId);
            earlierClient.StartTransaction(backupId, tkBackup);
            earlierClient.Commit();
            SendQuery(*earlier, "TerminateSession", earlierId);
            ReadOk(*earlier);
        }
        client.StartTransaction(backupId, Row.Kind);
        if (Row.Acknowledged) {
            TKsBackupStack::WriteCheckTransactionContextRequest(*connection, sessionId, 0);
            ReadOk(*connection);
        }
        if (Row.RootMissing) {
            TKsClientEventRequest event;
            event.Class = 5;
            event.Content = "X:\\Gone";
            event.ClientDate = DateTimeToLocalSeconds(Now());
            TKsGatewayStack::WriteNotifyClientEventRequest(*connection, sessionId, event);
            ReadOk(*connection);
        }
        const size_t recordsBefore = RecordsOf(backupId).size();
        const size_t logBefore = FSite.MainLog().size();

        const auto session =
            std::dynamic_pointer_cast<TKsTransactionSessionData>(FServer->SessionManager().FindSessionData(sessionId));
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(session->InTransaction());
        EXPECT_TRUE(EndAs(*session, Row)) << "a step of the end failed";
        EXPECT_FALSE(session->InTransaction());
        // The log is written as each line comes: what the end logged is there now.
        const std::vector<std::string> logged = Lines(FSite.MainLog().substr(logBefore));
        // A client's end leaves its report to the session's end, which stores it with the record.
        SendQuery(*connection, "TerminateSession", sessionId);
        ReadOk(*connection);

        // One record, ended as the table says.
        const TKsActionsHistoryStructs records = RecordsOf(backupId);
        ASSERT_EQ(records.size(), recordsBefore + 1);
        const TKsActionsHistoryStruct record =
            *std::max_element(records.begin(), records.end(),
                              [](const auto& Left, const auto& Right) { return Left.ActionID < Right.ActionID; });
        EXPECT_EQ(+record.ActionClass, +Row.Kind);
        EXPECT_EQ(+record.TransactionEnd, Row.Terminaison);
        EXPECT_EQ(+record.Erroneous, Row.Errors);
        if (Row.EarlierRunInSession) {
            // The earlier run keeps its own report, stored as the second run began.
            const TKsActionsHistoryStruct earlier =
                *std::min_element(records.begin(), records.end(),
                                  [](const auto& Left, const auto& Right) { return Left.ActionID < Right.ActionID; });
            EXPECT_NE(StoredReport(earlier.ActionID).find("<BackupReport "), std::string::npos)
                << "the earlier run lost its report";
        }

        // Its report's event of the end.
        const std::string xml = StoredReport(record.ActionID);
        ASSERT_NE(xml.find("<BackupReport "), std::string::npos) << "no report was stored with the record: " << xml;
        EXPECT_EQ(xml.find("StartDate=\"-1\""), std::string::npos) << "the report lacks its session's start: " << xml;
        std::string interrupted;
        std::string givenUp;
        const bool hasInterrupted = ReportElement(xml, "OperationInterrupted", interrupted);
        const bool hasGivenUp = ReportElement(xml, "OperationGivenUp", givenUp);
        EXPECT_EQ(hasInterrupted, Row.Event == TEndEvent::Interrupted) << xml;
        EXPECT_EQ(hasGivenUp, Row.Event == TEndEvent::GivenUp) << xml;
        if (Row.Event != TEndEvent::None) {
            const std::string& words = Row.Event == TEndEvent::Interrupted ? interrupted : givenUp;
            EXPECT_TRUE(WildcardMatches(words, Row.Words) ||
                        (Row.OtherWords != nullptr && WildcardMatches(words, Row.OtherWords)))
                << words;
        }

        // The end's own line, at the information level, and none for the ends that log none.
        const std::vector<std::string> endLines = LinesWith(logged, Format(") on backup #%d is ", backupId));
        ASSERT_EQ(endLines.size(), Row.LogLine != nullptr ? 1u : 0u) << FSite.MainLog().substr(logBefore);
        if (Row.LogLine != nullptr) {
            EXPECT_EQ(LogLineLevel(endLines[0]), kLogInformation) << endLines[0];
            const std::string line =
                Format("*The backup transaction of user \"alice@corp\" (session *) on backup #%d is %s", backupId,
                       Row.LogLine);
            EXPECT_TRUE(WildcardMatches(endLines[0], line)) << endLines[0];
        }
        // A failed run's warning, once, whatever ended it; none for another end.
        const std::vector<std::string> failedLines =
            LinesWith(logged, Format(" of backup #%d \"%s\" by user \"alice@corp\" failed: ", backupId, backupName));
        ASSERT_EQ(failedLines.size(), Row.Terminaison == kKsTerminaisonFailed ? 1u : 0u)
            << FSite.MainLog().substr(logBefore);
        if (!failedLines.empty()) {
            EXPECT_EQ(LogLineLevel(failedLines[0]), kLogWarning) << failedLines[0];
        }
    }

    TKsTestSite FSite;
    int64_t FAlice = -1;
    std::unique_ptr<TKsServerHost> FServer;
};

TEST_F(TKsEndReasonsTest, EveryReasonWritesItsRecordReportEventAndLogLine)
{
    for (int value = 0; value <= 255; ++value) {
        const TKsEndReason reason = static_cast<TKsEndReason>(value);
        const char* const name = ReasonName(reason);
        if (name == nullptr) {
            break;
        }
        EXPECT_TRUE(
            std::any_of(std::begin(kRows), std::end(kRows), [&](const TEndRow& Row) { return Row.Reason == reason; }))
            << name << " has no row";
    }
    int index = 0;
    for (const TEndRow& row : kRows) {
        SCOPED_TRACE(Format("%s (%s)", row.Name, ReasonName(row.Reason)));
        RunRow(row, index++);
    }
}

// A session's second run, after a first one its client ended: the first run's report, kept
// for the session's flush or end, is stored as the second run starts, and the second run's
// report is stored with its own record, with the session's start, whatever ends it.
TEST_F(TKsEndReasonsTest, EveryEndOfASessionsSecondRunStoresItsReport)
{
    int index = 0;
    for (TEndRow row : kRows) {
        row.EarlierRunInSession = true;
        SCOPED_TRACE(Format("%s (%s) after an earlier run", row.Name, ReasonName(row.Reason)));
        RunRow(row, index++);
    }
}

} // namespace
