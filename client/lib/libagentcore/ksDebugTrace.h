#pragma once
// The kernel's debug trace: on only when the environment variable "ksbdebug" is "1" when the
// kernel is loaded. Each line is appended to "debuglog<pid>.txt" in the host's current folder
// and copied to standard error (intense red when that is a terminal). With tracing off nothing
// is written and no file is created.
//
// The three line forms the kernel writes:
//   + Called "TKsBaseBackupClient.Execute"             TraceCall, on entry of an engine method
//   + Called external @liblinkgate.so "ksbOpenSession"  TraceExternal, before a gateway call
//   + From thread TKsWatchDogThread; "Starting thread" TraceThread
//
// Every routine may be called from any thread; lines never interleave. No routine raises.

#include <mutex>
#include <string>
#include <string_view>

class TKsDebugTrace {
public:
    // Enabled false: every line is dropped. The file is opened (created with mode 0600,
    // never through a symbolic link) when the first line is written.
    TKsDebugTrace(bool Enabled, std::string FileName);
    ~TKsDebugTrace();
    TKsDebugTrace(const TKsDebugTrace&) = delete;
    TKsDebugTrace& operator=(const TKsDebugTrace&) = delete;

    bool Enabled() const { return FEnabled; }
    const std::string& FileName() const { return FFileName; }

    // Appends Text as one line to the file and to standard error, each control byte in it (a
    // name's TAB, CR or LF) written "\xHH".
    void Line(std::string_view Text);
    // The three line forms above.
    void Call(std::string_view Method);
    void External(std::string_view Library, std::string_view Function);
    void Thread(std::string_view ThreadClass, std::string_view Text);

private:
    const bool FEnabled;
    const std::string FFileName;
    std::mutex FLock; // guards FHandle and the writes of one line
    int FHandle = -1;
    bool FOpenFailed = false; // guarded by FLock: a refused file is not retried on every line
};

// Whether the environment asks for the trace ("ksbdebug" is exactly "1").
bool TraceWantedByEnvironment();
// "debuglog<pid>.txt".
std::string DefaultTraceFileName();

// The kernel's trace, set up from the environment when the kernel is loaded. The routines
// below write to it.
TKsDebugTrace& KernelTrace();
inline bool TraceEnabled()
{
    return KernelTrace().Enabled();
}

void TraceLine(std::string_view Text);
void TraceCall(std::string_view Method);
void TraceExternal(std::string_view Library, std::string_view Function);
void TraceThread(std::string_view ThreadClass, std::string_view Text);
// Called inside a handler that answers a failure with false or a code: the line
// "<Where> failed: <the exception's message>", so that the cause the answer drops stays in the
// trace.
void TraceFailure(std::string_view Where);
