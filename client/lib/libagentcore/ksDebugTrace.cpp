#include "ksDebugTrace.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "ksExceptions.h"
#include "ksText.h"

namespace {

// Writes the whole of Text, going on after a short write or a signal; false on an error.
bool WriteAll(int Handle, std::string_view Text)
{
    while (!Text.empty()) {
        const ssize_t written = ::write(Handle, Text.data(), Text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        Text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Text as one line: each control byte (a name's TAB, CR or LF among them) written "\x" and its
// two upper-case hexadecimal digits, as the host's events file writes them, so that a name
// never splits or garbles its line.
std::string OneLine(std::string_view Text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(Text.size() + 1);
    for (const char c : Text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            line += "\\x";
            line += kHex[byte >> 4];
            line += kHex[byte & 0x0F];
        } else {
            line += c;
        }
    }
    return line;
}

// Reads the environment when the library (or the program it is linked into) is loaded, as
// the hosts expect, whatever static object traces first.
[[maybe_unused]] const bool GKernelTraceReady = (KernelTrace(), true);

} // namespace

TKsDebugTrace::TKsDebugTrace(bool Enabled, std::string FileName) : FEnabled(Enabled), FFileName(std::move(FileName)) {}

TKsDebugTrace::~TKsDebugTrace()
{
    if (FHandle >= 0) {
        ::close(FHandle);
    }
}

void TKsDebugTrace::Line(std::string_view Text)
{
    if (!FEnabled) {
        return;
    }
    const std::string shown = OneLine(Text);
    const std::string line = shown + '\n';
    std::lock_guard<std::mutex> guard(FLock);
    if (FHandle < 0 && !FOpenFailed) {
        // O_NOFOLLOW: a link planted in the host's folder must not redirect what a process
        // running as root appends.
        FHandle = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        FOpenFailed = FHandle < 0;
    }
    if (FHandle >= 0) {
        WriteAll(FHandle, line);
    }
    if (::isatty(STDERR_FILENO) == 1) {
        WriteAll(STDERR_FILENO, "\x1b[1;31m" + shown + "\x1b[0m\n");
    } else {
        WriteAll(STDERR_FILENO, line);
    }
}

bool TraceWantedByEnvironment()
{
    const char* value = std::getenv("ksbdebug");
    return value != nullptr && std::string_view(value) == "1";
}

std::string DefaultTraceFileName()
{
    return Format("debuglog%d.txt", static_cast<int>(::getpid()));
}

void TKsDebugTrace::Call(std::string_view Method)
{
    if (FEnabled) {
        Line("+ Called \"" + std::string(Method) + "\"");
    }
}

void TKsDebugTrace::External(std::string_view Library, std::string_view Function)
{
    if (FEnabled) {
        Line("+ Called external @" + std::string(Library) + " \"" + std::string(Function) + "\"");
    }
}

void TKsDebugTrace::Thread(std::string_view ThreadClass, std::string_view Text)
{
    if (FEnabled) {
        Line("+ From thread " + std::string(ThreadClass) + "; \"" + std::string(Text) + "\"");
    }
}

TKsDebugTrace& KernelTrace()
{
    static TKsDebugTrace trace(TraceWantedByEnvironment(), DefaultTraceFileName());
    return trace;
}

// The trace never disturbs what it watches: an allocation failure ends in silence.
void TraceLine(std::string_view Text)
{
    try {
        KernelTrace().Line(Text);
    } catch (...) {
    }
}

void TraceCall(std::string_view Method)
{
    try {
        KernelTrace().Call(Method);
    } catch (...) {
    }
}

void TraceExternal(std::string_view Library, std::string_view Function)
{
    try {
        KernelTrace().External(Library, Function);
    } catch (...) {
    }
}

void TraceThread(std::string_view ThreadClass, std::string_view Text)
{
    try {
        KernelTrace().Thread(ThreadClass, Text);
    } catch (...) {
    }
}

void TraceFailure(std::string_view Where)
{
    if (!TraceEnabled()) {
        return;
    }
    try {
        std::string line(Where);
        line += " failed: ";
        line += CurrentExceptionText();
        KernelTrace().Line(line);
    } catch (...) {
    }
}
