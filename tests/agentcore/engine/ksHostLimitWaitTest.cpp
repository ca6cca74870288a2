// A run that finds the server full waits for a place, as a scheduled backup waits its turn:
// kshost runs the kernel against a vaultrun whose connected users' limit is small and taken.
// Each run refused at its login tells its host once that it waits and why (OnSocketConnectFailed
// with the server's refusal and the bound the host set), writes each pause to its trace, and
// goes on once a place frees up; a run that never finds one fails past the host's bound, with
// the limit named to the host and in its alert, having asked the server again meanwhile. A
// co-user who logs in over and over, and sends commands meanwhile, neither ends a run's wait
// before its bound nor keeps a run from its turn.

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alertsink.h"
#include "ksClock.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksLogger.h"
#include "ksPolling.h"
#include "ksRootWorkersRun.h"
#include "ksScopedEnvironment.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSuccess = 0x80000000u;
constexpr char kHolderLogin[] = "holder@corp";
constexpr char kHolderPassword[] = "holder secret 5";
constexpr char kPushyLogin[] = "pushy@corp";
constexpr char kPushyPassword[] = "pushy secret 7";

// One user who runs a backup of his own (the site's user's, shared with him for backups).
struct TRunner {
    std::string Name;
    int64_t Backup = -1;
    int64_t Root = -1;
    int64_t UserID = -1;
};

class HostLimitWait : public KernelTest {
protected:
    static void SetUpTestSuite()
    {
        // The site's user is one of the two connected users the server lets in. Its log keeps
        // information: each refused login is one such line.
        TKsVaultrunConfig config;
        config.ExtraSystemSettings = "MaxUsersConnected=2\n";
        config.LogLevel = 3;
        FSite = std::make_unique<TKsVaultrunSite>(config);
        if (!FSite->Ready()) {
            return;
        }
        const int64_t held = FSite->CreateBackup("Held place");
        FSite->AddSharingUser("holder", kHolderPassword, held, false, false, false);
        FSite->AddSharingUser("pushy", kPushyPassword, held, false, false, false);
    }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // A user Name with a backup of one small file of his own, never run.
    TRunner Runner(const std::string& Name)
    {
        TRunner runner;
        runner.Name = Name;
        const std::string folder = FFolder.File("tree-" + Name);
        fs::create_directories(folder);
        WriteTextFile(folder + "/a.txt", "the file of " + Name);
        runner.Backup = FSite->CreateBackup("Waits " + Name);
        runner.Root = FSite->AddRoot(runner.Backup, folder);
        runner.UserID = FSite->AddSharingUser(Name, Name + " secret", runner.Backup, true, false, false);
        return runner;
    }

    // The last place of the users' limit, taken by a user's session of its own; -1 (and a test
    // failure) when refused.
    static int64_t TakeTheLastPlace()
    {
        TKsConnectionSettings settings = FSite->Settings();
        settings.Flags |= KSB_FLAG_CALLER_WAITS_FOR_ROOM;
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, kHolderLogin, kHolderPassword, -1, 0);
        int64_t session = -1;
        EXPECT_EQ(ksbOpenSession(&settings, login, &session), kSuccess);
        return session;
    }
    static void GiveThePlaceBack(int64_t Session)
    {
        const TKsConnectionSettings settings = FSite->Settings();
        EXPECT_EQ(ksbCloseSession(settings, Session), kSuccess);
        ksbGracefullyDisconnectSockets(settings, Session);
    }

    // kshost's backup of Runner's backup as Runner, waiting at most LimitWait seconds for a
    // place, with the kernel's trace on; its events and trace go to a folder of its own.
    std::unique_ptr<TKsHostProcess> StartBackup(const TRunner& Runner, int LimitWait)
    {
        const std::string folder = FFolder.File("run-" + Runner.Name);
        fs::create_directories(folder);
        TKsScopedEnvironment trace{"ksbdebug", "1"};
        const std::vector<std::string> options = {"--server",     "127.0.0.1:" + std::to_string(FSite->Port()),
                                                  "--user",       Runner.Name + "@corp",
                                                  "--password",   Runner.Name + " secret",
                                                  "--backup-id",  std::to_string(Runner.Backup),
                                                  "--op",         "backup",
                                                  "--limit-wait", std::to_string(LimitWait)};
        return std::make_unique<TKsHostProcess>(options, folder, ConfigHome(), RuntimeDir());
    }

    // The kernel's trace of Run (named after kshost's process, in the current folder), removed.
    static std::string TakeTrace(const THostRun& Run)
    {
        const fs::path file = fs::current_path() / ("debuglog" + std::to_string(Run.Pid) + ".txt");
        const std::string trace = ReadTextFile(file.string());
        std::error_code ignored;
        fs::remove(file, ignored);
        return trace;
    }

    // How often the server's log says Text.
    static size_t Logged(const std::string& Text)
    {
        const std::string output = FSite->Server().Output();
        size_t count = 0;
        for (size_t at = output.find(Text); at != std::string::npos; at = output.find(Text, at + 1)) {
            ++count;
        }
        return count;
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

// A co-user who wants in as much as the runs do: he logs in over and over, without waiting
// for a place, and leaves at once when he got one; between his logins the sessions of
// KeepAlive send a keep-alive. Counts what the server answered.
class TPushyUser {
public:
    TPushyUser(const TKsVaultrunSite& Site, std::vector<int64_t> KeepAlive)
        : FSite(Site), FKeepAlive(std::move(KeepAlive))
    {
        FThread = std::thread([this] { Loop(); });
    }
    ~TPushyUser()
    {
        FStop.store(true);
        FThread.join();
    }
    TPushyUser(const TPushyUser&) = delete;
    TPushyUser& operator=(const TPushyUser&) = delete;

    int Refused() const { return FRefused.load(); }
    int Admitted() const { return FAdmitted.load(); }

private:
    void Loop()
    {
        while (!FStop.load()) {
            TKsConnectionSettings settings = FSite.Settings();
            settings.Flags |= KSB_FLAG_CALLER_WAITS_FOR_ROOM;
            TKsOpenSessionSettings login;
            ksbInitOpenSessionSettings(&login, kPushyLogin, kPushyPassword, -1, 0);
            int64_t session = -1;
            if (ksbOpenSession(&settings, login, &session) == kSuccess) {
                ++FAdmitted;
                ksbCloseSession(settings, session);
                ksbGracefullyDisconnectSockets(settings, session);
            } else {
                ++FRefused;
            }
            for (const int64_t kept : FKeepAlive) {
                ksbWatchDog(settings, kept);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const TKsVaultrunSite& FSite;
    const std::vector<int64_t> FKeepAlive;
    std::atomic<bool> FStop{false};
    std::atomic<int> FRefused{0};
    std::atomic<int> FAdmitted{0};
    std::thread FThread;
};

} // namespace

// More runs than places, and a co-user logging in over and over beside them: while the place
// stays taken, each run waits its whole bound and fails naming the limit; once it is given
// back, every run gets its turn and completes, whatever the co-user's logins took meanwhile.
TEST_F(HostLimitWait, ACoUserLoggingInOverAndOverNeitherShortensNorTakesARunsWait)
{
    const std::vector<TRunner> failing = {Runner("fay"), Runner("gus")};
    const std::vector<TRunner> completing = {Runner("hal"), Runner("ida"), Runner("jon")};
    const int64_t holder = TakeTheLastPlace();
    ASSERT_GT(holder, 0);
    {
        // The site's user and the holder fill the limit, and stay.
        TPushyUser pushy(*FSite, {holder, FSite->Session()});
        ASSERT_TRUE(WaitUntil([&] { return pushy.Refused() >= 3; }, std::chrono::seconds(60)));
        // The place stays taken: each run waits for its whole bound, then fails naming the limit.
        constexpr int kBound = 8;
        std::vector<std::unique_ptr<TKsHostProcess>> processes;
        const auto started = std::chrono::steady_clock::now();
        for (const TRunner& runner : failing) {
            processes.push_back(StartBackup(runner, kBound));
        }
        for (size_t index = 0; index < failing.size(); ++index) {
            SCOPED_TRACE(failing[index].Name);
            const THostRun run = processes[index]->Finish();
            TakeTrace(run);
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(kBound));
            EXPECT_EQ(run.ExitCode, 2) << run.Output;
            EXPECT_TRUE(run.LinesOf("OnSessionOpened").empty()) << run.Output;
            bool named = false;
            for (const std::string& line : run.LinesOf("OnFileError")) {
                named = named || EventPath(line).find("The session could not be opened: Login refused for user " +
                                                      failing[index].Name +
                                                      "@corp: the server's limit of 2 connected users "
                                                      "(MaxUsersConnected) is reached.") != std::string::npos;
            }
            EXPECT_TRUE(named) << run.Output;
        }
        EXPECT_EQ(pushy.Admitted(), 0);
    }

    // The place comes back while the co-user still pushes: every run completes in its turn.
    std::vector<std::unique_ptr<TKsHostProcess>> processes;
    for (const TRunner& runner : completing) {
        processes.push_back(StartBackup(runner, 600));
    }
    {
        TPushyUser pushy(*FSite, {});
        const bool allWaiting = WaitUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                for (const auto& process : processes) {
                    if (process->Count("OnSocketConnectFailed") == 0) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::minutes(3));
        GiveThePlaceBack(holder);
        ASSERT_TRUE(allWaiting);
        for (size_t index = 0; index < completing.size(); ++index) {
            const TRunner& runner = completing[index];
            SCOPED_TRACE(runner.Name);
            const THostRun run = processes[index]->Finish();
            TakeTrace(run);
            EXPECT_EQ(run.ExitCode, 0) << run.Output;
            EXPECT_EQ(run.LinesOf("OnBackupSucceeded").size(), 1u) << run.Output;
            EXPECT_EQ(KsStoredVersions(FSite->Port(), FSite->Session(), runner.Backup, runner.Root).size(), 1u);
        }
        EXPECT_GT(pushy.Refused(), 0);
    }
}

// Three users start their backups while the users' limit is full: each is refused at its login
// and tells its host once that it waits, naming the limit and the bound its host set. Once the
// place is given back they get in one after the other, and every run completes.
TEST_F(HostLimitWait, RunsRefusedForTheUsersLimitWaitTheirTurnAndComplete)
{
    const std::vector<TRunner> runners = {Runner("bob"), Runner("carl"), Runner("dave")};
    const int64_t holder = TakeTheLastPlace();
    ASSERT_GT(holder, 0);
    std::vector<std::unique_ptr<TKsHostProcess>> processes;
    for (const TRunner& runner : runners) {
        processes.push_back(StartBackup(runner, 600));
    }
    // The place is given back only once every run was refused and said it waits.
    const bool allWaiting = WaitUntil(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (const auto& process : processes) {
                if (process->Count("OnSocketConnectFailed") == 0) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::minutes(3));
    GiveThePlaceBack(holder);
    ASSERT_TRUE(allWaiting);

    for (size_t index = 0; index < runners.size(); ++index) {
        const TRunner& runner = runners[index];
        SCOPED_TRACE(runner.Name);
        const THostRun run = processes[index]->Finish();
        const std::string trace = TakeTrace(run);
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(run.LinesOf("OnBackupSucceeded").size(), 1u) << run.Output;
        // Told once for the wait, not at each pause: the server's refusal and the bound.
        const std::vector<std::string> told = run.LinesOf("OnSocketConnectFailed");
        ASSERT_EQ(told.size(), 1u) << run.Output;
        const std::string text = EventPath(told.front());
        EXPECT_NE(text.find("waits for one, up to 600 s: Login refused for user " + runner.Name +
                            "@corp: the server's limit of 2 connected users (MaxUsersConnected) is reached."),
                  std::string::npos)
            << text;
        EXPECT_NE(trace.find("StartSession: waiting "), std::string::npos) << trace;
        EXPECT_NE(trace.find("(MaxUsersConnected)"), std::string::npos) << trace;
        EXPECT_EQ(KsStoredVersions(FSite->Port(), FSite->Session(), runner.Backup, runner.Root).size(), 1u);
    }
}

// The place stays taken for the whole run: the run asks again within the bound its host set,
// then fails past it, the limit named to the host and in its alert.
TEST_F(HostLimitWait, ARunThatNeverFindsAPlaceFailsPastItsBoundNamingTheLimit)
{
    const TRunner runner = Runner("erin");
    const int64_t holder = TakeTheLastPlace();
    ASSERT_GT(holder, 0);
    const std::string refused = "Login refused for user erin@corp: the server's limit of 2 connected users "
                                "(MaxUsersConnected) is reached.";
    std::error_code ignored;
    fs::remove(ProfileFile("alerts/kshost.ksa"), ignored);
    const auto started = std::chrono::steady_clock::now();
    const THostRun run = StartBackup(runner, 6)->Finish();
    const auto waited = std::chrono::steady_clock::now() - started;
    GiveThePlaceBack(holder);
    const std::string trace = TakeTrace(run);

    EXPECT_EQ(run.ExitCode, 2) << run.Output;
    EXPECT_EQ(run.LinesOf("OnSessionFailed").size(), 1u) << run.Output;
    EXPECT_TRUE(run.LinesOf("OnSessionOpened").empty()) << run.Output;
    EXPECT_GE(waited, std::chrono::seconds(6));
    const std::vector<std::string> told = run.LinesOf("OnSocketConnectFailed");
    ASSERT_EQ(told.size(), 1u) << run.Output;
    EXPECT_NE(EventPath(told.front()).find("waits for one, up to 6 s: " + refused), std::string::npos) << told.front();
    // Past the bound the host hears the refusal itself, as the reason of the failed session.
    bool named = false;
    for (const std::string& line : run.LinesOf("OnFileError")) {
        named = named || EventPath(line).find("The session could not be opened: " + refused) != std::string::npos;
    }
    EXPECT_TRUE(named) << run.Output;
    const std::string alert = ReadTextFile(ProfileFile("alerts/kshost.ksa"));
    ASSERT_EQ(alert.size(), sizeof(TKsAlertRecord));
    TKsAlertRecord record{};
    std::memcpy(&record, alert.data(), sizeof record);
    const std::string alertText(record.Text, strnlen(record.Text, sizeof record.Text));
    EXPECT_NE(alertText.find("(MaxUsersConnected)"), std::string::npos) << alertText;
    // Each pause is in the trace, and the server was asked again after each.
    size_t pauses = 0;
    for (size_t at = trace.find("StartSession: waiting "); at != std::string::npos;
         at = trace.find("StartSession: waiting ", at + 1)) {
        ++pauses;
    }
    EXPECT_GE(pauses, 2u) << trace;
    EXPECT_TRUE(WaitUntil([&] { return Logged(refused) >= pauses + 1; }, std::chrono::seconds(30)))
        << FSite->Server().Output();
}

// A run that waited for a place is dated from when it ran: the history and the report date it
// after the place came back, not at its first refused login, however long it waited.
TEST_F(HostLimitWait, ARunThatWaitedForAPlaceIsDatedFromWhenItRan)
{
    const TRunner runner = Runner("kim");
    const int64_t holder = TakeTheLastPlace();
    ASSERT_GT(holder, 0);
    const std::unique_ptr<TKsHostProcess> process = StartBackup(runner, 600);
    ASSERT_TRUE(WaitUntil([&] { return process->Count("OnSocketConnectFailed") > 0; }, std::chrono::minutes(3)));
    // Long enough that a date of the first try stands apart from one of the admitted login.
    constexpr int kWaited = 12;
    const int64_t refusedBy = LocalNowSeconds();
    while (LocalNowSeconds() < refusedBy + kWaited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(process->Count("OnSessionOpened"), 0u);
    const int64_t givenBack = LocalNowSeconds();
    GiveThePlaceBack(holder);
    const THostRun run = process->Finish();
    const int64_t ended = LocalNowSeconds();
    TakeTrace(run);
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(run.LinesOf("OnBackupSucceeded").size(), 1u) << run.Output;

    TKsActionsHistoryStruct action{};
    action.ActionID = -1;
    for (const TKsActionsHistoryStruct& item : FSite->HistoryOf(runner.UserID)) {
        if (item.BackupID == runner.Backup) {
            action = item;
        }
    }
    ASSERT_GE(+action.ActionID, 0);
    EXPECT_EQ(+action.Erroneous, 0);
    EXPECT_EQ(+action.Updated, 1);
    // The clock is read in whole seconds on both sides.
    EXPECT_GE(+action.StartDate, givenBack - 1) << "dated " << givenBack - action.StartDate << " s early";
    EXPECT_LE(+action.StartDate, ended + 1);
    EXPECT_LE(+action.StartDate, +action.EndDate);
    const std::string report = FSite->OperationReport(action.ActionID, FFolder.File("kim.xml"));
    const size_t at = report.find(" StartDate=\"");
    ASSERT_NE(at, std::string::npos) << report;
    const int64_t reported = std::stoll(report.substr(at + 12));
    EXPECT_GE(reported, givenBack - 1) << report;
    EXPECT_LE(reported, ended + 1) << report;

    // Each refused login of the wait is information: the wait is no warning. The log file keeps
    // each line's level (the console's echo does not).
    std::istringstream log(ReadTextFile(FSite->Server().File("log/kslog.log")));
    size_t refusals = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("Login refused for user kim@corp") != std::string::npos) {
            ++refusals;
            EXPECT_EQ(LogLineLevel(line), kLogInformation) << line;
        }
    }
    EXPECT_GE(refusals, 1u) << ReadTextFile(FSite->Server().File("log/kslog.log"));
}
