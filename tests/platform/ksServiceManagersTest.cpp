// The two service managers: systemd through a fake systemctl placed first on PATH, and the
// supervisor for real over a temporary home with small shell programs as the service.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksPolling.h"
#include "ksProcessProbe.h"
#include "ksScopedEnvironment.h"
#include "ksServiceSupervisor.h"
#include "ksServiceSystemd.h"
#include "ksTempFolder.h"
#include "ksWinSvcUtils.h"

namespace {

// The systemd manager maps this name to the unit vaultd.service, while the supervisor names its
// record, pid file and log after it.
constexpr const char* kName = "KestrumServer";

// systemctl as the tests script it: each call appends its arguments as one line to calls.log;
// "show" answers with show.<n> for its n-th call, the last one written repeating; "fail"
// present makes every call exit 3.
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls.log"
[ -f "$dir/fail" ] && exit 3
if [ "$1" = show ]; then
  n=$(($(cat "$dir/count" 2>/dev/null || echo 0) + 1))
  echo $n > "$dir/count"
  while [ $n -gt 0 ] && [ ! -f "$dir/show.$n" ]; do n=$((n - 1)); done
  cat "$dir/show.$n"
fi
exit 0
)";

// Imitates the property lines that systemctl show prints. A MainPid of 0 is how systemd reports a
// unit without a main process.
std::string ShowText(const char* Load, const char* Active, const char* UnitFile, long MainPid = 0)
{
    return std::string("LoadState=") + Load + "\nActiveState=" + Active + "\nUnitFileState=" + UnitFile +
           "\nMainPID=" + std::to_string(MainPid) + "\n";
}

std::vector<std::string> Lines(const std::string& Text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < Text.size()) {
        const size_t end = Text.find('\n', start);
        lines.push_back(Text.substr(start, end - start));
        start = end == std::string::npos ? Text.size() : end + 1;
    }
    return lines;
}

// Member order matters here. Both folders must exist before FPath and Systemd take their paths,
// and FScope comes last because it refers to Systemd. Destruction runs backwards, so the scope
// goes before the manager it names and the folders go last.
class SystemdServiceTest : public ::testing::Test {
protected:
    // The previous PATH stays behind Bin because the fake script itself needs dirname and cat.
    SystemdServiceTest()
        : FPath("PATH", Bin.Path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
          Systemd(Home.Path()), FScope(Systemd)
    {
        const std::string program = Bin.File("systemctl");
        WriteTextFile(program, kFakeSystemctl);
        ::chmod(program.c_str(), 0755);
    }

    // Sets the answer for the given show call, counted from 1. A call without its own file gets
    // the nearest lower one: with answers 1, 2 and 4 written, call 3 repeats answer 2.
    void Show(int Call, const std::string& Text) { WriteTextFile(Bin.File("show." + std::to_string(Call)), Text); }
    std::vector<std::string> Calls() const { return Lines(ReadTextFile(Bin.File("calls.log"))); }

    TKsTempFolder Home;
    TKsTempFolder Bin;

private:
    TKsScopedEnvironment FPath;

protected:
    TKsSystemdService Systemd;

private:
    TKsServiceControlScope FScope;
};

// A TCP socket listening on 127.0.0.1, held by this process.
class TListeningSocket {
public:
    TListeningSocket()
    {
        FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one and the test cannot clash with a port
        // already in use.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(FHandle, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(FHandle, 1), 0);
    }
    ~TListeningSocket() { ::close(FHandle); }

private:
    int FHandle = -1;
};

} // namespace

TEST_F(SystemdServiceTest, EachVerbSendsItsCommandLines)
{
    Show(1, ShowText("not-found", "inactive", ""));
    EXPECT_TRUE(InstallServerService("/opt/vault bin/vaultd", kName, "Halvern KestrumBackup Storage Service"))
        << ServiceLastErrorText();
    // This answer repeats for every later show, so the unit reads loaded, inactive and enabled
    // whatever is sent. The stop is therefore confirmed by its first look afterwards.
    Show(2, ShowText("loaded", "inactive", "enabled"));
    EXPECT_TRUE(InstallServerService("/opt/vault bin/vaultd", kName, "x")) << "a loaded unit exists already";
    EXPECT_TRUE(SetServiceStartType(kName, false));
    EXPECT_TRUE(SetServiceStartType(kName, true));
    EXPECT_TRUE(StopNamedService("", kName)) << ServiceLastErrorText();
    EXPECT_TRUE(RemoveService(kName));
    // Installing enables by full path, which makes systemd link a unit file lying outside its
    // search path. The later commands use the unit name.
    const std::string unit = Home.File("service/vaultd.service");
    // Each verb opens with a show. The second install ends there because the unit is loaded, and
    // the stop adds another show to see whether the unit is down.
    const std::vector<std::string> expected = {
        "show vaultd.service -p LoadState,ActiveState,UnitFileState,MainPID",
        "enable " + unit,
        "show vaultd.service -p LoadState,ActiveState,UnitFileState,MainPID",
        "show vaultd.service -p LoadState,ActiveState,UnitFileState,MainPID",
        "disable vaultd.service",
        "show vaultd.service -p LoadState,ActiveState,UnitFileState,MainPID",
        "enable vaultd.service",
        "show vaultd.service -p LoadState,ActiveState,UnitFileState,MainPID",
        "stop --no-block vaultd.service",
        "show vaultd.service -p LoadState,ActiveState,UnitFileState,MainPID",
        "show vaultd.service -p LoadState,ActiveState,UnitFileState,MainPID",
        "disable vaultd.service",
        "daemon-reload",
    };
    EXPECT_EQ(Calls(), expected);
    EXPECT_NE(::access(unit.c_str(), F_OK), 0) << "removing deletes the unit file";
}

TEST_F(SystemdServiceTest, TheUnitFileNamesTheProgramTheHomeAndItsOwner)
{
    // Giving the folder to root fixes the User and Group expected below, and needs the test to run
    // as root.
    ASSERT_EQ(::chown(Home.Path().c_str(), 0, 0), 0);
    Show(1, ShowText("not-found", "inactive", ""));
    ASSERT_TRUE(InstallServerService("/opt/vault bin/vaultd", kName, "Display")) << ServiceLastErrorText();
    const std::vector<std::string> lines = Lines(ReadTextFile(Home.File("service/vaultd.service")));
    const auto has = [&lines](const std::string& Line) {
        return std::find(lines.begin(), lines.end(), Line) != lines.end();
    };
    // The quotes keep the path whole, since systemd would otherwise split the command at the
    // space.
    EXPECT_TRUE(has("ExecStart=\"/opt/vault bin/vaultd\""));
    EXPECT_TRUE(has("Environment=\"VAULT_HOME=" + Home.Path() + "\""));
    EXPECT_TRUE(has("User=root"));
    EXPECT_TRUE(has("Group=root"));
    EXPECT_TRUE(has("[Install]")) << "the rest of the shipped unit is kept";
    EXPECT_TRUE(has("KillSignal=SIGTERM"));
}

TEST_F(SystemdServiceTest, AValueWithAControlCharacterIsNeverWrittenIntoTheUnit)
{
    // A folder name with a line break would otherwise add a directive of its own to the unit.
    const std::string oddHome = Home.File("vault\nExecStartPre=planted");
    // The odd folder really exists, so the refusal comes from its name and not from a missing
    // home.
    ASSERT_EQ(::mkdir(oddHome.c_str(), 0750), 0);
    struct TCase {
        const char* Name;
        std::string Home;
        std::string BinaryPath;
    };
    const TCase cases[] = {
        {"line break in the home", oddHome, "/opt/vault/vaultd"},
        {"line break in the program", Home.Path(), "/opt/vault\nExecStartPre=/tmp/planted/vaultd"},
        {"carriage return in the program", Home.Path(), "/opt/vault\r/vaultd"},
        {"tab in the program", Home.Path(), "/opt/vault\t/vaultd"},
        {"delete in the program", Home.Path(), "/opt/vault\x7F/vaultd"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case has its own manager, called directly, because the home is fixed at
        // construction and one case needs another home.
        TKsSystemdService systemd(c.Home);
        TKsServiceDefinition definition;
        definition.Name = kName;
        definition.BinaryPath = c.BinaryPath;
        std::string error;
        EXPECT_FALSE(systemd.Register(definition, error));
        EXPECT_EQ(error, std::strerror(EINVAL));
        EXPECT_NE(::access(systemd.UnitFile().c_str(), F_OK), 0) << "a unit was written";
    }
    // The fake creates its log on the first call, so a missing log proves that all the refusals
    // came before any command was sent.
    EXPECT_NE(::access(Bin.File("calls.log").c_str(), F_OK), 0) << "systemctl was called";
    // A "%" is no specifier: it is written doubled.
    EXPECT_NE(TKsSystemdService::UnitText("/opt/100%/vaultd", "/var/lib/vault", "vault", "vault")
                  .find("ExecStart=\"/opt/100%%/vaultd\"\n"),
              std::string::npos);
}

TEST_F(SystemdServiceTest, StartPollsUntilActiveAndListening)
{
    // Answer 4 names this process as MainPID, and this socket is what lets the listening check on
    // that process succeed.
    TListeningSocket socket;
    Show(1, ShowText("loaded", "inactive", "enabled"));
    Show(2, ShowText("loaded", "activating", "enabled"));
    Show(4, ShowText("loaded", "active", "enabled", ::getpid()));
    EXPECT_TRUE(StartNamedService("", kName)) << ServiceLastErrorText();
    const std::vector<std::string> calls = Calls();
    // Asserted before indexing, because calls[1] on a shorter log would read past the end. Six
    // lines are five shows and one start.
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[1], "start --no-block vaultd.service");
    // show: the check, then activating, activating, active and listening twice.
    EXPECT_EQ(calls.size(), 6u);
}

TEST_F(SystemdServiceTest, AUnitLeftActivatingFailsAtTheBound)
{
    // The limit outlives the test, so it is put back at the end. The checks in between are EXPECT,
    // not ASSERT, so that a failure cannot skip that step.
    const auto previous = SetServiceWaitLimit(std::chrono::seconds(2));
    Show(1, ShowText("loaded", "inactive", "enabled"));
    // With no higher answer written, every later show repeats this one and the unit never leaves
    // activating.
    Show(2, ShowText("loaded", "activating", "enabled"));
    EXPECT_FALSE(StartNamedService("", kName));
    EXPECT_EQ(ServiceLastErrorText(), kServiceTimeoutText);
    SetServiceWaitLimit(previous);
}

TEST_F(SystemdServiceTest, ADisabledOrMissingUnitRefusesToStart)
{
    Show(1, ShowText("loaded", "inactive", "disabled"));
    EXPECT_FALSE(StartNamedService("", kName));
    EXPECT_EQ(ServiceLastErrorText(), kServiceDisabledText);
    // From the second show on, this answer takes precedence over the first, so the same manager
    // now finds no unit.
    Show(2, ShowText("not-found", "inactive", ""));
    EXPECT_FALSE(StartNamedService("", kName));
    EXPECT_EQ(ServiceLastErrorText(), kServiceMissingText);
    for (const std::string& call : Calls()) {
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(call.rfind("show ", 0), 0u) << "nothing but questions: " << call;
    }

    // With this file present the fake logs the call and exits 3 before answering, so even the
    // opening show fails.
    WriteTextFile(Bin.File("fail"), "");
    EXPECT_FALSE(StopNamedService("", kName));
    // Accented letters are single Latin-1 bytes here, not UTF-8. The c is written as \x63 because
    // a plain c after \xE9 would be read as one more hex digit.
    EXPECT_EQ(ServiceLastErrorText(), "systemctl a \xE9\x63hou\xE9 (code 3)");
}

namespace {

class SupervisorServiceTest : public ::testing::Test {
protected:
    SupervisorServiceTest() : Supervisor(Home.Path()), FScope(Supervisor) {}
    ~SupervisorServiceTest() override
    {
        // A program a failed test left running.
        TKsServiceStatus status;
        // A destructor's body runs before its members are destroyed, so Home still holds the pid
        // file that names the program. The result is ignored, as there may be nothing to stop.
        std::string error;
        Supervisor.RequestStop(kName, status, error);
    }

    // A service program: a shell script with Body.
    std::string Program(const std::string& Body)
    {
        // The path is the same on every call, so a second program in one test would replace the
        // first.
        std::string path = Bin.File("vaultd");
        WriteTextFile(path, "#!/bin/sh\n" + Body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    TKsTempFolder Home;
    TKsTempFolder Bin;
    TKsSupervisorService Supervisor;

private:
    TKsServiceControlScope FScope;
};

} // namespace

TEST_F(SupervisorServiceTest, TheRecordHoldsTheDefinitionAndItsStartType)
{
    const std::string program = Program("exit 0");
    ASSERT_TRUE(InstallServerService(program, kName, "Halvern KestrumBackup Storage Service"))
        << ServiceLastErrorText();
    const std::string record = Home.File("service/KestrumServer.ini");
    // The display name fills both DisplayName and Description. StartType uses the Windows numbers:
    // 2 starts automatically, 4 is disabled.
    EXPECT_EQ(ReadTextFile(record), "[Service]\nDisplayName=Halvern KestrumBackup Storage Service\n"
                                    "Description=Halvern KestrumBackup Storage Service\nBinaryPath=" +
                                        program + "\nStartType=2\nHome=" + Home.Path() + "\nUser=root\n");
    // Installing over an existing record reports success but leaves the record as it was, so the
    // new path is not taken over.
    EXPECT_TRUE(InstallServerService("/elsewhere", kName, "x"));
    EXPECT_NE(ReadTextFile(record).find("BinaryPath=" + program), std::string::npos) << "an existing record stays";

    EXPECT_TRUE(SetServiceStartType(kName, false));
    EXPECT_NE(ReadTextFile(record).find("StartType=4\n"), std::string::npos);
    EXPECT_FALSE(StartNamedService("", kName));
    EXPECT_EQ(ServiceLastErrorText(), kServiceDisabledText);
    EXPECT_NE(::access(Home.File("service/KestrumServer.pid").c_str(), F_OK), 0) << "nothing was started";
    EXPECT_TRUE(SetServiceStartType(kName, true));
    EXPECT_NE(ReadTextFile(record).find("StartType=2\n"), std::string::npos);

    EXPECT_TRUE(RemoveService(kName));
    EXPECT_NE(::access(record.c_str(), F_OK), 0);
    // With the record gone the service counts as missing, and even a stop fails instead of passing
    // as already stopped.
    EXPECT_FALSE(StopNamedService("", kName));
    EXPECT_EQ(ServiceLastErrorText(), kServiceMissingText);
}

TEST_F(SupervisorServiceTest, AProgramThatEndsWhileStartingFailsWithItsExitCode)
{
    // The script expands VAULT_HOME itself, so the line in the log shows both that the variable
    // was set and that output goes to the log file.
    ASSERT_TRUE(InstallServerService(Program("echo \"home $VAULT_HOME\"\nexit 3"), kName, "x"));
    EXPECT_FALSE(StartNamedService("", kName));
    EXPECT_EQ(ServiceLastErrorText(), "le programme du service s'est arr\xEAt\xE9 (code 3)");
    EXPECT_EQ(ReadTextFile(Home.File("service/KestrumServer.log")), "home " + Home.Path() + "\n");
}

TEST_F(SupervisorServiceTest, StopEndsTheProgramOfThePidFileOnly)
{
    // exec replaces the shell with sleep, so the recorded process id is that of sleep and a signal
    // leaves no child behind.
    ASSERT_TRUE(InstallServerService(Program("exec sleep 300"), kName, "x"));
    TKsServiceStatus status;
    std::string error;
    // Called directly because sleep never listens: StartNamedService would keep waiting for a
    // socket until its limit.
    ASSERT_TRUE(Supervisor.RequestStart(kName, status, error)) << error;
    EXPECT_EQ(status.CurrentState, kServiceStartPending) << "no listening socket yet";
    const std::string pidFile = Home.File("service/KestrumServer.pid");
    // The file holds the process id, a space and the start time; atol stops at the space.
    const long pid = std::atol(ReadTextFile(pidFile).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return ProbeProcess(static_cast<pid_t>(pid)).Exists; }));

    // A pid file whose start time does not match is another process: nobody is signalled.
    const std::string kept = ReadTextFile(pidFile);
    // The id is right but the start time 1 is not, as when the system has given the number of an
    // ended service to another program.
    WriteTextFile(pidFile, std::to_string(pid) + " 1\n");
    // A fresh supervisor knows nothing of the start above and has only the pid file to go by.
    TKsSupervisorService other(Home.Path());
    ASSERT_TRUE(other.RequestStop(kName, status, error)) << error;
    // A mismatch counts as a service already stopped, so the request succeeds while the program
    // runs on.
    EXPECT_EQ(status.CurrentState, kServiceStopped);
    EXPECT_FALSE(ProbeProcess(static_cast<pid_t>(pid)).Ended);

    // With the true start time back, the program is recognised as the service again and the stop
    // reaches it.
    WriteTextFile(pidFile, kept);
    EXPECT_TRUE(StopNamedService("", kName)) << ServiceLastErrorText();
}
