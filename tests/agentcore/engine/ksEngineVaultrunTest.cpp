// The engine against the real server: vaultrun run as a child on a home of its own and set up
// as its administrator would (tests/support/vaultrun), the engine's traffic watched through a
// recording relay where a test needs to see it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "ksEngineTestSupport.h"
#include "ksKernelTestSupport.h"
#include "ksRecordingRelay.h"
#include "ksVaultrunSite.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

// Every folder below Root.
std::set<std::string> FoldersBelow(const std::string& Root)
{
    // Construction and increment both report through error, so a Root that cannot be opened gives
    // an empty set, and a failure on the way ends the walk with the folders found so far.
    std::set<std::string> folders;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(Root, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        if (entry->is_directory()) {
            folders.insert(entry->path().string());
        }
    }
    return folders;
}

// One site serves the whole suite, so its history and storage hold what earlier tests left. Each
// test therefore makes a backup of its own and judges the server by that backup's ID, or by what
// changed since a snapshot, not by totals.
class EngineOnVaultrun : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    // A fatal failure here makes gtest skip the test body, which is why the tests use FSite
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // An engine for BackupID as the site's user, reaching the server at Port (the relay's, or
    // the server's own when 0).
    std::unique_ptr<TKsBaseBackupClient> NewEngine(int64_t BackupID, TEventLog& Log, uint16_t Port = 0,
                                                   const TKsExecuteParams* Params = nullptr)
    {
        // BackupID is read only when Params is null. A caller that passes Params must already have
        // put the backup in them, as the tests here do by starting from RunParams(backup).
        auto engine = std::make_unique<TKsBaseBackupClient>(Params != nullptr ? *Params : RunParams(BackupID));
        SetServer(*engine, Port != 0 ? Port : FSite->Port(), TKsVaultrunSite::kUserLogin,
                  TKsVaultrunSite::kUserPassword);
        // The log is taken by reference. The tests declare it before the engine, so the engine is
        // destroyed first and its events have somewhere to go until then.
        RecordEvents(*engine, Log);
        return engine;
    }

    // The stored report of the newest operation of Class on BackupID, as the console fetches
    // it; "" when there is no such operation or its report cannot be read.
    std::string NewestReport(int64_t BackupID, uint8_t Class)
    {
        // Stands for "nothing found". The highest ActionID wins, so the answer does not depend on
        // the order in which the server lists its history.
        int64_t newest = -1;
        for (const TKsActionsHistoryStruct& action : FSite->History()) {
            if (action.BackupID == BackupID && action.ActionClass == Class) {
                // A copy: std::max takes references, and the packed record's member is misaligned.
                const int64_t id = action.ActionID;
                newest = std::max(newest, id);
            }
        }
        if (newest == -1) {
            return "";
        }
        // The ID is part of the file name, so the reports of several operations fetched in one
        // test do not overwrite each other in the test's folder.
        return FSite->OperationReport(newest, FFolder.File("report-" + std::to_string(newest) + ".xml"));
    }

    // Static because gtest makes a new fixture object for each test, while the server has to live
    // from the first test to the last.
    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

} // namespace

// Every run of the engine leaves its operation a report that the console can show: a backup
// of a folder, a backup of the queued sources (which once asked for no report), a clear run,
// a session-only run.
TEST_F(EngineOnVaultrun, EveryRunLeavesAReport)
{
    const std::string folder = FFolder.File("reported");
    fs::create_directories(folder + "/sub");
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the engine reads the folder. The same goes for the next line.
    std::ofstream(folder + "/a.txt") << "first file";
    std::ofstream(folder + "/sub/b.txt") << "second file";
    const int64_t backup = FSite->CreateBackup("Reported");
    FSite->AddRoot(backup, folder + "/");
    struct TCase {
        uint8_t Mode;
        uint8_t Class; // the operation's transaction kind
    };
    // The cases run in turn on the same backup, so their order counts: mode 6 deletes the backup
    // and must come last. Modes 1 and 2 are both recorded as tkBackup, and the newest-ID rule of
    // NewestReport is what makes the second case look past the first one's operation.
    for (const TCase& run : {TCase{1, tkBackup}, TCase{2, tkBackup}, TCase{5, tkReinitialise}, TCase{6, tkDelete}}) {
        // The unary + turns the uint8_t into an int, so the trace shows a number and not a control
        // character.
        SCOPED_TRACE(+run.Mode);
        TEventLog log;
        // The engine is a temporary that is gone at the end of this statement, so the report is
        // looked for only after the run and its engine have both ended.
        ASSERT_TRUE(NewEngine(backup, log)->Execute(run.Mode));
        const std::string report = NewestReport(backup, run.Class);
        // The tag is searched without its closing bracket, so attributes may follow it. A missing
        // report comes back as "" and fails here too.
        EXPECT_NE(report.find("<BackupReport"), std::string::npos) << "report: \"" << report << "\"";
    }
}

TEST_F(EngineOnVaultrun, AClearRunEmptiesABackupThatRanBefore)
{
    const int64_t backup = FSite->CreateBackup("Cleared docs");
    const int64_t root = FSite->AddRoot(backup, "/srv/docs/");
    // Gives the backup contents, so that the server does not already call it cleared. Without the
    // check of before.Cleared below, finding it cleared after the run would prove nothing.
    FSite->UploadFiles(backup, root, 2);
    TKsBackupStruct before{};
    ASSERT_TRUE(FSite->BackupInformation(backup, before));
    ASSERT_FALSE(before.Cleared);

    // Only the engine is pointed at the relay. The site's own calls go straight to the server, so
    // the queries counted below are the engine's alone.
    TKsRecordingRelay relay(FSite->Port());
    TEventLog log;
    auto engine = NewEngine(backup, log, relay.Port());
    ASSERT_TRUE(engine->Execute(5));
    // The whole list is compared, so an extra, missing or reordered event fails the test. It fixes
    // that the connection is tested before the session opens, that the backup's information is
    // read before the transaction starts, and that the watchdog covers everything from there to
    // the commit.
    const std::vector<std::string> expected = {"OnBeforeRun",          "OnTestConnectionStart", "OnConnectionTested",
                                               "OnSessionStart",       "OnSessionOpened",       "OnCheckProtocolStart",
                                               "OnNetworkInformation", "OnCheckProtocolDone",   "OnWatchDogStarted",
                                               "OnClearRunStart",      "OnServerInfoStart",     "OnBackupInfo",
                                               "OnTransactionStart",   "OnTransactionStarted",  "OnCommitStart",
                                               "OnCommitDone",         "OnWatchDogStopped",     "OnClearSucceeded"};
    EXPECT_EQ(log.Names(), expected);

    const auto start = relay.QueriesOf("StartTransaction");
    // Fatal, because start[0] below would be out of range if no transaction had been started.
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].Properties.at("ClientPlatform"), "2");
    EXPECT_EQ(start[0].Properties.at("SessionType"), "3");
    EXPECT_EQ(start[0].Properties.at("Options"), "0");
    EXPECT_EQ(relay.QueriesOf("InitBackup").size(), 1u);

    TKsBackupStruct after{};
    ASSERT_TRUE(FSite->BackupInformation(backup, after));
    EXPECT_TRUE(after.Cleared);
    const auto history = FSite->History();
    // Searches for this backup's entry instead of looking at a fixed position, since the history
    // also lists the operations of other tests.
    EXPECT_TRUE(std::any_of(history.begin(), history.end(), [&](const TKsActionsHistoryStruct& Action) {
        return Action.BackupID == backup && Action.ActionClass == tkReinitialise;
    })) << "the history lists the reinitialisation";
}

TEST_F(EngineOnVaultrun, ASessionOnlyRunDeletesTheBackupOnThisServer)
{
    // Taken before the backup exists: whatever folder is in the storage after the upload but not
    // in this set was made for the backup.
    const std::set<std::string> foldersBefore = FoldersBelow(FSite->StoragePath());
    const int64_t backup = FSite->CreateBackup("Throwaway");
    const int64_t root = FSite->AddRoot(backup, "/srv/throwaway/");
    FSite->UploadFiles(backup, root, 3);
    std::vector<std::string> backupFolders;
    for (const std::string& folder : FoldersBelow(FSite->StoragePath())) {
        if (foldersBefore.count(folder) == 0) {
            backupFolders.push_back(folder);
        }
    }
    // With no folder found, the loop at the end of the test would run zero times and pass without
    // having checked anything.
    ASSERT_FALSE(backupFolders.empty()) << "the upload made the backup's storage folder";

    TKsRecordingRelay relay(FSite->Port());
    TEventLog log;
    auto engine = NewEngine(backup, log, relay.Port());
    ASSERT_TRUE(engine->Execute(6));
    EXPECT_TRUE(log.Has("OnClearSucceeded"));
    const auto start = relay.QueriesOf("StartTransaction");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].Properties.at("SessionType"), "4");
    EXPECT_EQ(start[0].Properties.at("ClientPlatform"), "2");
    // This is where the run differs from a clear in its queries: the clear of the test before
    // sends InitBackup once, this one goes without it.
    EXPECT_TRUE(relay.QueriesOf("InitBackup").empty());

    TKsBackupStruct gone{};
    // Asked in two ways, by ID here and through the list of all backups next, so a record that is
    // only hidden from one of them is still noticed.
    EXPECT_FALSE(FSite->BackupInformation(backup, gone));
    const auto ids = FSite->BackupIDs();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), backup), 0);
    for (const std::string& folder : backupFolders) {
        EXPECT_FALSE(fs::exists(folder)) << folder;
    }
}

TEST_F(EngineOnVaultrun, ARunOnTheHostsSessionLeavesItOpen)
{
    const int64_t backup = FSite->CreateBackup("Host session");
    TKsConnectionSettings settings = FSite->Settings();
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, backup, 4);
    TKsOpenSessionResult session{};
    // The session is opened directly on the server and not through the relay, so that a
    // StartSession seen by the relay could only be the engine's own.
    ksbOpenSessionEx(&session, &settings, request);
    ASSERT_EQ(session.Success, 1) << +session.ErrorCode;

    TKsRecordingRelay relay(FSite->Port());
    TKsExecuteParams params = RunParams(backup);
    // Handing over the result of an open session is what makes the engine adopt it. The other
    // tests leave this field as RunParams sets it, and there the engine opens and ends a session
    // itself.
    params.SessionResult = session;
    TEventLog log;
    auto engine = NewEngine(backup, log, relay.Port(), &params);
    ASSERT_TRUE(engine->Execute(6));
    // The unary + passes a copy of the packed member, and the comparison shows that the engine
    // worked under the host's session and not under a new one.
    EXPECT_EQ(engine->SessionID(), +session.SessionID);

    EXPECT_TRUE(relay.QueriesOf("StartSession").empty());
    EXPECT_TRUE(relay.QueriesOf("TerminateSession").empty());
    const auto flushes = relay.QueriesOf("FlushEventLog");
    ASSERT_EQ(flushes.size(), 2u);
    EXPECT_EQ(flushes[0].Properties.at("OriginalTransactionClass"), "3");
    // The server still answers for this session although the run on it has ended and deleted the
    // backup it was opened for. 0x80000000u is the success answer of these calls.
    EXPECT_EQ(ksbWatchDog(settings, session.SessionID), 0x80000000u) << "the session stays open";
    // The test opened the session, so the test has to end it: first the close, which still needs
    // the connection, then the sockets.
    ksbCloseSession(settings, session.SessionID);
    ksbGracefullyDisconnectSockets(settings, session.SessionID);
}

TEST_F(EngineOnVaultrun, ABackupThatNeverRanIsNotRestoredButItsVersionsMayBe)
{
    const int64_t backup = FSite->CreateBackup("Never ran");
    FSite->AddRoot(backup, "/srv/never/");
    TKsBackupStruct record{};
    ASSERT_TRUE(FSite->BackupInformation(backup, record));
    // The precondition of both runs below: the backup has a root, but nothing was uploaded, so the
    // server still marks it as never run.
    ASSERT_NE(record.StorageOptions & kStorageOptionNeverRun, 0u);

    TEventLog whole;
    // Mode 3 is refused early. The events below show that neither the roots were loaded nor a
    // transaction begun, and that the refusal still ends in OnRestoreFailed.
    EXPECT_FALSE(NewEngine(backup, whole)->Execute(3));
    EXPECT_TRUE(whole.Has("OnRestoreRefused"));
    EXPECT_FALSE(whole.Has("OnRootsLoadStart"));
    EXPECT_FALSE(whole.Has("OnTransactionStart"));
    EXPECT_TRUE(whole.Has("OnRestoreFailed"));

    // A restore of chosen versions goes on: this server refuses its transaction.
    TEventLog chosen;
    EXPECT_FALSE(NewEngine(backup, chosen)->Execute(4));
    EXPECT_FALSE(chosen.Has("OnRestoreRefused"));
    // These events show how far mode 4 gets on the same backup: past the roots and the algorithm
    // check, so the false above comes from the transaction.
    EXPECT_TRUE(chosen.Has("OnRootsLoaded"));
    EXPECT_TRUE(chosen.Has("OnCheckRestoreAlgosDone"));
    EXPECT_TRUE(chosen.Has("OnTransactionFailed"));
}

TEST_F(EngineOnVaultrun, ValidatorsReachTheirRootsAndAMissingModuleStopsTheRunUnlessOptional)
{
    const int64_t backup = FSite->CreateBackup("Filtered");
    const int64_t first = FSite->AddRoot(backup, "/srv/filtered/a/");
    FSite->AddRoot(backup, "/srv/filtered/b/");
    // The root ID -1 ties the validator to every root, which is why both roots are expected to
    // hold it below. Its two filters arrive as one name filter and one size filter.
    FSite->AddValidator(backup, -1, 0, "", false, {{2, "$|*.tmp"}, {1, "I$|0|10"}});
    FSite->AddValidator(backup, first, 2, "deflate", false);
    // The name matches no module, and the last argument marks the validator as optional. Its ID is
    // kept so that it can be replaced by a required one later.
    const int64_t weak = FSite->AddValidator(backup, first, 1, "nosuchcipher", true);
    // The roots do not exist here, and Options bit 0x10 makes the first missing root fail the
    // whole run.
    TKsBackupStruct record{};
    // The update below sends the whole record back, so the current one is read first and just one
    // bit is added to it. Starting from an empty record would overwrite the other settings.
    ASSERT_EQ(ksbGetBackupInformation(FSite->Settings(), backup, &record, FSite->Session()), 0x80000000u);
    record.Options |= 0x10;
    int64_t same = -1;
    ASSERT_EQ(ksbUpdateBackupSettings(FSite->Settings(), FSite->Session(), &record, -1, 0, &same), 0x80000000u);

    // Optional and ignored: dropped, the run goes on to its transaction (and fails at the
    // first root, which is missing).
    TKsRecordingRelay relay(FSite->Port());
    TEventLog log;
    auto engine = NewEngine(backup, log, relay.Port());
    std::vector<std::string> missing;
    engine->OnAlgorithmMissing = [&](TKsBaseBackupClient&, const std::string& Name, bool Optional, bool& Ignore) {
        missing.push_back(Name + (Optional ? " optional" : " required"));
        // Ignore already comes in as true for an optional validator, and the handler leaves it so.
        // That is what lets the run go on.
        EXPECT_TRUE(Ignore);
    };
    EXPECT_FALSE(engine->Execute(1));
    EXPECT_EQ(missing, std::vector<std::string>{"nosuchcipher optional"});
    EXPECT_TRUE(log.Has("OnCheckBackupAlgosDone"));
    // Execute returns false here as it does in the strict run below, so the transaction having
    // been started is what tells the two apart.
    EXPECT_EQ(relay.QueriesOf("StartTransaction").size(), 1u);
    EXPECT_TRUE(log.Has("OnRollbackDone")) << "a failed backup is rolled back";
    EXPECT_EQ(relay.QueriesOf("RollbackTransaction").at(0).Properties.at("TryCommitPartial"), "1");
    // The backup never ran: its first run is this client's.
    EXPECT_EQ(engine->Settings().Params.OriginalPlatform, kKsKernelPlatform);

    // Refers into the engine's own settings, which stay readable after Execute because the engine
    // is still alive. They show what the run made of the server's validators, with the roots in
    // the order they were added.
    TKsRootsOfBackup& roots = engine->Settings().Params.Roots;
    ASSERT_EQ(roots.Count(), 2u);
    EXPECT_EQ(roots[0].SelectValidators.Count(), 1u) << "a validator of every root";
    EXPECT_EQ(roots[1].SelectValidators.Count(), 1u);
    EXPECT_EQ(roots[0].SelectValidators[0].Names.Count(), 1u) << "with its filters";
    EXPECT_EQ(roots[0].SelectValidators[0].Sizes.Count(), 1u);
    EXPECT_EQ(roots[0].CompressValidators.Count(), 1u) << "a validator of one root";
    EXPECT_NE(roots[0].CompressValidators[0].Algo, nullptr);
    EXPECT_EQ(roots[1].CompressValidators.Count(), 0u);
    EXPECT_EQ(roots[0].EncryptValidators.Count(), 0u) << "the optional validator was dropped";

    // Required: the run stops before its transaction.
    ASSERT_EQ(ksbDeleteValidator(FSite->Settings(), weak, FSite->Session()), 0x80000000u);
    FSite->AddValidator(backup, first, 1, "nosuchcipher", false);
    TKsRecordingRelay strict(FSite->Port());
    TEventLog stopped;
    // The missing module is now required and no handler of the test steps in, so the run must end
    // on its own during the algorithm check.
    EXPECT_FALSE(NewEngine(backup, stopped, strict.Port())->Execute(1));
    const auto names = stopped.Names();
    const auto missingAt = std::find(names.begin(), names.end(), "OnAlgorithmMissing");
    ASSERT_NE(missingAt, names.end());
    // A distance of 1 means that the failure follows directly: with OnAlgorithmMissing at index 9,
    // OnCheckBackupAlgosFailed must be at index 10, with no other event between them.
    EXPECT_EQ(std::find(missingAt, names.end(), "OnCheckBackupAlgosFailed") - missingAt, 1);
    EXPECT_TRUE(strict.QueriesOf("StartTransaction").empty());
    EXPECT_TRUE(stopped.Has("OnBackupFailed"));
}

TEST_F(EngineOnVaultrun, EveryProgramIsToldToTheHostBeforeItStartsUnlessTheLocalSettingsRefuseThemAll)
{
    const int64_t backup = FSite->CreateBackup("Announced");
    const int64_t root = FSite->AddRoot(backup, "/srv/announced/");
    // One program before a clear and one after it, their exit codes not checked.
    FSite->AddProgram(backup, KS_START_PROBE_PATH, "exit 0 before", 0x4, 0, 0);
    FSite->AddProgram(backup, KS_START_PROBE_PATH, "exit 0 after", 0x4, 2, 0);

    struct TCase {
        const char* Name;
        uint8_t Refuse;
        std::vector<std::string> Started; // path and parameters, as the host heard them
    };
    const std::string probe = KS_START_PROBE_PATH;
    const TCase cases[] = {
        {"programs allowed (default)", 0, {probe + "|exit 0 before", probe + "|exit 0 after"}},
        {"programs refused", 1, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FSite->UploadFiles(backup, root, 1); // something to clear
        TKsExecuteParams params = RunParams(backup);
        // The server keeps both programs in its list for both cases. Only this setting of the
        // client changes, so a refusal can come only from the engine.
        params.LocalSettings.RefuseServerPrograms = c.Refuse;
        TKsRecordingRelay relay(FSite->Port());
        TEventLog log;
        auto engine = NewEngine(backup, log, relay.Port(), &params);
        std::vector<std::string> started;
        // Adds the event to the log by itself, so that its place among the engine's other events
        // can be checked below, and joins path and parameters the way the expected values are
        // written.
        engine->OnProgramStart = [&](TKsBaseBackupClient&, const std::string& Path, const std::string& Parameters) {
            log.Add("OnProgramStart");
            started.push_back(Path + "|" + Parameters);
        };
        EXPECT_TRUE(engine->Execute(5));
        EXPECT_EQ(started, c.Started);
        const auto names = log.Names();
        const auto first = std::find(names.begin(), names.end(), "OnProgramStart");
        if (c.Started.empty()) {
            EXPECT_FALSE(log.Has("OnProgramsBeforeStart"));
            EXPECT_FALSE(log.Has("OnProgramsAfterStart"));
        } else {
            // Announced once the phase began, before the phase's outcome.
            ASSERT_NE(first, names.end());
            // An event missing from the log is found at names.end(), which is not before first, so
            // a phase start that was never reported fails here as well.
            EXPECT_LT(std::find(names.begin(), names.end(), "OnProgramsBeforeStart"), first);
            EXPECT_GT(std::find(names.begin(), names.end(), "OnProgramsBeforeDone"), first);
        }
        EXPECT_TRUE(log.Has("OnClearSucceeded"));
        size_t programEvents = 0;
        for (const TKsRelayQuery& event : relay.QueriesOf("NotifyClientEvent")) {
            const std::string& kind = event.Properties.at("Class");
            // Counts the events of either kind. With programs allowed, two are expected, one for
            // each program; with programs refused, none.
            programEvents += kind == "11" || kind == "12" ? 1 : 0;
        }
        EXPECT_EQ(programEvents, c.Started.size());
    }
}

TEST_F(EngineOnVaultrun, AFailedProgramBeforeTheRunEndsItBeforeTheTransaction)
{
    const int64_t backup = FSite->CreateBackup("Guarded");
    // Before a clear, with the exit-code rule "different from 0 fails".
    FSite->AddProgram(backup, KS_START_PROBE_PATH, "exit 3", 0x4 | 0x10, 1, 0);

    TKsRecordingRelay relay(FSite->Port());
    TEventLog log;
    // The probe ends with 3, which the rule given above counts as a failure, so the run must
    // answer false.
    EXPECT_FALSE(NewEngine(backup, log, relay.Port())->Execute(5));
    EXPECT_TRUE(log.Has("OnProgramsBeforeStart"));
    // Done tells that the phase has ended, not that it went well: it is raised although the only
    // program failed.
    EXPECT_TRUE(log.Has("OnProgramsBeforeDone"));
    // The clear never began, so neither its start nor its outcome may be reported, not even as a
    // failure.
    for (const char* event : {"OnClearRunStart", "OnClearSucceeded", "OnClearFailed", "OnTransactionStart"}) {
        EXPECT_FALSE(log.Has(event)) << event;
    }
    EXPECT_TRUE(relay.QueriesOf("StartTransaction").empty());
    // Ending early does not skip the tidy end of the session: the log is flushed and the session
    // terminated although no transaction was started.
    EXPECT_EQ(relay.QueriesOf("FlushEventLog").size(), 1u);
    EXPECT_EQ(relay.QueriesOf("TerminateSession").size(), 1u);

    std::vector<std::string> classes;
    for (const TKsRelayQuery& event : relay.QueriesOf("NotifyClientEvent")) {
        classes.push_back(event.Properties.at("Class"));
        // The server is told the command as path, blank, parameters. An event of another class is
        // only noted for the counts below.
        if (classes.back() == "11") {
            EXPECT_NE(event.Properties.at("Content").find(std::string(KS_START_PROBE_PATH) + " exit 3"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(std::count(classes.begin(), classes.end(), "11"), 1);
    EXPECT_EQ(std::count(classes.begin(), classes.end(), "8"), 1) << "the programs before failed";
}
