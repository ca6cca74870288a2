/*
 * Runs real small programs through TKsProgramsManager and checks which ones start, in what order,
 * and what result comes back. The first test drives the list logic from a table: programs are
 * added, selected by mode, phase and success, then run until one fails its rule. The others call
 * LaunchProgram directly, first with no proxy, where the program is started from this process,
 * then with a fake proxy that records requests and supplies the answer. Files in FFolder carry
 * what the helper processes report, so tests poll for those written by a process they do not wait
 * for.
 */
#include "ksProgramsManager.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksProgramRun.h"
#include "ksRuntimeFolder.h"

namespace {

// The first word of the parameters tells the probe what to do: exit with a code, kill itself with
// a signal, write its arguments to a file, await a flag file, or print a text.
const std::string Probe = KS_START_PROBE_PATH;
const std::string FakeProxy = KS_FAKE_PROXY_PATH;

// Cuts at each newline. A final newline adds no empty line, but an empty line in the middle is
// kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& Text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < Text.size()) {
        const std::string::size_type end = Text.find('\n', start);
        // Without a further newline, end is npos and substr clamps the oversized length to the
        // rest of the text.
        lines.push_back(Text.substr(start, end - start));
        start = end == std::string::npos ? Text.size() : end + 1;
    }
    return lines;
}

// With WNOHANG, waitpid returns 0 while a child is still running and a process id for one that has
// ended, so only -1 with ECHILD proves that there is none. A running fake proxy would count as a
// child, too.
bool NoChildLeft()
{
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class ProgramsTest : public KernelTest {
protected:
    // A fake proxy serving the kernel's proxy socket, answering as Reply says (see
    // ksFakeProxy.cpp), as the user Uid when it is not -1.
    std::unique_ptr<TKsProgramRun> StartProxy(const std::string& Reply, long Uid = -1)
    {
        EnsureKernelRuntimeDir();
        std::vector<std::string> arguments = {FakeProxy, ProcessProxySocketPath(), FFolder.Path(), Reply};
        if (Uid >= 0) {
            arguments.push_back(std::to_string(Uid));
        }
        auto proxy = std::make_unique<TKsProgramRun>(arguments, FFolder.Path());
        // Returning only once the ready file reads "1" lets the caller launch at once. A ready
        // file left by an earlier proxy would end this wait too early, so it must be removed
        // before a second start in the same folder. A timeout is recorded as a failure, but the
        // proxy is still returned.
        EXPECT_TRUE(WaitUntil([&] { return ReadTextFile(FFolder.File("ready")) == "1"; }, std::chrono::seconds(60)));
        return proxy;
    }
    std::string Requests() const { return ReadTextFile(FFolder.File("requests")); }
};

} // namespace

TEST_F(ProgramsTest, ManagerSelectsOrdersAndJudgesThePrograms)
{
    const std::string missing = FFolder.File("missing");
    constexpr uint16_t backups = kKsRunForBackups;
    struct TProgram {
        const char* Name;
        std::string Path;
        std::string Parameters;
        int32_t Order;
        uint8_t RunWhen;
        uint16_t Options;
        // The exit code is compared with this value by the rule in Options. In the case of the
        // three rules each program exits with 3: "equal" expects 4 and passes, "greater" expects 3
        // and passes because 3 is not above 3, "smaller" expects 4 and fails because 3 is below 4,
        // so "next" is not started.
        int32_t Expected = 0;
    };
    const struct {
        const char* Case;
        std::vector<TProgram> Programs;
        bool After;
        // The operation under way: in these cases 1 and 2 select backup programs, 4 restore
        // programs and 5 clear programs.
        int Mode;
        // Outcome of the operation. RunBefore does not take it, so in the before cases it reaches
        // only the counting and selecting calls.
        bool Success;
        bool Result;
        // Names in the order of starting; a program that is missing on disk does not appear here.
        std::vector<std::string> Started;
    } cases[] = {
        {"highest Order first",
         {{"five", "/bin/true", "", 5, kKsRunBefore, backups}, {"ten", "/bin/true", "", 10, kKsRunBefore, backups}},
         false,
         1,
         true,
         true,
         {"ten", "five"}},
        {"a missing program that must exist fails the list",
         {{"gone", missing, "", 10, kKsRunBefore, backups | kKsProgramMustExist},
          {"next", "/bin/true", "", 5, kKsRunBefore, backups}},
         false,
         1,
         true,
         false,
         {}},
        {"a missing program is skipped otherwise",
         {{"gone", missing, "", 10, kKsRunBefore, backups}, {"next", "/bin/true", "", 5, kKsRunBefore, backups}},
         false,
         2,
         true,
         true,
         {"next"}},
        {"an exit code other than the expected one stops the list",
         {{"three", Probe, "exit 3", 10, kKsRunBeforeChecked, backups | kKsFailWhenDifferent},
          {"next", "/bin/true", "", 5, kKsRunBefore, backups}},
         false,
         1,
         true,
         false,
         {"three"}},
        {"rules are only for the checked kinds",
         {{"three", Probe, "exit 3", 10, kKsRunBefore, backups | kKsFailWhenDifferent},
          {"next", "/bin/true", "", 5, kKsRunBefore, backups}},
         false,
         1,
         true,
         true,
         {"three", "next"}},
        {"equal, greater and smaller rules",
         {{"equal", Probe, "exit 3", 30, kKsRunAfterChecked, backups | kKsFailWhenEqual, 4},
          {"greater", Probe, "exit 3", 20, kKsRunAfterChecked, backups | kKsFailWhenGreater, 3},
          {"smaller", Probe, "exit 3", 10, kKsRunAfterChecked, backups | kKsFailWhenSmaller, 4},
          {"next", "/bin/true", "", 5, kKsRunAfter, backups}},
         true,
         1,
         true,
         false,
         {"equal", "greater", "smaller"}},
        {"a program not waited for is judged with exit code 0",
         {{"nowait", Probe, "exit 3", 10, kKsRunBeforeChecked, backups | kKsFailWhenDifferent | kKsDoNotWait},
          {"next", "/bin/true", "", 5, kKsRunBefore, backups}},
         false,
         1,
         true,
         true,
         {"nowait", "next"}},
        {"after a success, programs for failures do not run",
         {{"onfailure", "/bin/true", "", 10, kKsRunAfter, backups | kKsRunOnFailureOnly},
          {"onsuccess", "/bin/true", "", 5, kKsRunAfter, backups | kKsRunOnSuccessOnly},
          {"before", "/bin/true", "", 5, kKsRunBefore, backups}},
         true,
         1,
         true,
         true,
         {"onsuccess"}},
        {"after a failure, the failure bit wins over the success bit",
         {{"both", "/bin/true", "", 10, kKsRunAfter, backups | kKsRunOnFailureOnly | kKsRunOnSuccessOnly},
          {"onsuccess", "/bin/true", "", 5, kKsRunAfter, backups | kKsRunOnSuccessOnly}},
         true,
         2,
         false,
         true,
         {"both"}},
        {"programs of other operations do not run",
         {{"restore", "/bin/true", "", 10, kKsRunBefore, kKsRunForRestores},
          {"clear", "/bin/true", "", 9, kKsRunBefore, kKsRunForClears},
          {"backup", "/bin/true", "", 8, kKsRunBefore, backups}},
         false,
         5,
         true,
         true,
         {"clear"}},
        {"a restore selects the restore programs",
         {{"restore", "/bin/true", "", 10, kKsRunBefore, kKsRunForRestores},
          {"backup", "/bin/true", "", 8, kKsRunBefore, backups}},
         false,
         4,
         true,
         true,
         {"restore"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.Case);
        TKsProgramsManager manager;
        std::map<const TKsProgramToLaunch*, std::string> names;
        for (const TProgram& program : item.Programs) {
            // Names are looked up by the address AddProgram returns, so an entry must stay where
            // it is while later ones are added, and the start callback must be given that same
            // entry. Note that the expected code comes before RunWhen here, unlike in TProgram.
            names[&manager.AddProgram({program.Path, program.Parameters, program.Order, program.Expected,
                                       program.RunWhen, program.Options})] = program.Name;
        }
        std::vector<std::string> started;
        const auto onStart = [&](const TKsProgramToLaunch& Program) { started.push_back(names.at(&Program)); };
        const int phase = item.After ? kKsPhaseAfter : kKsPhaseBefore;
        const size_t selected = manager.CountPrograms(item.Mode, phase, item.Success);
        EXPECT_EQ(selected, manager.SelectPrograms(item.Mode, item.Success, phase).Count());
        // Only a lower bound holds, since a selected program may be missing or come after the one
        // that stopped the list.
        EXPECT_GE(selected, item.Started.size());
        const bool result =
            item.After ? manager.RunAfter(item.Mode, item.Success, onStart) : manager.RunBefore(item.Mode, onStart);
        EXPECT_EQ(result, item.Result);
        EXPECT_EQ(started, item.Started);
    }
    // Nothing to run: true; a phase that does not exist selects nothing.
    TKsProgramsManager empty;
    EXPECT_TRUE(empty.RunBefore(1, nullptr));
    empty.AddProgram({"/bin/true", "", 1, 0, kKsRunBefore, backups});
    EXPECT_EQ(empty.CountPrograms(1, 2, true), 0u);
    // Mode 0 matches no operation, so even a backup program in an existing phase is left out.
    EXPECT_EQ(empty.CountPrograms(0, kKsPhaseBefore, true), 0u);
}

TEST_F(ProgramsTest, WithoutProxyTheProgramIsStartedDirectly)
{
    EXPECT_EQ(TKsProgramsManager::LaunchProgram("/bin/true", "", false, true), 0);
    EXPECT_EQ(TKsProgramsManager::LaunchProgram(Probe, "exit 3", false, true), 3);
    // Death by a signal is reported as 128 plus its number, here 128 + 15.
    EXPECT_EQ(TKsProgramsManager::LaunchProgram(Probe, "kill 15", false, true), 143);
    // A missing program also gives 0, so the caller cannot tell it from a success by the code
    // alone.
    EXPECT_EQ(TKsProgramsManager::LaunchProgram(FFolder.File("missing"), "", false, true), 0);

    const std::string report = FFolder.File("arguments");
    // The quotes hold "b c" together as one argument and are themselves removed.
    EXPECT_EQ(TKsProgramsManager::LaunchProgram(Probe, "args " + report + " a \"b c\" d", true, true), 0);
    EXPECT_EQ(Lines(ReadTextFile(report)), (std::vector<std::string>{"a", "b c", "d"}));
    // This file would appear if a shell read the parameters. They are only split at spaces, so the
    // semicolon, the substitutions and the pipe arrive as plain text.
    const std::string injected = FFolder.File("injected");
    EXPECT_EQ(
        TKsProgramsManager::LaunchProgram(
            Probe, "args " + report + " x;touch$IFS" + injected + " $(touch " + injected + ") | `id`", true, true),
        0);
    EXPECT_EQ(Lines(ReadTextFile(report)),
              (std::vector<std::string>{"x;touch$IFS" + injected, "$(touch", injected + ")", "|", "`id`"}));
    EXPECT_FALSE(std::filesystem::exists(injected));

    // Not waited for: 0 at once, while the program still waits for its flag, and no child.
    const std::string flag = FFolder.File("flag");
    const std::string done = FFolder.File("done");
    EXPECT_EQ(TKsProgramsManager::LaunchProgram(Probe, "await " + flag + " " + done, true, false), 0);
    // The program is still running, yet it is not a child of this process, so nobody here has to
    // reap it.
    EXPECT_TRUE(NoChildLeft());
    EXPECT_FALSE(std::filesystem::exists(done));
    // The flag is written only after the checks above; earlier, the program could finish first and
    // they would prove nothing.
    WriteTextFile(flag, "go");
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(done); }, std::chrono::seconds(60)));
}

TEST_F(ProgramsTest, HiddenProgramsWriteNowhere)
{
    for (const bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "hidden" : "shown");
        const std::string output = FFolder.File(hide ? "hidden" : "shown");
        // Text still buffered would otherwise be flushed into the test file once the descriptors
        // are switched.
        std::fflush(stdout);
        std::fflush(stderr);
        const int target = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(target, 0);
        // The saved copies are numbered 3 or higher and close on exec, so the launched program
        // gets only the redirected 1 and 2.
        const int savedOut = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        const int savedErr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        ::dup2(target, 1);
        ::dup2(target, 2);
        // The code is kept and checked after the streams are restored, so that a failure message
        // reaches the real output.
        const int32_t exitCode = TKsProgramsManager::LaunchProgram(Probe, "print seen", hide, true);
        ::dup2(savedOut, 1);
        ::dup2(savedErr, 2);
        ::close(savedOut);
        ::close(savedErr);
        ::close(target);
        EXPECT_EQ(exitCode, 0);
        // The probe's text arrives twice when shown, once from each stream; both share one file
        // offset, so neither overwrites the other.
        EXPECT_EQ(ReadTextFile(output), hide ? "" : "seenseen");
    }
}

TEST_F(ProgramsTest, TheProxyGetsTheRequestAndItsAnswerIsTheExitCode)
{
    auto proxy = StartProxy("7");
    // Path and parameters are 300 characters each, to show that both are cut to 260 in the
    // request.
    const std::string longPath = "/opt/" + std::string(295, 'p');
    const std::string longParameters = std::string(300, 'a');
    const struct {
        std::string Path;
        std::string Parameters;
        bool Hide;
        bool Wait;
    } cases[] = {
        {"/usr/bin/backup-prepare", "--all \"x y\"", true, true},
        {longPath, longParameters, false, false},
    };
    size_t offset = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.Path.substr(0, 30));
        // The proxy answers; nothing is started here.
        EXPECT_EQ(TKsProgramsManager::LaunchProgram(item.Path, item.Parameters, item.Hide, item.Wait), 7);
        // A request has 524 bytes: the path from 0, the parameters from 261, then the hide and
        // wait flags at 522 and 523. Each text has 261 bytes, so even one cut to 260 keeps a
        // closing zero, at 260 and 521.
        std::string expected(524, '\0');
        expected.replace(0, std::min<size_t>(item.Path.size(), 260), item.Path.substr(0, 260));
        expected.replace(261, std::min<size_t>(item.Parameters.size(), 260), item.Parameters.substr(0, 260));
        expected[522] = item.Hide ? 1 : 0;
        expected[523] = item.Wait ? 1 : 0;
        ASSERT_TRUE(WaitUntil([&] { return Requests().size() >= offset + 524; }, std::chrono::seconds(60)));
        // Comparing everything after offset also catches surplus bytes behind the request.
        EXPECT_EQ(Requests().substr(offset), expected);
        offset += 524;
    }
}

TEST_F(ProgramsTest, AProxyAnswerThatCannotBeReadGivesZero)
{
    for (const char* reply : {"none", "short"}) {
        SCOPED_TRACE(reply);
        // Left in place, the first round's file would make StartProxy return before the second
        // proxy is ready.
        std::filesystem::remove(FFolder.File("ready"));
        auto proxy = StartProxy(reply);
        // Were the program started here, it would answer 3.
        EXPECT_EQ(TKsProgramsManager::LaunchProgram(Probe, "exit 3", false, true), 0);
        // Whole requests did reach the proxy, so the 0 comes from the failed answer and not from a
        // failure to send.
        EXPECT_EQ(Requests().size() % 524, 0u);
        EXPECT_FALSE(Requests().empty());
    }
}

TEST_F(ProgramsTest, AProxyOfAnotherUserIsNoProxy)
{
    // Only root can switch the fake proxy to another user id.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "serving as another user needs root";
    }
    auto proxy = StartProxy("7", 65534);
    // The 3 is the probe's own exit code, where the proxy would have answered 7.
    EXPECT_EQ(TKsProgramsManager::LaunchProgram(Probe, "exit 3", false, true), 3);
    // No request was recorded either, so the proxy is turned down before anything is sent to it.
    EXPECT_EQ(Requests(), "");
}
