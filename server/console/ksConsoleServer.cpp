#include "ksConsoleServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "ksBackupServer.h"
#include "ksClock.h"
#include "ksCmdLineReader.h"
#include "ksConsoleText.h"
#include "ksLogger.h"
#include "ksPackageBanner.h"
#include "ksStopSignals.h"
#include "ksText.h"

namespace {

std::mutex gConsoleLock; // serialises writes to standard output

// The first trace lines come before the server's constructors run, so before its logger
// exists: they follow the threshold the server is about to get.
TKsServerOptions TraceCreate(uint8_t Threshold, int32_t SessionTickMs)
{
    if (kLogDetail >= Threshold) {
        ConsoleWriteLine("+TKsBackupServer.Create");
        ConsoleWriteLine("+TKsServerBase.Create");
    }
    TKsServerOptions options;
    options.SessionTickMs = SessionTickMs;
    return options;
}

} // namespace

// The console shows UTF-8: a client's names stay as they came, the server's own Latin-1
// texts are converted.
void ConsoleWriteLine(const std::string& Text)
{
    const std::string line = TextToUtf8(Text);
    std::lock_guard guard(gConsoleLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void ConsoleWrite(const std::string& Text)
{
    const std::string text = ConsoleText(Text, EnvironmentConsoleCharset());
    std::lock_guard guard(gConsoleLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

TConsoleServer::TConsoleServer(uint8_t Threshold, int32_t SessionTickMs)
    : TKsServerHost(TraceCreate(Threshold, SessionTickMs))
{
    SetLogLevel(Threshold);
    Trace("-TKsServerBase.Create");
    SetLogHook([this](uint8_t Level, const std::string& Text) { DoLog(Level, Text); });
    SetTraceSink(this);
    Trace("-TKsBackupServer.Create");
}

TConsoleServer::~TConsoleServer()
{
    Trace("+TKsBackupServer.Destroy");
    try {
        TKsServerHost::SetActive(false);
    } catch (...) {
    }
    SetLogHook(nullptr);
    RemoveTraceSink(this);
    Trace("+TKsBackupServer.Destroy");
}

void TConsoleServer::SetActive(bool Value)
{
    Trace("+TKsBackupServer.SetActive");
    TKsServerHost::SetActive(Value);
    Trace("-TKsBackupServer.SetActive");
}

void TConsoleServer::Trace(const std::string& Text)
{
    if (Wants(kLogDetail)) {
        ConsoleWriteLine(Text);
    }
}

void TConsoleServer::SetLogLevel(uint8_t Level)
{
    ServerLogger().SetThreshold(Level);
}

uint8_t TConsoleServer::LogLevel()
{
    return ServerLogger().Threshold();
}

void TConsoleServer::DoLog(uint8_t Level, const std::string& Text)
{
    if (Level >= LogLevel()) {
        ConsoleWriteLine(Format("%s %s", FormatDateTimeDefault(Now()), Text));
    }
}

bool TConsoleServer::Wants(int Level)
{
    return Level >= LogLevel();
}

void TConsoleServer::Write(const std::string& Text)
{
    ConsoleWriteLine(Text);
}

TKsConsoleInput::TKsConsoleInput(const std::atomic<bool>& Stop)
    : FStop(Stop), FInput(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3))
{
    // Without a standard input there is nothing to wait for but a stop.
    FEnded = FInput < 0;
}

TKsConsoleInput::~TKsConsoleInput()
{
    if (FInput >= 0) {
        ::close(FInput);
    }
}

bool TKsConsoleInput::ReadLine(std::string& Line)
{
    Line.clear();
    while (true) {
        const size_t end = FPending.find('\n');
        if (end != std::string::npos) {
            Line = FPending.substr(0, end);
            FPending.erase(0, end + 1);
            if (!Line.empty() && Line.back() == '\r') {
                Line.pop_back();
            }
            return true;
        }
        if (FEnded) {
            // The last line without a line end still counts as a line.
            if (FPending.empty()) {
                return false;
            }
            Line.swap(FPending);
            return true;
        }
        if (FStop.load() || WaitStopSignal(0) != 0) {
            return false;
        }
        pollfd input{FInput, POLLIN, 0};
        const int ready = ::poll(&input, 1, 150);
        if (ready < 0 && errno != EINTR) {
            FEnded = true;
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t count = ::read(FInput, buffer, sizeof(buffer));
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count <= 0) {
            FEnded = true;
            continue;
        }
        FPending.append(buffer, static_cast<size_t>(count));
    }
}

bool RunPrompt(TConsoleServer& Server, TKsConsoleInput& Input)
{
    while (true) {
        ConsoleWrite(">");
        std::string line;
        if (!Input.ReadLine(line)) {
            return false;
        }
        if (line == "q") {
            return true;
        }
        if (line == "debug") {
            Server.SetLogLevel(kLogDetail);
        }
    }
}

int VaultrunMain(int Argc, const char* const* Argv)
{
    // Before any thread exists, so that every thread inherits the mask and the terminal's
    // set is read once.
    BlockStopSignals();
    EnvironmentConsoleCharset();
    InitAutoCmdLineReader(Argc, Argv);
    const TKsCmdLineReader& commandLine = AutoCmdLineReader();
    std::atomic<bool> stop{false};
    const uint8_t threshold = commandLine.HasSwitch("loglevel")
                                  ? LogLevelFromSetting(commandLine.GetIntValue("loglevel", 1))
                                  : static_cast<uint8_t>(kLogInformation);
    // The idle limit is seven periods of the session timer; tests drive it shorter.
    const int32_t sessionTick =
        commandLine.HasSwitch("sessiontick")
            ? std::clamp(commandLine.GetIntValue("sessiontick", kVaultrunSessionTickMs), 1000, kVaultrunSessionTickMs)
            : kVaultrunSessionTickMs;
    auto server = std::make_unique<TConsoleServer>(threshold, sessionTick);
    // A stop that the server asks for itself ends the input loop on this thread.
    server->SetStopRequestHook([&stop] { stop.store(true); });
    // Set once the banner said the server runs, so that its end is said too.
    bool announced = false;
    try {
        server->SetActive(true);
        announced = true;
        ConsoleWriteLine(QueryPackageBanner());
        ConsoleWriteLine("");
        ConsoleWriteLine("Vault Backup Server running");
        ConsoleWriteLine(kVaultrunStopPrompt);
        ConsoleWriteLine("");
        TKsConsoleInput input(stop);
        std::string line;
        while (input.ReadLine(line) && !line.empty() && line[0] == '!') {
            if (!RunPrompt(*server, input)) {
                break;
            }
        }
    } catch (const std::exception& E) {
        server->Log(kLogCritical, Format("Cannot start server: %s", E.what()));
    }
    try {
        server->SetActive(false);
        if (announced) {
            ConsoleWriteLine(kVaultrunStoppedLine);
        }
    } catch (const std::exception& E) {
        server->Log(kLogCritical, Format("Cannot stop server: %s", E.what()));
    }
    server.reset();
    return 0;
}
