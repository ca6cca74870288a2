/*
 * Starts a small probe program both waited and detached, and judges each start by what the probe
 * leaves behind: an exit code, the files it writes, or text on its standard streams. A waited
 * start hands back the exit code, while a detached program is followed through files polled with
 * WaitUntil, because the call returns before the program ends. The checks for leftover children
 * need the test process to have no other child.
 */
#include "ksProgramStart.h"

#include "ksPolling.h"
#include "ksTempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

// The path is fixed at build time. The first argument picks what the probe does, such as exit,
// kill, args, await, print or fds.
const std::string Probe = KS_START_PROBE_PATH;

// The probe's lines as a list.
std::vector<std::string> Lines(const std::string& Text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < Text.size()) {
        // Without a final newline, end is npos and end - start exceeds what remains, which substr
        // clips. So "a\nb" and "a\nb\n" both give a and b, while an empty line in between is kept
        // as an empty string.
        const std::string::size_type end = Text.find('\n', start);
        lines.push_back(Text.substr(start, end - start));
        start = end == std::string::npos ? Text.size() : end + 1;
    }
    return lines;
}

// Runs Body with this process's standard output and error going into File; restored after.
void WithOutputInto(const std::string& File, const std::function<void()>& Body)
{
    // Text still buffered from before belongs to the old streams; without this flush it would end
    // up in File.
    std::fflush(stdout);
    std::fflush(stderr);
    const int target = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(target, 0);
    // Numbering the copies from 3 keeps them off the standard descriptors, and close-on-exec keeps
    // them out of any program that Body starts.
    const int savedOut = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int savedErr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(target, 1);
    ::dup2(target, 2);
    ::close(target);
    // dup2 leaves descriptors 1 and 2 without close-on-exec, unlike target, so a program started
    // here inherits them and writes into File.
    Body();
    // Whatever Body printed must leave the buffers while 1 and 2 still point to File.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
}

// Signals as the system's programs set them (SIGTERM and SIGINT blocked, SIGPIPE ignored),
// restored when the object goes: a started program must not inherit them.
class TServerSignals {
public:
    TServerSignals()
    {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        // A blocked mask and an ignored signal both survive exec, whereas handlers are reset, so a
        // start has to undo these two itself. The old mask is kept for the destructor.
        pthread_sigmask(SIG_BLOCK, &stop, &FMask);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &FPipe);
    }
    ~TServerSignals()
    {
        pthread_sigmask(SIG_SETMASK, &FMask, nullptr);
        sigaction(SIGPIPE, &FPipe, nullptr);
    }

private:
    sigset_t FMask;
    struct sigaction FPipe {};
};

bool NoChildLeft()
{
    // With WNOHANG, 0 means a child is still running and a positive id means one had ended
    // unreaped. Only -1 with ECHILD proves that there is none.
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

TEST(ProgramStartTest, SplitsParametersAsACommandLine)
{
    // Double quotes group text and are dropped: an empty pair still makes an argument, a pair
    // inside a word joins its neighbours, and an unclosed one runs to the end. Characters special
    // to a shell stay plain text.
    const struct {
        const char* Parameters;
        std::vector<std::string> Arguments;
    } cases[] = {
        {"", {}},
        {" \t ", {}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"one\ttwo  three", {"one", "two", "three"}},
        {"\"\" x", {"", "x"}},
        {"pre\"mid dle\"post", {"premid dlepost"}},
        {"\"unclosed  to end", {"unclosed  to end"}},
        {"a;b $(id) | c", {"a;b", "$(id)", "|", "c"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.Parameters);
        EXPECT_EQ(SplitArguments(item.Parameters), item.Arguments);
    }
}

TEST(ProgramStartTest, WaitedStartGivesTheExitCode)
{
    TKsTempFolder folder;
    const std::string plain = folder.File("plain");
    WriteTextFile(plain, "not a program");
    TServerSignals signals;
    // A program ended by a signal reports 128 plus the signal number: 128 + 15 = 143 and 128 + 13
    // = 141.
    const struct {
        std::string Program;
        std::vector<std::string> Arguments;
        bool Started;
        int ExitCode;
    } cases[] = {
        {"/bin/true", {}, true, 0},
        {Probe, {"exit", "3"}, true, 3},
        {Probe, {"kill", "15"}, true, 143}, // SIGTERM, though the caller blocks it
        {Probe, {"kill", "13"}, true, 141}, // SIGPIPE, though the caller ignores it
        {folder.File("missing"), {}, false, 0},
        {plain, {}, false, 0},
        {"", {}, false, 0},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.Program + " " + (item.Arguments.empty() ? "" : item.Arguments[0]));
        // Seeded with -1, so the cases that never start also show that the call sets the code to
        // 0.
        int exitCode = -1;
        std::string error;
        EXPECT_EQ(RunProgramWaited(item.Program, item.Arguments, TKsStandardStreams::Inherited, exitCode, error),
                  item.Started);
        EXPECT_EQ(exitCode, item.ExitCode);
        EXPECT_EQ(error.empty(), item.Started) << error;
        // An empty name is found in every string, so the search would prove nothing for that case.
        if (!item.Program.empty() && !item.Started) {
            EXPECT_NE(error.find(item.Program), std::string::npos) << error;
        }
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST(ProgramStartTest, ParametersReachTheProgramAsTextInBothStarts)
{
    TKsTempFolder folder;
    const std::string injected = folder.File("injected");
    // A shell would run touch and id here. Merely split, the text gives ten arguments, and the
    // file injected never appears.
    const std::string parameters = "a \"b c\" d ; touch " + injected + " $(touch " + injected + ") | `id`";
    const std::vector<std::string> expected = {"a",       "b c",          "d", ";",   "touch", injected,
                                               "$(touch", injected + ")", "|", "`id`"};

    const std::string waited = folder.File("waited");
    std::vector<std::string> arguments = {"args", waited};
    for (const std::string& argument : SplitArguments(parameters)) {
        arguments.push_back(argument);
    }
    int exitCode = -1;
    std::string error;
    ASSERT_TRUE(RunProgramWaited(Probe, arguments, TKsStandardStreams::Inherited, exitCode, error)) << error;
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(Lines(ReadTextFile(waited)), expected);

    const std::string detached = folder.File("detached");
    // Only the output file changes, so both starts are measured against the same expected list.
    arguments[1] = detached;
    ASSERT_TRUE(StartProgramDetached(Probe, arguments, TKsStandardStreams::Inherited, error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(detached); }, std::chrono::seconds(60)));
    EXPECT_EQ(Lines(ReadTextFile(detached)), expected);
    EXPECT_FALSE(std::filesystem::exists(injected));
}

TEST(ProgramStartTest, DetachedStartDoesNotWaitAndLeavesNoChild)
{
    TKsTempFolder folder;
    const std::string flag = folder.File("flag");
    const std::string done = folder.File("done");
    std::string error;
    pid_t started = -1;
    int errorNumber = -1;
    ASSERT_TRUE(
        StartProgramDetached(Probe, {"await", flag, done}, TKsStandardStreams::Null, error, &started, &errorNumber))
        << error;
    EXPECT_EQ(errorNumber, 0);
    // The program still waits for the flag, yet the caller has nothing to reap; the process id
    // given is the program's own, which ends when the flag comes.
    EXPECT_FALSE(std::filesystem::exists(done));
    EXPECT_TRUE(NoChildLeft());
    ASSERT_GT(started, 0);
    // waitpid cannot watch a process that is not a child. A pidfd can: it becomes readable when
    // the process ends.
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, started, 0));
    ASSERT_GE(watch, 0) << std::strerror(errno);
    pollfd ended{watch, POLLIN, 0};
    // A timeout of 0 only asks; no ready descriptor means that the program is still running.
    EXPECT_EQ(::poll(&ended, 1, 0), 0);
    WriteTextFile(flag, "go");
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(done); }, std::chrono::seconds(60)));
    EXPECT_EQ(ReadTextFile(done), "done");
    // The file done is written before the program exits, so its end may come a little later and
    // gets its own wait.
    EXPECT_EQ(::poll(&ended, 1, 60000), 1);
    ::close(watch);

    const std::string plain = folder.File("plain");
    WriteTextFile(plain, "not a program");
    const struct {
        std::string Program;
        // The plain file exists but has no execute permission, hence EACCES rather than ENOENT.
        int ErrorNumber;
    } failures[] = {{folder.File("missing"), ENOENT}, {plain, EACCES}, {"", ENOENT}};
    for (const auto& item : failures) {
        SCOPED_TRACE(item.Program);
        EXPECT_FALSE(
            StartProgramDetached(item.Program, {}, TKsStandardStreams::Inherited, error, &started, &errorNumber));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(errorNumber, item.ErrorNumber);
        // The variable still held the id from the successful start, so -1 shows that a failed
        // start resets it.
        EXPECT_EQ(started, -1);
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST(ProgramStartTest, NullStreamsHideWhatTheProgramWrites)
{
    TKsTempFolder folder;
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "shown");
        const TKsStandardStreams streams = hidden ? TKsStandardStreams::Null : TKsStandardStreams::Inherited;
        const std::string waited = folder.File(hidden ? "waited-hidden" : "waited-shown");
        // A failed assertion inside WithOutputInto leaves only that helper, without running Body.
        // The flag then stays false and the check after it stops the test.
        bool started = false;
        int exitCode = -1;
        std::string error;
        WithOutputInto(waited, [&] { started = RunProgramWaited(Probe, {"print", "seen"}, streams, exitCode, error); });
        ASSERT_TRUE(started) << error;
        // One "seen" comes from each standard stream. Both descriptors share one file offset, so
        // the second text follows the first instead of overwriting it.
        EXPECT_EQ(ReadTextFile(waited), hidden ? "" : "seenseen");

        // The detached program writes after the start returns: the marker it leaves after its
        // output tells when to look.
        const std::string detached = folder.File(hidden ? "detached-hidden" : "detached-shown");
        const std::string marker = detached + ".end";
        WithOutputInto(detached, [&] {
            started = StartProgramDetached(Probe, {"print", "seen", marker}, streams, error);
        });
        ASSERT_TRUE(started) << error;
        ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(60)));
        EXPECT_EQ(ReadTextFile(detached), hidden ? "" : "seenseen");
    }
}

TEST(ProgramStartTest, TheCallersDescriptorsStayWithTheCaller)
{
    TKsTempFolder folder;
    // Opened without close-on-exec, as a library the caller uses might.
    const int leaky = ::open(folder.File("held").c_str(), O_WRONLY | O_CREAT, 0600);
    // From 3 upwards, a leaked descriptor would show as an extra line beside 0, 1 and 2.
    ASSERT_GE(leaky, 3);
    int exitCode = -1;
    std::string error;
    ASSERT_TRUE(RunProgramWaited(Probe, {"fds", folder.File("waited")}, TKsStandardStreams::Null, exitCode, error))
        << error;
    // Null streams are still open descriptors, so 0, 1 and 2 are listed even though their output
    // is discarded.
    EXPECT_EQ(Lines(ReadTextFile(folder.File("waited"))), (std::vector<std::string>{"0", "1", "2"}));

    ASSERT_TRUE(StartProgramDetached(Probe, {"fds", folder.File("detached")}, TKsStandardStreams::Null, error))
        << error;
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(folder.File("detached")); }, std::chrono::seconds(60)));
    EXPECT_EQ(Lines(ReadTextFile(folder.File("detached"))), (std::vector<std::string>{"0", "1", "2"}));
    ::close(leaky);
}
