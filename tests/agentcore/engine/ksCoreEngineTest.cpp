// The engine against scripted servers: what it does with bad answers, its watchdog, the
// rights it needs, and the tables of its small decisions.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "alertsink.h"
#include "ksBackupStack.h"
#include "ksCodecTestSupport.h"
#include "ksDesktopListener.h"
#include "ksEngineTestSupport.h"
#include "ksKernelTestSupport.h"
#include "ksListWrappers.h"
#include "ksLocalWork.h"
#include "ksPolling.h"
#include "ksPrivileges.h"
#include "ksProgramRun.h"
#include "ksSharedCounters.h"

namespace {

// A file that can't be opened reads as "": nothing is inserted into text, and no error is raised.
// AlertText relies on this to report that no alert was saved.
std::string ReadFileText(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parent directories are made first because std::ofstream doesn't create them. The stream is a
// temporary, so the text is flushed and the file closed when the statement ends, before a run can
// read it.
void WriteFileText(const std::string& Path, const std::string& Text)
{
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    std::ofstream(Path, std::ios::binary) << Text;
}

class EngineTest : public KernelTest {
protected:
    // Runs Mode of backup 5 on the scripted server.
    bool Run(uint8_t Mode, TEventLog& Log, int32_t ExecFlags = 0)
    {
        // The engine lives only for this call. What a test checks afterwards has to come from Log,
        // from the requests FServer kept or from the alert file.
        TKsBaseBackupClient engine(RunParams(5, ExecFlags));
        SetServer(engine, FServer.Port(), "ann@corp", "secret");
        RecordEvents(engine, Log);
        return engine.Execute(Mode);
    }

    // Returns the text of the saved alert, or "" when the file is missing or isn't exactly one
    // record long. The file is Engine.ksa because SetServer names the alert "Engine.job".
    std::string AlertText()
    {
        const std::string bytes = ReadFileText(ProfileFile("alerts/Engine.ksa"));
        // The copy below always reads sizeof alert bytes, so a shorter file must be turned away
        // before it.
        if (bytes.size() != sizeof(TKsAlertRecord)) {
            return "";
        }
        TKsAlertRecord alert{};
        std::memcpy(&alert, bytes.data(), sizeof alert);
        return alert.Text;
    }

    TFakeKernelServer FServer;
};

} // namespace

TEST_F(EngineTest, AClearRunOnAScriptedServerFollowsThePartsOfARun)
{
    TEventLog log;
    ASSERT_TRUE(Run(5, log));
    // The whole list is compared, so an extra, missing or moved event fails the test. The watchdog
    // starts once the protocol is accepted and is stopped after the commit, before the result
    // event.
    const std::vector<std::string> expected = {"OnBeforeRun",          "OnTestConnectionStart", "OnConnectionTested",
                                               "OnSessionStart",       "OnSessionOpened",       "OnCheckProtocolStart",
                                               "OnNetworkInformation", "OnCheckProtocolDone",   "OnWatchDogStarted",
                                               "OnClearRunStart",      "OnServerInfoStart",     "OnBackupInfo",
                                               "OnTransactionStart",   "OnTransactionStarted",  "OnCommitStart",
                                               "OnCommitDone",         "OnWatchDogStopped",     "OnClearSucceeded"};
    EXPECT_EQ(log.Names(), expected);

    // The client's information came first on the main socket, then the transaction on it.
    const auto events = FServer.RequestsOf("NotifyClientEvent");
    // This asserts rather than expects because events[0] is read further down.
    ASSERT_GE(events.size(), 2u);
    std::map<std::string, std::string> contents;
    std::string classes;
    for (const TKsPeerRequest& event : events) {
        contents[PropertyOf(event, "Class")] = PropertyOf(event, "Content");
        // The classes are joined in the order the events are listed, so one string checks both
        // presence and order.
        classes += PropertyOf(event, "Class");
    }
    // Classes 3 and 4 must come, in that order and last; 1 and 2 may each be absent. The four
    // strings are the four combinations of that.
    EXPECT_TRUE(classes == "1234" || classes == "234" || classes == "134" || classes == "34") << classes;
    // Searching backwards from position 0 can only match at position 0, so this tests the prefix
    // without scanning the rest.
    EXPECT_EQ(contents["3"].rfind("Linux ", 0), 0u) << contents["3"];
    EXPECT_EQ(contents["4"], "1.0.0.0");
    const auto start = FServer.RequestsOf("StartTransaction");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].Connection, events[0].Connection);
    // 77 is the session number the scripted server hands out in its StartSession answer.
    EXPECT_EQ(start[0].Status.SessionID, 77);
    EXPECT_EQ(FServer.RequestsOf("InitBackup").size(), 1u);
    EXPECT_EQ(FServer.RequestsOf("TerminateSession").size(), 1u);
    EXPECT_EQ(FServer.RequestsOf("FlushEventLog").size(), 1u);

    // Alerts on: the success alert; with ExecFlags bit 1 none.
    EXPECT_EQ(AlertText(), "La sauvegarde \"Scripted\" a \xE9t\xE9 r\xE9initialis\xE9"
                           "e avec succ\xE8s.");
    // Without this the first run's alert would still be there and the quiet run would seem to have
    // saved one.
    std::remove(ProfileFile("alerts/Engine.ksa").c_str());
    TEventLog quiet;
    ASSERT_TRUE(Run(5, quiet, 2));
    EXPECT_EQ(AlertText(), "");
}

TEST_F(EngineTest, AKernelTooOldForTheServerEndsTheRunBeforeAnyTransaction)
{
    TDesktopListener desktop;
    // The file has to be in the profile before the run, since the port changes with each listener
    // and the engine must find it to send the message expected below.
    WriteFileText(ProfileFile("desktop.ini"), "[Desktop]\nPort=" + std::to_string(desktop.Port()) + "\n");
    // The other tests run with the default protocol, 8, and are accepted; 9 is one step past that.
    // It is set before the engine connects.
    FServer.Protocol = 9;
    TEventLog log;
    EXPECT_FALSE(Run(6, log));
    EXPECT_TRUE(log.Has("OnProtocolRejected"));
    EXPECT_FALSE(log.Has("OnWatchDogStarted"));
    EXPECT_FALSE(log.Has("OnClearFailed")) << "no run started, so no result event";
    EXPECT_TRUE(FServer.RequestsOf("StartTransaction").empty());
    // The session was already open when the protocol was rejected, so it still has to be closed,
    // exactly once.
    EXPECT_EQ(FServer.RequestsOf("TerminateSession").size(), 1u);
    EXPECT_EQ(desktop.Receive(), "UPDATE\n");
}

TEST_F(EngineTest, ABadGreetingFailsTheTransactionAndClosesTheSession)
{
    // The first greeting lacks one property. The second has all three but announces a length that
    // no data follows, so the run has to fail on the answer itself.
    const std::vector<std::pair<std::string, std::string>> greetings = {
        {"without OriginalPlatform", Rendered([](TKsConnection& C) {
             WriteResponseParts(C, {{"BackupCleared", "0"}, {"GreetingsStreamLength", "0"}});
         })},
        {"announcing 2^40 bytes", Rendered([](TKsConnection& C) {
             WriteResponseParts(
                 C, {{"BackupCleared", "0"}, {"OriginalPlatform", "2"}, {"GreetingsStreamLength", "1099511627776"}});
         })},
    };
    for (const auto& [what, greeting] : greetings) {
        SCOPED_TRACE(what);
        // Each case has its own server because the greeting is fixed when the server is made, and
        // so that the request counts start from zero.
        TFakeKernelServer server(greeting);
        TKsBaseBackupClient engine(RunParams(5));
        SetServer(engine, server.Port(), "ann@corp", "secret");
        TEventLog log;
        RecordEvents(engine, log);
        EXPECT_FALSE(engine.Execute(6));
        EXPECT_TRUE(log.Has("OnTransactionFailed"));
        EXPECT_TRUE(log.Has("OnClearFailed"));
        // A transaction that never started must not be committed, though the session opened before
        // it is still terminated.
        EXPECT_FALSE(log.Has("OnCommitStart"));
        EXPECT_EQ(server.RequestsOf("TerminateSession").size(), 1u);
    }
}

TEST_F(EngineTest, TheWatchDogKeepsTheSessionOnTheGatewaysConnection)
{
    // A time-out of 40000 ms gives a watchdog every 5000 ms; the transaction waits for the
    // first one, so the run is under way while the watchdog speaks.
    FServer.Interval = 40000;
    // This runs on the peer's thread and holds back the answer to StartTransaction. The keep-alive
    // must therefore arrive on another connection while the main one waits. If none comes within
    // 60 seconds the run goes on and the check on watchdogs below fails.
    FServer.BeforeStartTransaction = [&] {
        WaitUntil([&] { return !FServer.RequestsOf("WatchDogSeq").empty(); }, std::chrono::seconds(60));
    };
    TKsBaseBackupClient engine(RunParams(5));
    SetServer(engine, FServer.Port(), "ann@corp", "secret");
    int32_t period = 0;
    // The period is taken in the event because the watchdog has already been stopped when Execute
    // returns.
    engine.OnWatchDogStarted = [&](TKsBaseBackupClient& Sender) { period = Sender.WatchDog()->Period(); };
    ASSERT_TRUE(engine.Execute(6));
    EXPECT_EQ(period, 5000);

    const auto watchdogs = FServer.RequestsOf("WatchDogSeq");
    const auto start = FServer.RequestsOf("StartTransaction");
    ASSERT_FALSE(watchdogs.empty());
    ASSERT_EQ(start.size(), 1u);
    for (const TKsPeerRequest& watchdog : watchdogs) {
        EXPECT_NE(watchdog.Connection, start[0].Connection) << "never on the main socket";
        EXPECT_EQ(watchdog.Status.SessionID, 77);
    }
}

TEST_F(EngineTest, AWatchDogStoppedWhileItWaitsSendsNothing)
{
    TKsBackupSettings settings;
    settings.ConnectionSettings.Port = FServer.Port();
    std::strcpy(settings.ConnectionSettings.Host, "127.0.0.1");
    // A period of ten minutes: the test could only end early through the wake event.
    TKsWatchDogThread watchdog(settings, 600000, 77);
    int echoes = 0;
    watchdog.OnEcho = [&](TKsWatchDogThread&) { ++echoes; };
    watchdog.Start();
    // Wake may come before the thread has reached its wait. It must not be lost, or WaitFor would
    // last the full ten minutes.
    watchdog.Wake();
    // The thread has ended once WaitFor returns, so echoes and the server's requests can no longer
    // change when they are checked.
    EXPECT_EQ(watchdog.WaitFor(), 0);
    EXPECT_EQ(echoes, 0);
    EXPECT_TRUE(FServer.RequestsOf("WatchDogSeq").empty());
    // No connection at all: the watchdog waits out a period before it opens one.
    EXPECT_EQ(FServer.Peer().AcceptedCount(), 0u);
}

TEST_F(EngineTest, TheWatchDogTellsTheServerTheTransactionIsAtWorkOnlyWhileTheRunHashesOrWrites)
{
    TKsBackupSettings settings;
    settings.ConnectionSettings.Port = FServer.Port();
    std::strcpy(settings.ConnectionSettings.Host, "127.0.0.1");
    TKsWatchDogThread watchdog(settings, 50, 77);
    {
        // A large file being hashed or written by the session's run.
        const TKsLocalWorkScope working(77);
        // Started inside the scope, so session 77 is already marked as working when the first 50
        // ms period ends.
        watchdog.Start();
        ASSERT_TRUE(
            WaitUntil([&] { return !FServer.RequestsOf("CheckTransactionContext").empty(); }, std::chrono::seconds(60)));
    }
    for (const TKsPeerRequest& check : FServer.RequestsOf("CheckTransactionContext")) {
        EXPECT_EQ(check.Status.SessionID, 77);
    }
    // The work ended: keep-alives only (one check may have been on its way).
    const size_t checks = FServer.RequestsOf("CheckTransactionContext").size();
    const size_t echoes = FServer.RequestsOf("WatchDogSeq").size();
    // Waiting for three more keep-alives shows that the watchdog is still running. Without that,
    // the absence of new checks could just mean that it had stopped.
    ASSERT_TRUE(
        WaitUntil([&] { return FServer.RequestsOf("WatchDogSeq").size() >= echoes + 3; }, std::chrono::seconds(60)));
    EXPECT_LE(FServer.RequestsOf("CheckTransactionContext").size(), checks + 1);
    // Another session's work is not this one's.
    const TKsLocalWorkScope other(78);
    const size_t before = FServer.RequestsOf("CheckTransactionContext").size();
    const size_t more = FServer.RequestsOf("WatchDogSeq").size();
    ASSERT_TRUE(
        WaitUntil([&] { return FServer.RequestsOf("WatchDogSeq").size() >= more + 3; }, std::chrono::seconds(60)));
    // The count must be exactly the same here, not within one as above: a check still on its way
    // when the work of 77 ended has had three keep-alives' time to arrive.
    EXPECT_EQ(FServer.RequestsOf("CheckTransactionContext").size(), before);
    // The watchdog would go on every 50 ms, so it is woken to end before the test waits for it.
    watchdog.Wake();
    EXPECT_EQ(watchdog.WaitFor(), 0);
}

TEST_F(EngineTest, ModesOutsideOneToSixAndAClosedPortNeverReachAServer)
{
    // 0 and 7 are the values just outside the accepted range of 1 to 6.
    for (const uint8_t mode : {0, 7}) {
        TEventLog log;
        // The cast makes the message show a number; a uint8_t would be printed as a character.
        EXPECT_FALSE(Run(mode, log)) << int(mode);
        EXPECT_FALSE(log.Has("OnTestConnectionStart"));
    }
    EXPECT_EQ(FServer.Peer().AcceptedCount(), 0u);

    TKsBaseBackupClient engine(RunParams(5));
    SetServer(engine, FreeLoopbackPort(), "ann@corp", "secret");
    TEventLog log;
    RecordEvents(engine, log);
    EXPECT_FALSE(engine.Execute(5));
    // The log ends at the failed connection: no session event follows, and no OnClearFailed, as no
    // clear had started.
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"OnBeforeRun", "OnTestConnectionStart", "OnConnectionFailed"}));
}

TEST_F(EngineTest, BackupsAndRestoresNeedTheirRightsClearsDoNot)
{
    for (const uint8_t mode : {1, 2, 3, 4}) {
        SCOPED_TRACE(int(mode));
        // Removed on every pass, so that the alert read below belongs to this mode and not to the
        // one before.
        std::remove(ProfileFile("alerts/Engine.ksa").c_str());
        // Declared before the engine, so it is destroyed after the engine it is lent to.
        TKsRefusingPrivileges refusing;
        TKsBaseBackupClient engine(RunParams(5));
        SetServer(engine, FServer.Port(), "ann@corp", "secret");
        engine.SetPrivileges(refusing);
        TEventLog log;
        RecordEvents(engine, log);
        EXPECT_FALSE(engine.Execute(mode));
        // Even OnBeforeRun is absent: the rights are asked for before anything else in the run.
        EXPECT_EQ(log.Names(), std::vector<std::string>{"OnPrivilegesMissing"});
        EXPECT_EQ(AlertText(), "Echec g\xE9n\xE9ral: vous n'avez pas les privil\xE8ges n\xE9"
                               "cessaires pour "
                               "sauvegarder et restaurer.");
    }
    // One check covers all four modes, since they share FServer and none of them may connect.
    EXPECT_EQ(FServer.Peer().AcceptedCount(), 0u);

    // Alerts off: none saved.
    std::remove(ProfileFile("alerts/Engine.ksa").c_str());
    TKsRefusingPrivileges refusing;
    TKsBaseBackupClient quiet(RunParams(5, 2));
    quiet.SetPrivileges(refusing);
    EXPECT_FALSE(quiet.Execute(1));
    EXPECT_EQ(AlertText(), "");

    for (const uint8_t mode : {5, 6}) {
        TKsRefusingPrivileges never;
        TKsBaseBackupClient engine(RunParams(5));
        SetServer(engine, FServer.Port(), "ann@corp", "secret");
        engine.SetPrivileges(never);
        EXPECT_TRUE(engine.Execute(mode)) << int(mode);
        // A clear that asked and ignored the refusal would also succeed, so the number of requests
        // is checked as well as the result.
        EXPECT_EQ(never.Requests, 0);
    }
}

TEST_F(EngineTest, TheRunsInProgressAreCountedWhileTheyRun)
{
    // -1 is a value the test doesn't expect from the counter, so a handler that never fires fails
    // the check below.
    int32_t during = -1;
    TKsBaseBackupClient engine(RunParams(5));
    SetServer(engine, FServer.Port(), "ann@corp", "secret");
    engine.OnClearRunStart = [&](TKsBaseBackupClient&) {
        during = ReadCounter(SharedCountersDir(), kKsBackupsCountCounter, 0);
    };
    ASSERT_TRUE(engine.Execute(6));
    EXPECT_EQ(during, 1);
    // The count must drop back when the run ends, or later readers would see a run that is over.
    EXPECT_EQ(ReadCounter(SharedCountersDir(), kKsBackupsCountCounter, 0), 0);
}

namespace {

// An engine whose restore work records that it was reached and fails.
class TWorkRecordingEngine : public TKsBaseBackupClient {
public:
    using TKsBaseBackupClient::TKsBaseBackupClient;
    int Restores = 0;

protected:
    // Counts the call before handing over to the base class, so a restore that fails is counted
    // too. The result is the base class's own.
    bool InternalRestore(TKsEngineMode Mode) override
    {
        ++Restores;
        return TKsBaseBackupClient::InternalRestore(Mode);
    }

public:
    using TKsBaseBackupClient::QueryContinue;
};

} // namespace

TEST_F(EngineTest, ABackupThatNeverRanRefusesAWholeRestoreNotAChosenOne)
{
    // The option stays set for both engines below, so the only difference between them is the
    // mode: 3 is refused, 4 goes on.
    FServer.StorageOptions = kStorageOptionNeverRun;
    TEventLog whole;
    EXPECT_FALSE(Run(3, whole));
    EXPECT_TRUE(whole.Has("OnRestoreRefused"));
    EXPECT_FALSE(whole.Has("OnRootsLoadStart"));
    // The refusal rests on the backup's record alone and comes before the roots are asked for.
    EXPECT_TRUE(FServer.RequestsOf("GetRootsListForBackup").empty());

    TWorkRecordingEngine engine(RunParams(5));
    SetServer(engine, FServer.Port(), "ann@corp", "secret");
    TEventLog chosen;
    RecordEvents(engine, chosen);
    EXPECT_FALSE(engine.Execute(4)) << "nothing chosen, nothing restored";
    EXPECT_EQ(engine.Restores, 1);
    EXPECT_TRUE(chosen.Has("OnRootsLoaded"));
    // FServer has served both runs, so this total includes the refused one.
    EXPECT_EQ(FServer.RequestsOf("GetAlgoList").size(), 2u);
    EXPECT_TRUE(chosen.Has("OnRollbackDone")) << "a failed restore is rolled back: the server records it failed";
    EXPECT_FALSE(chosen.Has("OnTerminateStart"));
    EXPECT_TRUE(chosen.Has("OnRestoreFailed"));
}

// A failed restore ends with RollbackTransaction, nothing kept as partial, which the server
// records as failed; a good one with TerminateTransaction. A server that refuses to roll a
// restore back still has its transaction ended, and one that cannot be reached is not asked
// twice.
TEST_F(EngineTest, AFailedRestoreIsRolledBackAndTerminatedWhenTheServerRefusesThat)
{
    struct TCase {
        const char* Name;
        std::optional<TKsPeerReply> RollbackReply; // none: OK
        bool CutAtRollback;                        // the connection closes instead of answering
        std::vector<std::string> Ends;             // the commands that end the transaction
    };
    const TCase cases[] = {
        {"a server that rolls it back", std::nullopt, false, {"RollbackTransaction"}},
        {"a server that refuses", TKsPeerReply::Error(503, "Invalid session state."), false,
         {"RollbackTransaction", "TerminateTransaction"}},
        {"a server gone at the rollback", std::nullopt, true, {"RollbackTransaction"}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        // A new server for each case, so that commands from an earlier one can't appear in ends.
        TFakeKernelServer server;
        // Returning nullopt leaves the request to the server's usual answer, so just the rollback
        // is changed.
        server.Reply = [&](const TKsPeerRequest& Request) -> std::optional<TKsPeerReply> {
            if (Request.Status.Text != "RollbackTransaction") {
                return std::nullopt;
            }
            if (test.CutAtRollback) {
                return TKsPeerReply::Close();
            }
            return test.RollbackReply ? test.RollbackReply : std::optional<TKsPeerReply>(TKsPeerReply::Ok());
        };
        TKsBaseBackupClient engine(RunParams(5));
        SetServer(engine, server.Port(), "ann@corp", "secret");
        TEventLog log;
        RecordEvents(engine, log);
        // Nothing chosen, nothing restored: the restore fails.
        EXPECT_FALSE(engine.Execute(4));
        EXPECT_TRUE(log.Has("OnRestoreFailed"));
        std::vector<std::string> ends;
        // ends follows the order of this list, not the order of arrival, so the expected lists are
        // written in the same order. CommitTransaction is included so that an unwanted commit
        // would show up.
        for (const char* command : {"CommitTransaction", "RollbackTransaction", "TerminateTransaction"}) {
            if (!server.RequestsOf(command).empty()) {
                ends.push_back(command);
            }
        }
        EXPECT_EQ(ends, test.Ends);
        const auto rollbacks = server.RequestsOf("RollbackTransaction");
        // One rollback even where the connection was cut: the engine must not try again.
        ASSERT_EQ(rollbacks.size(), 1u);
        EXPECT_EQ(PropertyOf(rollbacks[0], "TryCommitPartial"), "0");
    }
}

TEST(EngineTables, TheHostDecidesWhetherARunGoesOn)
{
    TWorkRecordingEngine engine(RunParams(5));
    EXPECT_TRUE(engine.QueryContinue(nullptr, 1)) << "nobody answers: the run goes on";
    int asked = 0;
    // Continue arrives as true, so a handler that leaves it alone lets the run go on. This one
    // sets it to false, and QueryContinue returns that.
    engine.OnQueryContinue = [&](TKsBaseBackupClient&, TKsRootOfBackup* Root, uint8_t Mode, bool& Continue) {
        ++asked;
        EXPECT_EQ(Root, nullptr);
        EXPECT_EQ(Mode, 3);
        EXPECT_TRUE(Continue);
        Continue = false;
    };
    EXPECT_FALSE(engine.QueryContinue(nullptr, 3));
    EXPECT_EQ(asked, 1);
}

TEST(EngineTables, WatchDogPeriods)
{
    // From 30002 up the rows fit half of what exceeds 30000: (70000 - 30000) / 2 = 20000, (40000 -
    // 30000) / 2 = 5000, (30002 - 30000) / 2 = 1. For 30001 that would round down to 0, and the
    // row has half the interval instead, 15000, as 20000 has 10000. Zero and negative intervals
    // give 20000.
    const std::vector<std::pair<int32_t, int32_t>> cases = {
        {0, 20000}, {-5, 20000}, {70000, 20000}, {40000, 5000}, {20000, 10000}, {30001, 15000}, {30002, 1}};
    for (const auto& [interval, period] : cases) {
        EXPECT_EQ(WatchDogPeriod(interval), period) << interval;
    }
}

TEST(EngineTables, ProgramFlagsAndCompareFlags)
{
    // The low three bits move up by nine places (0x1 becomes 0x200) and the next nine move down by
    // three (0x8 becomes 0x1, 0x800 becomes 0x100). All twelve set therefore give 0xFFF again, and
    // bits above them are dropped, as 0xF000 shows.
    const std::vector<std::pair<uint32_t, uint16_t>> flags = {
        {0x1, 0x200}, {0x2, 0x400},  {0x4, 0x800},  {0x8, 0x1},    {0x10, 0x2},    {0x20, 0x4},    {0x40, 0x8},
        {0x80, 0x10}, {0x100, 0x20}, {0x200, 0x40}, {0x400, 0x80}, {0x800, 0x100}, {0xFFF, 0xFFF}, {0xF000, 0}};
    for (const auto& [record, program] : flags) {
        EXPECT_EQ(ProgramOptionsOf(record), program) << std::hex << record;
    }
    // With no bit set the modification is still compared. It is a fallback, not a constant part: 4
    // gives size and MD5 without it.
    EXPECT_EQ(CompareFlagsOf(0), kCompareModification);
    EXPECT_EQ(CompareFlagsOf(4), kCompareSize | kCompareContentMd5);
    EXPECT_EQ(CompareFlagsOf(7), kCompareSize | kCompareModification | kCompareArchiveBit | kCompareContentMd5);
}

TEST(EngineTables, AnEventWithoutAHandlerDoesNothing)
{
    // The second argument is a reference, so an event nobody handles leaves the caller's variable
    // as it was, and a handler's change reaches the caller.
    TKsEventField<int, bool&> event;
    bool answer = true;
    event.Fire(1, answer);
    EXPECT_TRUE(answer);
    event = [](int, bool& Answer) { Answer = false; };
    event.Fire(1, answer);
    EXPECT_FALSE(answer);
}

TEST(EngineLists, AFailedListLeavesAnEmptyArray)
{
    TKsConnectionSettings nowhere{};
    std::strcpy(nowhere.Host, "127.0.0.1");
    nowhere.Port = FreeLoopbackPort();
    // The arrays start with elements in them, so finding them empty shows that the failed call
    // cleared them. Stale records can't be mistaken for an answer.
    std::vector<TKsBackupProgramStruct> programs(2);
    EXPECT_EQ(GetBackupProgramsList(nowhere, programs, 5, 77), 0);
    EXPECT_TRUE(programs.empty());
    std::vector<TKsValidatorFilterStruct> filters(3);
    EXPECT_EQ(GetValidatorFiltersList(nowhere, filters, 9, 77), 0);
    EXPECT_TRUE(filters.empty());
}
