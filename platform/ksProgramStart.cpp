#include "ksProgramStart.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The argument vector of an exec: Program, then Arguments, then a null. The pointers point into
// Storage, which the caller keeps alive across the start.
std::vector<char*> ArgumentVector(const std::string& Program, const std::vector<std::string>& Arguments,
                                  std::vector<std::string>& Storage)
{
    Storage.clear();
    Storage.reserve(Arguments.size() + 1);
    Storage.push_back(Program);
    Storage.insert(Storage.end(), Arguments.begin(), Arguments.end());
    std::vector<char*> vector;
    vector.reserve(Storage.size() + 1);
    for (std::string& argument : Storage) {
        vector.push_back(argument.data());
    }
    vector.push_back(nullptr);
    return vector;
}

std::string Failure(const std::string& Program, const char* What, int Error)
{
    return "Cannot " + std::string(What) + " " + Program + ": " + std::strerror(Error);
}

// The exit code of a wait status: its exit value, or 128 plus the signal that ended it.
int ExitCodeOf(int Status)
{
    if (WIFSIGNALED(Status)) {
        return 128 + WTERMSIG(Status);
    }
    return WEXITSTATUS(Status);
}

bool WaitFor(pid_t Child, int& Status)
{
    while (::waitpid(Child, &Status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<std::string> SplitArguments(std::string_view Parameters)
{
    std::vector<std::string> arguments;
    std::string current;
    bool started = false;
    bool quoted = false;
    for (const char c : Parameters) {
        if (c == '"') {
            quoted = !quoted;
            started = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (started) {
                arguments.push_back(current);
                current.clear();
                started = false;
            }
        } else {
            current += c;
            started = true;
        }
    }
    if (started) {
        arguments.push_back(current);
    }
    return arguments;
}

bool StartProgramDetached(const std::string& Program, const std::vector<std::string>& Arguments,
                          TKsStandardStreams Streams, std::string& Error, pid_t* Started, int* ErrorNumber)
{
    Error.clear();
    pid_t ignoredPid = -1;
    int ignoredError = 0;
    pid_t& startedPid = Started != nullptr ? *Started : ignoredPid;
    int& errorNumber = ErrorNumber != nullptr ? *ErrorNumber : ignoredError;
    startedPid = -1;
    errorNumber = 0;
    if (Program.empty()) {
        Error = "No program to start";
        errorNumber = ENOENT;
        return false;
    }
    // Everything the children need is made before the fork: after it only calls that are
    // safe in a child of a threaded process are made.
    std::vector<std::string> storage;
    std::vector<char*> argv = ArgumentVector(Program, Arguments, storage);
    int null = -1;
    if (Streams == TKsStandardStreams::Null) {
        null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) {
            errorNumber = errno;
            Error = Failure("/dev/null", "open", errorNumber);
            return false;
        }
    }
    // The exec outcome comes back through a pipe that the exec closes: nothing read means
    // the program runs, an errno value means it could not be executed. The middle process
    // reports the program's process id through a second one.
    int report[2];
    int ids[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        errorNumber = errno;
        Error = Failure(Program, "start", errorNumber);
        if (null >= 0) {
            ::close(null);
        }
        return false;
    }
    if (::pipe2(ids, O_CLOEXEC) != 0) {
        errorNumber = errno;
        Error = Failure(Program, "start", errorNumber);
        for (const int handle : {report[0], report[1], null}) {
            if (handle >= 0) {
                ::close(handle);
            }
        }
        return false;
    }
    // A middle process starts the program in a session of its own and ends at once, so the
    // program is adopted by init (nothing for this process to reap but the middle one).
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(report[0]);
        ::close(ids[0]);
        ::setsid();
        const pid_t program = ::fork();
        if (program == 0) {
            if (null >= 0) {
                for (int stream = 0; stream <= 2; ++stream) {
                    if (null == stream) {
                        ::fcntl(stream, F_SETFD, 0);
                    } else {
                        ::dup2(null, stream);
                    }
                }
            }
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &standard, nullptr);
            // The caller's descriptors stay with the caller, even those opened without
            // close-on-exec; the report pipe goes with the exec as it should.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execv(argv[0], argv.data());
            const int failure = errno;
            [[maybe_unused]] const ssize_t written = ::write(report[1], &failure, sizeof failure);
            ::_exit(127);
        }
        [[maybe_unused]] const ssize_t reported = ::write(ids[1], &program, sizeof program);
        if (program < 0) {
            const int failure = errno;
            [[maybe_unused]] const ssize_t written = ::write(report[1], &failure, sizeof failure);
        }
        ::_exit(0);
    }
    const int forkError = errno;
    ::close(report[1]);
    ::close(ids[1]);
    if (null >= 0) {
        ::close(null);
    }
    bool started = false;
    if (middle > 0) {
        int status = 0;
        WaitFor(middle, status);
        pid_t program = -1;
        ssize_t got = 0;
        do {
            got = ::read(ids[0], &program, sizeof program);
        } while (got < 0 && errno == EINTR);
        if (got != sizeof program) {
            program = -1;
        }
        int failure = 0;
        do {
            got = ::read(report[0], &failure, sizeof failure);
        } while (got < 0 && errno == EINTR);
        started = got == 0 && program > 0;
        if (started) {
            startedPid = program;
        } else {
            errorNumber = got == sizeof failure && failure != 0 ? failure : EIO;
            Error = Failure(Program, program > 0 ? "execute" : "start", errorNumber);
        }
    } else {
        errorNumber = forkError;
        Error = Failure(Program, "start", forkError);
    }
    ::close(report[0]);
    ::close(ids[0]);
    return started;
}

bool RunProgramWaited(const std::string& Program, const std::vector<std::string>& Arguments, TKsStandardStreams Streams,
                      int& ExitCode, std::string& Error)
{
    ExitCode = 0;
    Error.clear();
    if (Program.empty()) {
        Error = "No program to start";
        return false;
    }
    std::vector<std::string> storage;
    std::vector<char*> argv = ArgumentVector(Program, Arguments, storage);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    if (Streams == TKsStandardStreams::Null) {
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
        ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
    }
    // The caller's descriptors stay with the caller, even those opened without close-on-exec.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    ::sigemptyset(&none);
    sigset_t standard;
    ::sigemptyset(&standard);
    ::sigaddset(&standard, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &standard);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        Error = Failure(Program, "execute", spawned);
        return false;
    }
    int status = 0;
    if (!WaitFor(child, status)) {
        Error = Failure(Program, "wait for", errno);
        return false;
    }
    ExitCode = ExitCodeOf(status);
    return true;
}
