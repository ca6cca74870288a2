/*
 * Writes log lines to a file, reads their levels back and builds system-failure records with a
 * stack trace. Log filters by threshold, flattens the message to one line, stamps it and appends
 * it under the logger's lock. LogSystemFailure collects the stack, has it folded into a single
 * record and passes that through the same Log, unstamped. Failures while logging or tracing are
 * swallowed, so that reporting a problem does not raise another.
 */
#include "ksLogger.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Makes backward read debug information through libdw; it takes effect only when defined before
// the include.
#define BACKWARD_HAS_DW 1
#include <backward.hpp>

#include "ksClock.h"
#include "ksServerPaths.h"
#include "ksText.h"

namespace {

// Applies only when the file is created, and less the process's umask.
constexpr mode_t kLogFileMode = 0640;
constexpr size_t kMaxStackFrames = 64;

// Each character is replaced on its own, so a CR LF pair becomes two blanks.
std::string OneLine(std::string Text)
{
    for (char& c : Text) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return Text;
}

std::string WithoutBars(std::string Text)
{
    for (char& c : Text) {
        if (c == '|') {
            c = '/';
        }
    }
    return Text;
}

std::string ReplaceAll(std::string Text, const std::string& From, const std::string& To)
{
    size_t at = 0;
    while ((at = Text.find(From, at)) != std::string::npos) {
        Text.replace(at, From.size(), To);
        // Going on behind the inserted text keeps a To that contains From from being replaced
        // again without end.
        at += To.size();
    }
    return Text;
}

} // namespace

TKsLogger::TKsLogger(const std::string& FileName, uint8_t Threshold) : FFileName(FileName), FThreshold(Threshold) {}

std::string TKsLogger::FileName() const
{
    // The name is copied under the lock, because SetFileName may change it from another thread.
    std::lock_guard<std::mutex> guard(FLock);
    return FFileName;
}

void TKsLogger::SetFileName(const std::string& FileName)
{
    std::lock_guard<std::mutex> guard(FLock);
    FFileName = FileName;
}

uint8_t TKsLogger::Threshold() const
{
    // Relaxed order is enough: no other data is published through the threshold.
    return FThreshold.load(std::memory_order_relaxed);
}

void TKsLogger::SetThreshold(uint8_t Threshold)
{
    FThreshold.store(Threshold, std::memory_order_relaxed);
}

void TKsLogger::Log(const std::string& Msg, int Level, bool Stamped)
{
    try {
        std::lock_guard<std::mutex> guard(FLock);
        if (!Wants(Level) || FFileName.empty()) {
            return;
        }
        std::string line = OneLine(Msg);
        if (Stamped) {
            line = Format("[%s] %s", FormatDateTimeDefault(Now()), line);
        }
        line += "\r\n";
        // O_APPEND makes the system place each write at the file's current end, even when another
        // process has added lines since the open.
        const int handle = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
        if (handle < 0) {
            return;
        }
        // One write per line, so that lines of other writers never cut into it.
        ssize_t written;
        // EINTR means that the signal came before anything was written, so trying again does not
        // double the line.
        do {
            written = ::write(handle, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        ::close(handle);
    } catch (...) {
        // Logging never fails its caller; the message is lost.
    }
}

bool TKsLogger::LoadToStream(TKsMemoryStream& Stream) const
{
    std::lock_guard<std::mutex> guard(FLock);
    if (FFileName.empty()) {
        return false;
    }
    try {
        // Opened before Stream is cleared, so a failed open leaves the caller's content as it was.
        TKsFileStream file(FFileName, TKsFileStream::Mode::OpenRead);
        Stream.Clear();
        Stream.CopyFrom(file, 0);
        Stream.SetPosition(0);
        return true;
    } catch (const EStreamError&) {
        return false;
    }
}

bool TKsLogger::DeleteLogFile()
{
    std::lock_guard<std::mutex> guard(FLock);
    return !FFileName.empty() && ::unlink(FFileName.c_str()) == 0;
}

// Turns the scale round: a higher setting asks for more lines, a higher threshold lets fewer
// through. Setting 3 gives 1, which drops only detail lines; 0, 1 and negative settings give 3.
uint8_t LogLevelFromSetting(int32_t LogLevel)
{
    if (LogLevel == 2) {
        return 2;
    }
    if (LogLevel == 3) {
        return 1;
    }
    if (LogLevel >= 4) {
        return 0;
    }
    return 3;
}

namespace {

// By level, from kLogDetail up.
const char* const kLevelWords[] = {"DETAIL", "INFO", "WARNING", "CRITICAL"};

} // namespace

std::string LogLevelTag(int Level)
{
    // The level indexes kLevelWords directly, so the bounds must match the table.
    if (Level < kLogDetail || Level > kLogCritical) {
        return "";
    }
    return std::string(kLevelWords[Level]) + ": ";
}

int LogLineLevel(const std::string& Line)
{
    if (Line.empty() || Line.front() != '[') {
        return -1;
    }
    const size_t stamp = Line.find("] ");
    if (stamp == std::string::npos) {
        return -1;
    }
    for (int level = kLogDetail; level <= kLogCritical; ++level) {
        const std::string tag = LogLevelTag(level);
        // In "[stamp] WARNING: full" the tag is expected right behind "] ". The position is at
        // most the line's length, so compare cannot raise, and a line that ends there gives -1.
        if (Line.compare(stamp + 2, tag.size(), tag) == 0) {
            return level;
        }
    }
    return -1;
}

std::string FormatSystemFailure(const std::string& Text, const std::string& StackTrace)
{
    // The trace as one line: its lines trimmed, each followed by ",". A line end at the very
    // end does not open another line.
    std::string trace;
    size_t start = 0;
    while (start < StackTrace.size()) {
        size_t end = StackTrace.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = StackTrace.size();
        }
        trace += Trim(std::string_view(StackTrace).substr(start, end - start)) + ",";
        // CR LF is one line end: "a", CR LF, " b", LF becomes "a,b,". Without this step the LF
        // would count as an empty line and add a lone ",".
        if (end < StackTrace.size() && StackTrace[end] == '\r' && end + 1 < StackTrace.size() &&
            StackTrace[end + 1] == '\n') {
            ++end;
        }
        start = end + 1;
    }

    // CR LF is replaced as a pair first, since OneLine alone would leave two blanks for it.
    const std::pair<const char*, std::string> items[] = {
        {"Text", OneLine(ReplaceAll(Text, "\r\n", " "))},
        {"StackTrace", trace},
        {"DateTime", IntToStr(LocalNowSeconds())},
    };
    std::string record;
    for (const auto& [name, value] : items) {
        if (!value.empty()) {
            // The closing bar is added after WithoutBars has cleared the value, so the bars left
            // in the record are separators only.
            record += Trim(std::string(name) + "=" + WithoutBars(value)) + "|";
        }
    }
    return record;
}

std::string CurrentStackTrace(unsigned SkipFrames)
{
    try {
        backward::StackTrace stack;
        // Asks for as many extra frames as are dropped next: with SkipFrames 1, 66 are loaded and
        // 2 skipped, leaving up to 64.
        stack.load_here(kMaxStackFrames + SkipFrames + 1);
        // Drop this routine and the frames the caller asked to skip.
        stack.skip_n_firsts(SkipFrames + 1);
        backward::TraceResolver resolver;
        resolver.load_stacktrace(stack);
        std::string text;
        for (size_t i = 0; i < stack.size(); ++i) {
            const backward::ResolvedTrace frame = resolver.resolve(stack[i]);
            // The symbol's full name where there is one; the debug information's short name
            // of an inlined or local function otherwise.
            const std::string& function =
                !frame.object_function.empty() ? frame.object_function : frame.source.function;
            text += Format("#%u %s", static_cast<unsigned>(i), function.empty() ? "??" : function);
            if (!frame.source.filename.empty()) {
                text += Format(" (%s:%u)", frame.source.filename, frame.source.line);
            } else if (!frame.object_filename.empty()) {
                text += Format(" (%s)", frame.object_filename);
            }
            text += "\n";
        }
        return text;
    } catch (...) {
        // FormatSystemFailure leaves an empty trace out, so the record is still written with its
        // text and time.
        return "";
    }
}

void LogSystemFailure(TKsLogger& Logger, const std::string& Text)
{
    // Skipping one frame hides this function, so the trace starts at its caller. The critical
    // level passes each threshold that LogLevelFromSetting can give.
    Logger.Log(FormatSystemFailure(Text, CurrentStackTrace(1)), kLogCritical, false);
}

std::string LogFolderFile(const std::string& Name)
{
    return IncludeTrailingPathDelimiter(QueryServerLogDir()) + Name;
}
