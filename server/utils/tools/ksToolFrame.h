#pragma once
// The frame that the console maintenance tools share: the command line, the console title and
// banner, the choice of the database client library, the database access defaults taken from
// the server's configuration file, the "wait" switch, the guard around the tool's own part
// and the exit code.
//
// Everything the tools write goes to standard output, one line at a time, each ended by LF.
// Escape sequences (title, colours) are written only when standard output is a terminal, so
// piped output is plain text. Single-threaded: the tools run on their main thread only.

#include <functional>
#include <string>

#include "ksCmdLineReader.h"
#include "ksServerConfig.h"

// Exit codes of the tools.
inline constexpr int kToolExitSuccess = 0;
inline constexpr int kToolExitNoAction = 1;
inline constexpr int kToolExitFailure = 2;

// Environment variable that gives the database password when the "password" switch is
// absent, so that it need not appear on a command line.
inline constexpr const char* kDbPasswordVariable = "VAULT_DB_PASSWORD";

// What the tool's own part sees and sets.
struct TKsToolContext {
    const TKsCmdLineReader& CmdLine;
    // The client library handed to every driver the tool makes.
    std::string DriverLibrary;
    // The exit code comes from these: not acted 1, acted and result 0, acted and failed 2.
    bool Acted = false;
    bool Result = false;
};

using TKsToolBody = std::function<void(TKsToolContext& Context)>;

// Runs a tool: the reader over Argv, the client library, the title, the banner and an empty
// line, then Body inside the guard ("Unhandled exception: %s" for any std::exception; the
// flags stay as they were when it struck), then the closing: an empty line, with "wait" the
// prompt and one line read from standard input, and the exit code, which it returns.
// InitialActed is the acted flag before Body runs (catalogtool false, storeaudit true).
int RunConsoleTool(int Argc, const char* const* Argv, bool InitialActed, const TKsToolBody& Body);

// Ends the process with Code once standard output is flushed, without the exit handlers.
// After a run of the engine's backup or restore service, a thread of the embedded engine
// outlives the service's last output line; unloading the engine (at exit, or through the
// provider's shutdown) under it crashes the process. The tools have closed every connection
// by then, the backup service's file is complete once its last line is read, and a restored
// copy has been opened and checked before it replaced anything.
[[noreturn]] void ExitConsoleTool(int Code);

// The client library when the "driver" switch is absent: libfbclient.so.2 in the server's
// program folder when it is there, else the system's one that the server's embedded engine
// uses. Raises when the server-paths library fails.
std::string DefaultDriverLibrary();

// The DBAccess section of the server configuration file; false when the file does not exist
// (Settings keeps the reader's defaults). Raises when the server-paths library fails.
bool ReadLocalDBSettings(TKsDBSettings& Settings);
// The values of the configuration; each writes its "Fatal error: ..." line and gives "" when
// the file cannot be read. The password is VAULT_DB_PASSWORD when that is set and not empty,
// without reading the file.
std::string GetLocalDatabasePath();
std::string GetLocalDatabaseUserName();
std::string GetLocalDatabasePassword();

// Output. WriteLine ends the text with LF; Write leaves the line open. Both flush.
void ToolWriteLine(const std::string& Text);
void ToolWrite(const std::string& Text);
// True when standard output is a terminal (escape sequences are written only then).
bool ToolOutputIsTerminal();
// Sets the terminal's title (OSC 0) when standard output is a terminal; nothing otherwise.
void SetToolConsoleTitle(const std::string& Title);
// Text from outside the tool (catalog rows) fit for the terminal: every control byte (below
// 0x20, and 0x7F) becomes "?".
std::string PrintableText(const std::string& Text);

// The folder of the running program, with a trailing "/".
std::string ToolProgramFolder();
// Delphi's ChangeFileExt: the extension of the file name part (from its last ".") replaced by
// Extension, or Extension appended when the name has none.
std::string ChangeFileExt(const std::string& FileName, const std::string& Extension);
// The file name part of a path.
std::string ExtractFileName(const std::string& FileName);
