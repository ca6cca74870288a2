#pragma once
// vaultrun's server: the backup server whose every log line that reaches the log threshold
// is echoed to standard output, and the console around it (banner, input lines, prompt).
//
// The echo may run on any server thread; console writes are serialised by one lock so that
// lines of different threads stay whole. The threshold is the main logger's.

#include <atomic>
#include <cstdint>
#include <string>

#include "ksServerHost.h"
#include "ksTrace.h"

// What the console says it waits for once the server runs: an empty line (Enter) stops it.
inline constexpr char kVaultrunStopPrompt[] = "-- press Enter to terminate --";
// Written once the server was switched off after it ran, so that the terminal says it ended.
inline constexpr char kVaultrunStoppedLine[] = "Vault Backup Server stopped";
// The session timer's period (-sessiontick:<ms>, 1000 to this): the product's.
inline constexpr int32_t kVaultrunSessionTickMs = 10000;

// Also the sink of the server's trace lines, from its construction to its destruction: they
// show, as they are (no date), only at the debug threshold (0: the "debug" of the prompt, or
// -loglevel:4 and LogLevel=4), and never reach a log file.
class TConsoleServer : public TKsServerHost, public TKsTraceSink {
public:
    // Threshold: the log threshold the server starts with, before its configuration is read;
    // the trace lines of its construction follow it. SessionTickMs: the session timer's
    // period (the idle limit is seven of them).
    explicit TConsoleServer(uint8_t Threshold, int32_t SessionTickMs = kVaultrunSessionTickMs);
    ~TConsoleServer() override;

    // With the console build's trace lines around the switch.
    void SetActive(bool Value) override;

    // The main logger's threshold.
    void SetLogLevel(uint8_t Level);
    uint8_t LogLevel();

    // "<local date-time> <text>" to standard output when Level reaches the threshold.
    void DoLog(uint8_t Level, const std::string& Text);

    // A trace of Level shows when Level reaches the log threshold, as a log line would; the
    // traces are all of the detail level.
    bool Wants(int Level) override;
    void Write(const std::string& Text) override;

private:
    // Text, as it is, when a detail line would show.
    void Trace(const std::string& Text);
};

// Writes Text and a line end to standard output under the console lock, and flushes.
void ConsoleWriteLine(const std::string& Text);
// Writes Text without a line end and flushes.
void ConsoleWrite(const std::string& Text);

// Lines of standard input, read without blocking the program's stop: ReadLine returns false
// at the end of input, and also when a stop signal is pending or Stop is set (the program
// then ends as at the end of input). A line end is LF, with a CR before it dropped.
//
// The input is read through a private duplicate of standard input taken at construction:
// the catalog engine's backup and restore services point descriptor 0 at /dev/null while
// they run, and reading descriptor 0 itself would then see an end of input and stop the
// server.
class TKsConsoleInput {
public:
    explicit TKsConsoleInput(const std::atomic<bool>& Stop);
    ~TKsConsoleInput();
    TKsConsoleInput(const TKsConsoleInput&) = delete;
    TKsConsoleInput& operator=(const TKsConsoleInput&) = delete;
    bool ReadLine(std::string& Line);

private:
    const std::atomic<bool>& FStop;
    int FInput = -1; // the duplicate of standard input; -1 when there was none
    std::string FPending;
    bool FEnded = false;
};

// The prompt: ">" then a line; "q" returns, "debug" sets threshold 0, anything else is
// ignored (exact, case-sensitive). Returns false when the input ended.
bool RunPrompt(TConsoleServer& Server, TKsConsoleInput& Input);

// The program: exit code (always 0, a failed start included).
int VaultrunMain(int Argc, const char* const* Argv);
