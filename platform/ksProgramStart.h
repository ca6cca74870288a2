#pragma once
// Starting another program: the one place where the system turns a program path and a line of
// parameters into a process. A program is always executed directly from its path (no search
// of PATH, never through a shell), so no text in its parameters can start another command.
//
// Either start gives the program the caller's environment and folder, an empty signal mask and
// the default action for SIGPIPE (which the system's programs ignore), and none of the caller's
// descriptors besides standard input, output and error: whatever the caller holds open, with
// or without close-on-exec, stays with the caller.
//
// Both starts may be called from any thread of a threaded process.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// Parameters split as a command line is: blanks and tabs separate, double quotes group blanks
// and are dropped ("" is an empty argument, an unclosed quote runs to the end).
std::vector<std::string> SplitArguments(std::string_view Parameters);

enum class TKsStandardStreams {
    Inherited, // the program shares the caller's standard input, output and error
    Null,      // all three are /dev/null: the program shows nothing and reads nothing
};

// Starts Program with Arguments (argv[0] is Program) in a session of its own through a middle
// process that ends at once: the program is not the caller's child, so nothing is left for the
// caller to reap and the caller does not wait for it. True once the program was executed;
// false, with Error naming the program and the cause, when it could not be (an empty path, a
// file that cannot be executed, no process to be had). When given, *Started receives the
// program's process id (once started it is init's child, so the caller watches it with
// pidfd_open, never waitpid) and *ErrorNumber the errno value of a failure (0 on success).
bool StartProgramDetached(const std::string& Program, const std::vector<std::string>& Arguments,
                          TKsStandardStreams Streams, std::string& Error, pid_t* Started = nullptr,
                          int* ErrorNumber = nullptr);

// Starts Program with Arguments as a child (posix_spawn: the child runs nothing but the exec,
// and a caller holding much memory does not copy its page tables) and waits without limit for
// its end. True with ExitCode its exit status, or 128 plus the signal number when a signal ended
// it; false, with Error, when it could not be started or its end could not be waited for (the
// caller reaps children on its own, SIGCHLD ignored).
bool RunProgramWaited(const std::string& Program, const std::vector<std::string>& Arguments, TKsStandardStreams Streams,
                      int& ExitCode, std::string& Error);
