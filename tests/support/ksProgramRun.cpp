/*
 * Runs a child program with its standard streams on pipes. Two threads collect its output and its
 * errors into strings under FLock, so the child does not stall on a full pipe while the test does
 * something else. WaitExit reaps the child, joins those threads so that the text is complete, and
 * then looks for sanitizer reports. The destructor kills a child that still runs and releases the
 * pipes. Two separate helpers search text for parts in order and probe a server with an Echo
 * query.
 */
#include "ksProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "ksConnection.h"
#include "ksInterceptCipher.h"
#include "ksStackBase.h"

extern char** environ;

TKsProgramRun::TKsProgramRun(const std::vector<std::string>& Arguments, const std::string& Home,
                             const std::vector<std::string>& Environment)
{
    std::vector<std::string> replaced = Environment;
    replaced.push_back("VAULT_HOME=" + Home);
    const auto isReplaced = [&replaced](const char* Entry) {
        for (const std::string& entry : replaced) {
            // The length includes the "=", so "HOME=/x" compares 5 characters and leaves
            // "HOMEDIR=..." alone. Every entry needs its "=": without one the length is 0, which
            // matches, and so drops, every inherited variable.
            const size_t length = entry.find('=') + 1;
            if (std::strncmp(Entry, entry.c_str(), length) == 0) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!isReplaced(*entry)) {
            environment.emplace_back(*entry);
        }
    }
    environment.insert(environment.end(), replaced.begin(), replaced.end());
    std::vector<char*> envp;
    for (auto& entry : environment) {
        // These pointers lead into the strings of environment, which must not change again before
        // the spawn.
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = Arguments;
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int input[2];
    int output[2];
    int error[2];
    // O_CLOEXEC keeps the original descriptors out of the child, while the copies made by dup2
    // stay open there. If the child inherited the write end of its own input, it would not see the
    // end of input after CloseInput.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // A child inherits the caller's blocked and ignored signals. Clearing the mask and restoring
    // the defaults lets the signals a test sends take effect.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int spawned = ::posix_spawnp(&FPid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    ::close(error[1]);
    // The child's ends are closed by now: a write end kept open here would keep the readers from
    // ever reaching end of file.
    FInput = input[1];
    FOutput = output[0];
    FError = error[0];
    // posix_spawnp returns the error number itself. The pipe ends are stored already, so the
    // destructor closes them on this path too.
    if (spawned != 0) {
        FPid = -1;
        ADD_FAILURE() << "cannot start " << Arguments.front() << ": " << std::strerror(spawned);
        return;
    }
    FReader = std::thread([this] { Collect(FOutput, FText); });
    FErrorReader = std::thread([this] { Collect(FError, FErrorText); });
}

void TKsProgramRun::Collect(int Handle, std::string& Text)
{
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(Handle, buffer, sizeof(buffer));
        // Zero means that every write end is closed; only an interrupted read is tried again.
        if (count <= 0) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        // Locked for the append alone, so Output and ErrorOutput do not wait while a read blocks.
        std::lock_guard guard(FLock);
        Text.append(buffer, static_cast<size_t>(count));
    }
}

TKsProgramRun::~TKsProgramRun()
{
    // Killing comes first because the readers end only when the child's pipe ends close. They are
    // joined before the descriptors they read from are closed.
    if (Running()) {
        ::kill(FPid, SIGKILL);
        int code = 0;
        WaitExit(code, std::chrono::seconds(30));
    }
    CloseInput();
    if (FReader.joinable()) {
        FReader.join();
    }
    if (FErrorReader.joinable()) {
        FErrorReader.join();
    }
    if (FOutput >= 0) {
        ::close(FOutput);
    }
    if (FError >= 0) {
        ::close(FError);
    }
}

void TKsProgramRun::Signal(int Number)
{
    if (Running()) {
        ::kill(FPid, Number);
    }
}

void TKsProgramRun::WriteInput(const std::string& Text)
{
    if (FInput >= 0) {
        EXPECT_EQ(::write(FInput, Text.data(), Text.size()), static_cast<ssize_t>(Text.size()));
    }
}

void TKsProgramRun::CloseInput()
{
    if (FInput >= 0) {
        ::close(FInput);
        // Marks the pipe as closed, so that a second call and a later WriteInput do nothing.
        FInput = -1;
    }
}

bool TKsProgramRun::WaitExit(int& ExitCode, std::chrono::milliseconds Limit)
{
    if (FPid <= 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    // Keeps a repeated call from reporting the same fault twice.
    const bool reapedBefore = FReaped;
    while (!FReaped) {
        int status = 0;
        const pid_t done = ::waitpid(FPid, &status, WNOHANG);
        if (done == FPid) {
            FReaped = true;
            // Set only by the call that reaps the child here. A death by signal gives 128 plus its
            // number, so SIGKILL (9) gives 137.
            ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Not bounded by Limit: the readers finish once every process holding the write ends, the
    // child's own children included, has closed them.
    if (FReader.joinable()) {
        FReader.join();
    }
    if (FErrorReader.joinable()) {
        FErrorReader.join();
    }
    if (!reapedBefore) {
        ExpectNoSanitizerReport();
    }
    return true;
}

void TKsProgramRun::ExpectNoSanitizerReport()
{
    // A sanitizer's report ends with one such line; the child's exit code alone is not
    // enough, since a test may stop it with a signal.
    // A leak check that died at exit reports no summary, and has checked nothing.
    static const char* const kSummaries[] = {"SUMMARY: ThreadSanitizer", "SUMMARY: AddressSanitizer",
                                             "SUMMARY: LeakSanitizer", "SUMMARY: UndefinedBehaviorSanitizer",
                                             "LeakSanitizer has encountered a fatal error"};
    const std::string errors = ErrorOutput();
    for (const char* summary : kSummaries) {
        if (errors.find(summary) != std::string::npos) {
            ADD_FAILURE() << "the child program reported a fault on its standard error:\n" << errors;
            return;
        }
    }
}

std::string TKsProgramRun::Output()
{
    std::lock_guard guard(FLock);
    return FText;
}

std::string TKsProgramRun::ErrorOutput()
{
    std::lock_guard guard(FLock);
    return FErrorText;
}

// Each search starts behind the previous match, so parts cannot overlap: "aba" holds "ab" and then
// "ba" only by sharing the "b", which gives false with Missing "ba". Missing is left alone on
// success.
bool ContainsInOrder(const std::string& Text, const std::vector<std::string>& Parts, std::string& Missing)
{
    size_t position = 0;
    for (const std::string& part : Parts) {
        const size_t found = Text.find(part, position);
        if (found == std::string::npos) {
            Missing = part;
            return false;
        }
        position = found + part.size();
    }
    return true;
}

// Every exception, a refused connection or a time-out included, becomes false, so a test can call
// this repeatedly while a server starts.
bool EchoAnswered(uint16_t Port, const std::string& NetKey)
{
    try {
        TKsClientConnection connection;
        connection.Connect("127.0.0.1", Port, 5000);
        if (!NetKey.empty()) {
            // Installed before the first query, so that the query already goes through the cipher.
            connection.SetIntercept(std::make_unique<TKsInterceptCipher>(NetKey));
        }
        connection.SetReadTimeout(10000);
        TKsStackBase::SendQueryLine(connection, "Echo", false, true, -1);
        return TKsStackBase::ReadEchoReply(connection);
    } catch (const std::exception&) {
        return false;
    }
}
