#pragma once
// The server's log files: one TKsLogger per file, each with its own lock, one append per
// line; and the record form of the system-failure log.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ksStreams.h"

// Message levels. A message is written when its level is at least the logger's threshold.
inline constexpr int kLogDetail = 0;
inline constexpr int kLogInformation = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogCritical = 3;

// Owns one log file. The file is opened and closed for every line, so that another program
// may read, rotate or delete it between lines; a deleted file comes back with the next line.
// Lock: FLock guards the file name and every use of the file; different loggers never wait
// for each other. The threshold is atomic, so that Wants takes no lock.
class TKsLogger {
public:
    // An empty file name writes nothing.
    explicit TKsLogger(const std::string& FileName = "", uint8_t Threshold = kLogInformation);
    TKsLogger(const TKsLogger&) = delete;
    TKsLogger& operator=(const TKsLogger&) = delete;

    std::string FileName() const;
    void SetFileName(const std::string& FileName);
    uint8_t Threshold() const;
    void SetThreshold(uint8_t Threshold);
    // Whether a message of Level passes the threshold now. A caller whose text costs more
    // than the work it reports (a line per block) asks before formatting it.
    bool Wants(int Level) const { return Level >= FThreshold.load(std::memory_order_relaxed); }

    // Appends "[date-time] Msg" (or Msg alone when not Stamped) and CR LF, in one write,
    // when Level is at least the threshold. A CR or LF inside Msg becomes a blank, so one
    // message is always one line. Never raises: a failure costs the message.
    void Log(const std::string& Msg, int Level, bool Stamped = true);
    // False when the file does not exist or cannot be read; otherwise the whole file
    // replaces Stream's content (position 0).
    bool LoadToStream(TKsMemoryStream& Stream) const;
    // True when the system deleted the file.
    bool DeleteLogFile();

private:
    mutable std::mutex FLock; // guards FFileName and the file: one line written at a time
    std::string FFileName;
    std::atomic<uint8_t> FThreshold;
};

// The server's log lines name their level first, after the stamp: "[date-time] WARNING: text".
// LogLevelTag gives that opening ("DETAIL: ", "INFO: ", "WARNING: " or "CRITICAL: "; "" for
// any other level). LogLineLevel reads it back from a stamped line: the level, or -1 for a line
// without it (older files wrote none).
std::string LogLevelTag(int Level);
int LogLineLevel(const std::string& Line);

// The threshold of a configured LogLevel: 2 -> 2, 3 -> 1, 4 or more -> 0, anything else
// -> 3 (critical lines only).
uint8_t LogLevelFromSetting(int32_t LogLevel);

// One system-failure record: "Text=...|StackTrace=l1,l2,|DateTime=<local seconds>|", an
// empty item left out. CR LF in Text (and any other CR or LF) becomes one blank; a "|"
// inside an item becomes "/" so that the record still splits into its items.
std::string FormatSystemFailure(const std::string& Text, const std::string& StackTrace);

// The stack of the calling thread, one frame a line ("#n function (file:line)"), without
// the frames of this routine and the SkipFrames callers above it.
std::string CurrentStackTrace(unsigned SkipFrames = 0);

// Writes a system-failure record of Text and the caller's stack, unstamped, at level 3.
void LogSystemFailure(TKsLogger& Logger, const std::string& Text);

// A file in the server's log folder (raises as the log folder lookup).
std::string LogFolderFile(const std::string& Name);
