/*
 * Carries a console tool from its command line to its exit code, and gives the tool's own part
 * helpers for output, paths and local database settings. RunConsoleTool sets up the process-wide
 * command line reader first, then fills a context with the client library, hands it to the body
 * and turns the flags left there into the code. ExitConsoleTool comes last, as it does not return.
 * Output is flushed piece by piece, so progress shows at once even through a pipe.
 */
#include "ksToolFrame.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "ksFbClient.h"
#include "ksPackageBanner.h"
#include "ksServerPaths.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

// The file name of the embedded engine's client library in a program folder.
constexpr const char* kEmbeddedLibraryName = "libfbclient.so.2";

// One line from standard input (the end of input counts as one).
void ReadInputLine()
{
    // An int, not a char, so that EOF stays distinct from a byte 0xFF. The whole line is consumed,
    // up to its line feed.
    int c = 0;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
    }
}

} // namespace

void ToolWriteLine(const std::string& Text)
{
    std::fwrite(Text.data(), 1, Text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void ToolWrite(const std::string& Text)
{
    std::fwrite(Text.data(), 1, Text.size(), stdout);
    std::fflush(stdout);
}

bool ToolOutputIsTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

std::string PrintableText(const std::string& Text)
{
    std::string result = Text;
    for (char& c : result) {
        // Where char is signed, the bytes of UTF-8 letters are negative: 0xC3 would be -61, below
        // 0x20, and become "?". As unsigned it is 195 and is kept.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return result;
}

void SetToolConsoleTitle(const std::string& Title)
{
    if (ToolOutputIsTerminal()) {
        // OSC 0 sets the window title; BEL ends it. The title must not end the sequence early.
        ToolWrite("\x1b]0;" + PrintableText(Title) + "\x07");
    }
}

std::string ToolProgramFolder()
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the path is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return "./";
    }
    std::string path(buffer, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/') + 1);
}

std::string ExtractFileName(const std::string& FileName)
{
    const size_t slash = FileName.rfind('/');
    return slash == std::string::npos ? FileName : FileName.substr(slash + 1);
}

std::string ChangeFileExt(const std::string& FileName, const std::string& Extension)
{
    const size_t slash = FileName.rfind('/');
    const size_t dot = FileName.rfind('.');
    // A dot before the last slash belongs to a folder: in "/opt/app.d/tool" the dot is at 8 and
    // the slash at 10, so the extension is appended.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return FileName + Extension;
    }
    return FileName.substr(0, dot) + Extension;
}

std::string DefaultDriverLibrary()
{
    std::string beside = IncludeTrailingPathDelimiter(QueryServerBinDir()) + kEmbeddedLibraryName;
    if (IsExistingFile(beside)) {
        return beside;
    }
    return EmbeddedClientLibrary();
}

bool ReadLocalDBSettings(TKsDBSettings& Settings)
{
    return ReadDBAccessSettings(QueryServerConfigFile(), Settings);
}

// This getter and the two below each read the configuration file anew; nothing is cached between
// them.
std::string GetLocalDatabasePath()
{
    TKsDBSettings settings;
    if (!ReadLocalDBSettings(settings)) {
        ToolWriteLine("Fatal error: cannot extract database path from local settings.");
        return "";
    }
    return settings.FilePath;
}

std::string GetLocalDatabaseUserName()
{
    TKsDBSettings settings;
    if (!ReadLocalDBSettings(settings)) {
        ToolWriteLine("Fatal error: cannot extract database username from local settings.");
        return "";
    }
    return settings.UserName;
}

std::string GetLocalDatabasePassword()
{
    if (const char* password = std::getenv(kDbPasswordVariable); password != nullptr && *password != 0) {
        return password;
    }
    TKsDBSettings settings;
    if (!ReadLocalDBSettings(settings)) {
        ToolWriteLine("Fatal error: cannot extract database password from local settings.");
        return "";
    }
    return settings.Password;
}

void ExitConsoleTool(int Code)
{
    // _Exit does not flush the stdio buffers, so text still held there would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(Code);
}

int RunConsoleTool(int Argc, const char* const* Argv, bool InitialActed, const TKsToolBody& Body)
{
    // Stays true if start-up fails before the switch is read, so the prompt then holds the error
    // message on screen.
    bool wait = true;
    bool failedBeforeGuard = false;
    // One reader over the whole command line, as vaultrun has it.
    InitAutoCmdLineReader(Argc, Argv);
    const TKsCmdLineReader& commandLine = AutoCmdLineReader();
    // Result starts false: a body that throws before setting either flag ends in 2 when
    // InitialActed is true, and in 1 when it is false.
    TKsToolContext context{commandLine, "", InitialActed, false};
    try {
        // The client library reads these once, when it is loaded: the tools, a running
        // server and isql-fb then share the catalog through one private Firebird root.
        PrepareFirebirdEnvironment();
        if (commandLine.HasSwitch("driver")) {
            context.DriverLibrary = commandLine.GetValue("driver");
        } else {
            context.DriverLibrary = DefaultDriverLibrary();
        }
        SetToolConsoleTitle(QueryPackageName());
        ToolWriteLine(QueryPackageBanner());
        ToolWriteLine("");
        // This inner guard leaves failedBeforeGuard unset, so after an exception in Body the flags
        // still decide the code.
        try {
            wait = commandLine.HasSwitch("wait");
            Body(context);
        } catch (const std::exception& E) {
            ToolWriteLine(Format("Unhandled exception: %s", E.what()));
        }
    } catch (const std::exception& E) {
        // Before the guard: the server-paths library could not give the program folder.
        ToolWriteLine(Format("Unhandled exception: %s", E.what()));
        failedBeforeGuard = true;
    }
    ToolWriteLine("");
    if (wait) {
        ToolWriteLine("Press any key to continue.");
        ReadInputLine();
    }
    // Tested before Acted, which may still be false here and would report a failed start as "no
    // action" (1) instead of a failure (2).
    if (failedBeforeGuard) {
        return kToolExitFailure;
    }
    if (!context.Acted) {
        return kToolExitNoAction;
    }
    return context.Result ? kToolExitSuccess : kToolExitFailure;
}
