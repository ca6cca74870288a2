// vaultd and vaultrun as programs: start-up lines in order, Echo, the single-instance lock,
// a taken port, stop on SIGTERM, the console's banner, echo and prompt, and attached volumes
// bind-mounted in a mount namespace of their own.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksAdminRecords.h"
#include "ksConnection.h"
#include "ksGatewayStack.h"
#include "ksPolling.h"
#include "ksProgramRun.h"
#include "ksStackBase.h"
#include "ksTempCatalog.h"
#include "ksTempFolder.h"
#include "ksText.h"

namespace {

// Runs the two server executables as child processes and judges them from outside, by their log
// files, console output, exit codes and Echo replies. Each test first builds a TKsServerHome,
// whose constructor writes the configuration the program reads at start, and then launches a
// TKsProgramRun on that folder; the reverse order would start a program without its settings.
// Tests that talk to the server wait for its started line or its banner before they connect.
// ExpectInOrder then compares the logs with fragments such as these start lines, which leave out
// what varies, like the user name and the port.
const std::vector<std::string> kStartLines = {
    "Request received: starting storage service.",
    "This application will use rights and settings of user \"",
    "New listening socket will be created on 127.0.0.1:",
    "Listen port :",
    "Establishing connection with the backup database...",
    "Updating database structure...",
    "Internal database structure used is version #20.",
    "Obtaining groups and users list...",
    "Users will be loaded and quotas database will be created now.",
    "No users found in the database. Added system user to configure the server.",
    "Now you must create at least one user to continue.",
    "Checking whether accounts need to be cleaned.",
    "*** Logs are now redirected in the default logfile. ***",
};

// A home with a configuration on a catalog of its own, listening on a free loopback port.
class TKsServerHome {
public:
    // ExtraSystemSettings must be empty or whole lines that end in \r\n, since the next section
    // header follows it directly. "Netkey=e2e key\r\n" gives a line of its own before [DBAccess];
    // without the line end the header would become part of the key's value.
    explicit TKsServerHome(const std::string& ExtraSystemSettings = "", int LogLevel = 4) : FPort(FreeLoopbackPort())
    {
        ::mkdir(FHome.File("etc").c_str(), 0750);
        ::mkdir(FHome.File("log").c_str(), 0750);
        // The catalog path points into FCatalog, a new one for each home, which is why the start
        // lines can expect that no users are found.
        WriteTextFile(
            FHome.File("etc/vaultd.ini"),
            Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\n%s[DBAccess]\r\nFilePath=%s\r\n"
                   "[LogSettings]\r\nLogLevel=%d\r\n",
                   FPort, ExtraSystemSettings, FCatalog.FilePath(), LogLevel));
    }

    const std::string& Path() const { return FHome.Path(); }
    std::string File(const std::string& Name) const { return FHome.File(Name); }
    uint16_t Port() const { return FPort; }
    // Start lines go to this log until the one that says logs are redirected; later ones go to the
    // main log. A second start on the same home adds to the same text.
    std::string StartLog() const { return ReadTextFile(FHome.File("log/startlog.log")); }
    std::string MainLog() const { return ReadTextFile(FHome.File("log/kslog.log")); }
    std::string ServiceLog() const { return ReadTextFile(FHome.File("log/servicelog.log")); }

    // The started line comes once the listener is open; an answered Echo shows it serves.
    bool WaitStarted() const
    {
        // The waits run one after the other, and the second is skipped when the first times out,
        // so a failed start costs 60 seconds and a server that logs but does not answer at most
        // 70.
        return WaitUntil([this] { return MainLog().find("KestrumBackup server started.") != std::string::npos; },
                         std::chrono::seconds(60)) &&
               WaitUntil([this] { return EchoAnswered(FPort); }, std::chrono::seconds(10));
    }

private:
    // The folder and the catalog are built before the constructor's body, which needs both paths.
    // Tests declare the home before the program run, so the run is destroyed first and the files
    // outlive it.
    TKsTempFolder FHome;
    TKsTempCatalog FCatalog;
    uint16_t FPort;
};

// Uses EXPECT, so a mismatch is reported and the test goes on to its other checks, including the
// stop of the program.
void ExpectInOrder(const std::string& Text, const std::vector<std::string>& Parts)
{
    std::string missing;
    // The condition is evaluated before the message is built, so missing is already filled when it
    // is printed.
    EXPECT_TRUE(ContainsInOrder(Text, Parts, missing)) << "missing or out of order: " << missing << "\n" << Text;
}

TEST(TKsVaultdTest, StartsAnswersRefusesASecondInstanceAndStopsOnSigterm)
{
    TKsServerHome home;
    TKsProgramRun first({KS_VAULTD_PATH}, home.Path());
    ASSERT_TRUE(home.WaitStarted()) << home.StartLog();
    ExpectInOrder(home.StartLog(), kStartLines);
    EXPECT_TRUE(EchoAnswered(home.Port()));

    {
        // Same home, hence the same configuration and port as the first. The refusal must name the
        // other instance, not the port that instance holds.
        TKsProgramRun second({KS_VAULTD_PATH}, home.Path());
        int code = -1;
        ASSERT_TRUE(second.WaitExit(code));
        EXPECT_EQ(code, 1);
    }
    // The first part belongs to the first instance and anchors the search: the "Request received"
    // after it can only be the second instance's. Without the anchor the first start's own line
    // would match.
    ExpectInOrder(home.StartLog(), {"*** Logs are now redirected", "Request received: starting storage service.",
                                    "Another instance started - startup aborted."});
    ExpectInOrder(home.ServiceLog(),
                  {"[Backup Service] Cannot start the backup service. See the start logfile for more details."});
    // The refused start must not have disturbed the running instance, neither its process nor its
    // listener.
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(EchoAnswered(home.Port()));

    first.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(first.WaitExit(code));
    EXPECT_EQ(code, 0);
    ExpectInOrder(home.MainLog(), {"KestrumBackup server started.", "Waiting commands terminaison...",
                                   "KestrumBackup server stopped."});
    ExpectInOrder(home.ServiceLog(),
                  {"[Backup Service] Starting the backup service...",
                   "[Backup Service] Service started successfully. See the server logfile for more details.",
                   "[Backup Service] Stopping the backup service...",
                   "[Backup Service] Waiting stop thread terminaison.",
                   "[Backup Service] Service stopped successfully. See the server logfile for more details."});
}

TEST(TKsVaultdTest, ATakenPortFailsTheStartBeforeTheCatalog)
{
    // Port 0 lets the system pick a free port, which stays occupied as long as this object lives.
    TKsListener taken("127.0.0.1", 0);
    TKsServerHome home;
    // Replaces the file the home has just written; the home's own port goes unused, and there is
    // no [DBAccess] section because the start should end before a catalog is needed.
    WriteTextFile(home.File("etc/vaultd.ini"),
                  Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\n", taken.Port()));
    TKsProgramRun run({KS_VAULTD_PATH}, home.Path());
    int code = -1;
    ASSERT_TRUE(run.WaitExit(code));
    EXPECT_EQ(code, 1);
    const std::string log = home.StartLog();
    ExpectInOrder(log, {Format("New listening socket will be created on 127.0.0.1:%d", taken.Port()),
                        Format("Listen port :%d is NOT available - startup aborted.", taken.Port())});
    EXPECT_EQ(log.find("Establishing connection"), std::string::npos) << log;
}

TEST(TKsVaultrunTest, BannerEchoAndPromptFromAPipe)
{
    // LogLevel 3 keeps information lines (threshold 1); the cipher's line at each connection
    // is a detail line (level 0), echoed only after the prompt's "debug".
    TKsServerHome home("Netkey=e2e key\r\n", 3);
    // The switch's level 4 stands for threshold 0, so trace lines show until the configuration's
    // level 3 raises the threshold to 1.
    TKsProgramRun run({KS_VAULTRUN_PATH, "-loglevel:4"}, home.Path());
    ASSERT_TRUE(WaitUntil([&] { return run.Output().find("-- press Enter to terminate --") != std::string::npos; },
                          std::chrono::seconds(60)))
        << run.Output();
    // The key must equal the Netkey in the configuration above.
    EXPECT_TRUE(EchoAnswered(home.Port(), "e2e key"));
    // The echo of the ping line comes after the reply: wait for it, so that the prompts of
    // the input below are not interleaved with it.
    ASSERT_TRUE(WaitUntil([&] { return run.Output().find("Ping received, answered.") != std::string::npos; }))
        << run.Output();
    // The Echo's connection has made its cipher by the time its ping line shows, so the absence
    // here means the line was held back by threshold 1, not that it is still to come.
    EXPECT_EQ(run.Output().find("Secured cipher created"), std::string::npos);
    // None of these lines is meant to end the program: it still has to answer the Echo below, and
    // only the empty line written later stops it.
    run.WriteInput("!\nQ\n q\nDEBUG\ndebug\nq\n");
    ASSERT_TRUE(WaitUntil([&] { return run.Output().find(">>>>>") != std::string::npos; })) << run.Output();
    // A new connection is needed, because the cipher line is logged when a connection is made; the
    // one dropped for the first Echo does not come back after "debug".
    EXPECT_TRUE(EchoAnswered(home.Port(), "e2e key"));
    ASSERT_TRUE(WaitUntil([&] { return run.Output().find("Secured cipher created") != std::string::npos; }))
        << run.Output();
    // A bare Enter, the stop the banner announces.
    run.WriteInput("\n");
    int code = -1;
    ASSERT_TRUE(run.WaitExit(code));
    EXPECT_EQ(code, 0);
    // The trace lines follow the threshold as detail lines do: the switch's 0 while the server
    // is made and starts, the configuration's 1 once it is read, 0 again after "debug".
    ExpectInOrder(run.Output(),
                  {"+TKsBackupServer.Create", "-TKsBackupServer.Create", "+TKsBackupServer.SetActive",
                   " Request received: starting storage service.", "KestrumBackup server started.",
                   "Vault Backup Server", ") \r\n", "Copyright",
                   "\n\nVault Backup Server running\n-- press Enter to terminate --\n\n", "Ping received, answered.",
                   ">>>>>", " Secured cipher created to handle a new connection.", "Waiting commands terminaison...",
                   "KestrumBackup server stopped.", "+TKsBackupServer.Destroy"});
    // The switch-on's closing line came at threshold 1; the one that shows closes the stop.
    EXPECT_GT(run.Output().find("-TKsBackupServer.SetActive"), run.Output().find("KestrumBackup server stopped."))
        << run.Output();
}

TEST(TKsVaultrunTest, AtTheDefaultThresholdNoTraceLineShows)
{
    // LogLevel 2, the configuration's default (threshold 2), and no switch.
    TKsServerHome home("", 2);
    TKsProgramRun run({KS_VAULTRUN_PATH}, home.Path());
    ASSERT_TRUE(WaitUntil([&] { return run.Output().find("-- press Enter to terminate --") != std::string::npos; },
                          std::chrono::seconds(60)))
        << run.Output();
    EXPECT_TRUE(EchoAnswered(home.Port()));
    run.WriteInput("\n");
    int code = -1;
    ASSERT_TRUE(run.WaitExit(code));
    EXPECT_EQ(code, 0);
    // Taken after the exit, so the absence checks below judge the complete output.
    const std::string output = run.Output();
    // Its stop is said on the terminal whatever the threshold.
    ExpectInOrder(output, {"Vault Backup Server running", "-- press Enter to terminate --",
                           "Vault Backup Server stopped"});
    // The two prefixes cover trace lines of both classes, whichever sign precedes them.
    EXPECT_EQ(output.find("TKsBackupServer."), std::string::npos) << output;
    EXPECT_EQ(output.find("TKsServerBase."), std::string::npos) << output;
}

TEST(TKsVaultrunTest, AFailedStartIsLoggedAndExitsZeroWithoutBanner)
{
    TKsServerHome home;
    TKsListener taken("127.0.0.1", 0);
    WriteTextFile(home.File("etc/vaultd.ini"),
                  Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\n[LogSettings]\r\nLogLevel=4\r\n",
                         taken.Port()));
    // Here the switch is written with a slash and in capitals, unlike the -loglevel of the pipe
    // test.
    TKsProgramRun run({KS_VAULTRUN_PATH, "/LOGLEVEL:4"}, home.Path());
    int code = -1;
    ASSERT_TRUE(run.WaitExit(code));
    // Differs from vaultd, which exits with 1 on the same taken port.
    EXPECT_EQ(code, 0);
    const std::string output = run.Output();
    ExpectInOrder(output, {"Listen port :", " is NOT available - startup aborted.",
                           " Cannot start server: Requested port not available."});
    // A server that never ran announces neither that it is running nor that it stopped.
    EXPECT_EQ(output.find("Vault Backup Server running"), std::string::npos) << output;
    EXPECT_EQ(output.find("Vault Backup Server stopped"), std::string::npos) << output;
}

TEST(TKsVaultrunTest, SigtermStopsItCleanly)
{
    TKsServerHome home;
    TKsProgramRun run({KS_VAULTRUN_PATH}, home.Path());
    ASSERT_TRUE(home.WaitStarted()) << run.Output();
    // Nothing is written to the program's input, so the signal alone has to end its wait for
    // Enter.
    run.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(run.WaitExit(code));
    EXPECT_EQ(code, 0);
    ExpectInOrder(home.MainLog(), {"KestrumBackup server started.", "KestrumBackup server stopped."});
}

// A session of the built-in user (the catalog is empty), from the loopback.
int64_t OpenAdminSession(TKsClientConnection& connection, uint16_t Port)
{
    connection.Connect("127.0.0.1", Port, 5000);
    // The caller may keep this connection for slow requests: the maintenance test waits on it for
    // the replies to the catalog's backup and restore.
    connection.SetReadTimeout(60000);
    TKsOpenSessionSettings request{};
    request.UserDateTime = LocalNowSeconds();
    CopyToCharArray(request.UserName, "kestrum@kestrum");
    CopyToCharArray(request.UserAgent, "e2e tests");
    TKsGatewayStack::WriteStartSessionRequest(connection, request);
    TKsStartSessionReply reply;
    TKsGatewayStack::ReadStartSessionResponse(connection, reply);
    return reply.Result.SessionID;
}

// The built-in user asks the server to stop; alone, it stops at once.
void AskToStop(uint16_t Port)
{
    // The connection is local, so it closes on return, before the caller waits for the process to
    // exit.
    TKsClientConnection connection;
    const int64_t session = OpenAdminSession(connection, Port);
    // State 3 is the stop; the server logs the number, which the callers look for as "(3)".
    TKsAdminStack::WriteChangeServerStateRequest(connection, session, 3);
    TKsStackBase::ExpectOk(connection);
}

TEST(TKsVaultdTest, TheCatalogIsBackedUpAndRestoredInMaintenance)
{
    TKsServerHome home;
    TKsProgramRun run({KS_VAULTD_PATH}, home.Path());
    ASSERT_TRUE(home.WaitStarted()) << home.StartLog();
    TKsClientConnection connection;
    int64_t session = -1;
    ASSERT_NO_THROW(session = OpenAdminSession(connection, home.Port()));
    // State 1 enters maintenance, which has to come before the backup and the restore; state 0 at
    // the end leaves it.
    TKsAdminStack::WriteChangeServerStateRequest(connection, session, 1);
    ASSERT_NO_THROW(TKsStackBase::ExpectOk(connection));
    TKsDatabaseBackupRequest backup{};
    CopyToCharArray(backup.Filename, "e2e.fbk");
    TKsGatewayStack::WriteBackupDatabaseRequest(connection, session, backup);
    ASSERT_NO_THROW(TKsStackBase::ExpectOk(connection)) << home.MainLog();
    struct stat info {};
    // The reply comes once the file is written, so it is looked for at once. A bare file name in
    // the request lands in the home's db folder.
    EXPECT_EQ(::stat(home.File("db/e2e.fbk").c_str(), &info), 0);
    TKsDatabaseRestoreRequest restore{};
    CopyToCharArray(restore.Filename, "e2e.fbk");
    // Asks for the file restored from to be deleted afterwards, which the second stat proves by
    // failing.
    restore.DeleteOldBackup = true;
    TKsGatewayStack::WriteRestoreDatabaseRequest(connection, session, restore);
    ASSERT_NO_THROW(TKsStackBase::ExpectOk(connection)) << home.MainLog();
    EXPECT_NE(::stat(home.File("db/e2e.fbk").c_str(), &info), 0);
    // Both connections work again: the session's and the server's.
    TKsAdminStack::WriteChangeServerStateRequest(connection, session, 0);
    ASSERT_NO_THROW(TKsStackBase::ExpectOk(connection));
    EXPECT_TRUE(EchoAnswered(home.Port()));
    run.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(run.WaitExit(code));
    EXPECT_EQ(code, 0);
}

TEST(TKsVaultdTest, AStopAskedByACommandEndsTheProcessWithZero)
{
    TKsServerHome home;
    TKsProgramRun run({KS_VAULTD_PATH}, home.Path());
    ASSERT_TRUE(home.WaitStarted()) << home.StartLog();
    // A failed session or a refused request arrives as an exception, which fails the test here
    // instead of in the wait for the exit.
    ASSERT_NO_THROW(AskToStop(home.Port()));
    int code = -1;
    ASSERT_TRUE(run.WaitExit(code));
    EXPECT_EQ(code, 0);
    ExpectInOrder(home.MainLog(), {"Server state change requested (3).", "KestrumBackup server stopped."});
    ExpectInOrder(home.ServiceLog(),
                  {"[Backup Service] Stopping the backup service...",
                   "[Backup Service] Service stopped successfully. See the server logfile for more details."});
}

TEST(TKsVaultrunTest, AStopAskedByACommandEndsTheInputLoop)
{
    TKsServerHome home;
    TKsProgramRun run({KS_VAULTRUN_PATH}, home.Path());
    ASSERT_TRUE(home.WaitStarted()) << run.Output();
    // No input is sent, so the loop has to end without an Enter.
    ASSERT_NO_THROW(AskToStop(home.Port()));
    int code = -1;
    ASSERT_TRUE(run.WaitExit(code));
    EXPECT_EQ(code, 0);
    ExpectInOrder(home.MainLog(), {"Server state change requested (3).", "KestrumBackup server stopped."});
}

bool MountNamespacesAllowed()
{
    // Tries the same unshare options as the test, on a command that does nothing. A missing
    // unshare also gives a nonzero status and so skips the test.
    return std::system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
}

TEST(TKsVaultdTest, AttachedVolumesAreBindMountedAtStartAndUnmountedAtStop)
{
    if (!MountNamespacesAllowed()) {
        GTEST_SKIP() << "mount namespaces are not permitted here (unshare -m failed): bind mounts not tested";
    }
    TKsServerHome home;
    TKsTempFolder volumes;
    ::mkdir(volumes.File("source").c_str(), 0755);
    WriteTextFile(volumes.File("source/marker"), "x");
    const std::string mountPoint = volumes.File("mounted");
    // One mapping that works, one without a volume name and one whose source does not exist: the
    // last two must be logged and passed over without failing the start.
    WriteTextFile(home.File("etc/attachedvolumes.ksconf"),
                  Format("[first]\r\nPathName=%s/\r\nVolumeName=%s\r\n[second]\r\nPathName=%s\r\n"
                         "[third]\r\nPathName=/no/such/folder\r\nVolumeName=%s\r\n",
                         volumes.File("source"), mountPoint, volumes.File("source"), volumes.File("other")));
    // unshare replaces itself with vaultd in the same process, so the signal and the exit code
    // below are vaultd's own. Private propagation keeps its mounts out of the namespace the test
    // runs in.
    TKsProgramRun run({"unshare", "-m", "--propagation", "private", KS_VAULTD_PATH}, home.Path());
    ASSERT_TRUE(home.WaitStarted()) << home.StartLog();
    struct stat info {};
    EXPECT_EQ(::stat(mountPoint.c_str(), &info), 0);
    // The test did not create this folder, so the server must have, with these permissions. The
    // mask drops the file type bits from st_mode.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    run.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(run.WaitExit(code));
    EXPECT_EQ(code, 0);
    const std::string start = home.StartLog();
    // Mounting falls between the catalog's structure and the loading of users. The message counts
    // mappings from 0, so #1 is the section [second], and the source is logged without the
    // trailing slash its PathName has.
    ExpectInOrder(start, {"Internal database structure used is version #20.",
                          Format("Attached volumes will be mounted now, using file \"%s\".",
                                 home.File("etc/attachedvolumes.ksconf")),
                          Format("Successfully mounted resource \"%s\" as \"%s\".", volumes.File("source"), mountPoint),
                          "Cannot mount attached volume #1: either the path or the volume name was missing.",
                          Format("Cannot mount resource \"/no/such/folder\" as \"%s\" : ", volumes.File("other")),
                          "Obtaining groups and users list..."});
    const std::string stop = home.MainLog();
    // By the stop, logging has moved to the main log. The spelling "Succesfully" is the program's
    // own and has to match it.
    ExpectInOrder(stop, {"KestrumBackup server stopped.", "Attached volumes will be unmounted now.",
                         Format("Succesfully unmounted resource \"%s\".", mountPoint)});
    // The mapping that failed is not unmounted.
    EXPECT_EQ(stop.find(volumes.File("other")), std::string::npos) << stop;
}

} // namespace
