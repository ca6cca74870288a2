/*
 * Answers the administration requests of a client: server state, statistics, configuration, logs,
 * observers, and backup or restore of the catalog. The handlers share one way of failing: a
 * network error is rethrown to the caller, and any other exception becomes an Error reply on the
 * connection. FServerState ties them together, since the catalog commands run only while it is
 * kKsServerDisabled, a state set through HandleChangeServerState. The free functions check what a
 * client sent, a configuration text or a file path, before a handler acts on it.
 */
#include "ksServerManagementCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ksAdminCommands.h"
#include "ksBackupServer.h"
#include "ksCommandHandlers.h"
#include "ksExceptions.h"
#include "ksGatewayStack.h"
#include "ksIniFiles.h"
#include "ksLogger.h"
#include "ksMailSender.h"
#include "ksScopeExit.h"
#include "ksServerConfig.h"
#include "ksServerPaths.h"
#include "ksStackBase.h"
#include "ksStreams.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

// Classes derived from EKsNetworkError count too. The handlers ask this to choose between
// rethrowing and sending an Error reply.
bool IsNetworkError(const std::exception& E)
{
    return dynamic_cast<const EKsNetworkError*>(&E) != nullptr;
}

// The login name of the session the connection works for.
std::string LoginOf(const TKsClientTracker& Context)
{
    const std::shared_ptr<TKsSessionData> session = Context.BoundSession();
    // Without a bound session the log entry carries an empty login name.
    return session ? session->LoginName() : std::string();
}

// The value in kB of a "Name:   123 kB" line of a /proc file; -1 when absent.
int64_t ProcKilobytes(const std::string& FileName, const std::string& Name)
{
    std::ifstream file(FileName);
    std::string line;
    while (std::getline(file, line)) {
        // The colon is part of the comparison, so a longer name that starts with Name does not
        // match.
        if (line.compare(0, Name.size() + 1, Name + ":") == 0) {
            try {
                // stoll skips the blanks before the number and stops at " kB".
                return std::stoll(line.substr(Name.size() + 1));
            } catch (const std::exception&) {
                return -1;
            }
        }
    }
    return -1;
}

// Index must be below 8, the number of entries here. The loop in IsServerConfigText has that bound
// written out, so a section added here needs the bound raised there too.
const std::string& KnownSection(size_t Index)
{
    static const std::string sections[] = {kSystemSettingsSection, kDBAccessSection,    kDBOptimizationSection,
                                           kMailSettingsSection,   kRSASettingsSection, kReportsMailSendingSection,
                                           kNetworkInfosSection,   kLogSettingsSection};
    return sections[Index];
}

// "" for a log id that names no log.
std::string ServerLogFile(TKsServerBase& Server, uint8_t LogId)
{
    switch (LogId) {
    case kKsSystemFailureLogId:
        // The loggers are asked for their present file, because HandleSetServerConfig can give
        // them another one while the server runs. The start log has a fixed name in the log
        // folder.
        return Server.FailureLogger().FileName();
    case kKsStartLogId:
        return LogFolderFile(kStartLogFileName);
    case kKsMainLogId:
        return Server.ServerLogger().FileName();
    default:
        return "";
    }
}

} // namespace

// Fills the memory fields in bytes from /proc/meminfo, which counts in kB. They are zeroed first,
// so on false the caller is left with zeros and not with half of the values.
bool ReadMemoryStats(TKsServerStatsStruct& Stats)
{
    Stats.MemoryLoad = 0;
    Stats.TotalPhys = 0;
    Stats.AvailPhys = 0;
    Stats.TotalVirtual = 0;
    Stats.AvailVirtual = 0;
    const int64_t total = ProcKilobytes("/proc/meminfo", "MemTotal");
    int64_t avail = ProcKilobytes("/proc/meminfo", "MemAvailable");
    // Older Linux kernels have no MemAvailable line; MemFree stands in for it there. It is lower
    // as a rule, since it leaves out the caches that could be given back.
    if (avail < 0) {
        avail = ProcKilobytes("/proc/meminfo", "MemFree");
    }
    // A machine without swap has none of it, which is no failure.
    const int64_t swapTotal = std::max<int64_t>(0, ProcKilobytes("/proc/meminfo", "SwapTotal"));
    const int64_t swapFree = std::max<int64_t>(0, ProcKilobytes("/proc/meminfo", "SwapFree"));
    // A total of 0 must not pass: it is the divisor of the load below.
    if (total <= 0 || avail < 0) {
        return false;
    }
    Stats.TotalPhys = total * 1024;
    Stats.AvailPhys = avail * 1024;
    // A percentage rounded down: 16000 kB in total with 4000 kB available gives 12000 * 100 /
    // 16000 = 75.
    Stats.MemoryLoad = (total - avail) * 100 / total;
    Stats.TotalVirtual = (total + swapTotal) * 1024;
    // Each value comes from its own reading of the file, so free swap is capped at the total read
    // before it; otherwise the available swap counted here could exceed the total.
    Stats.AvailVirtual = (avail + std::min(swapFree, swapTotal)) * 1024;
    return true;
}

// Accepts a text whose lines are blank, comments, "[section]" headers or "key=value" pairs,
// provided at least one header names a known section. One line of another form refuses the whole
// text, and so does a null character. An empty text is refused for want of a known section.
bool IsServerConfigText(const std::string& Text)
{
    if (Text.find('\0') != std::string::npos) {
        return false;
    }
    bool knownSection = false;
    size_t start = 0;
    // The last line need not end in a break: end is then the text's size, and start = end + 1
    // passes it and ends the loop. A "\r\n" pair gives an empty line between its two characters,
    // which is skipped.
    while (start <= Text.size()) {
        size_t end = Text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = Text.size();
        }
        const std::string line = Trim(Text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line.front() == '[') {
            // A lone "[" is refused here as well, its last character being the bracket itself, so
            // the line has at least two characters when size() - 2 is taken below.
            if (line.back() != ']') {
                return false;
            }
            const std::string name = Trim(line.substr(1, line.size() - 2));
            for (size_t i = 0; i < 8; ++i) {
                // An unknown section is no error: it just does not count toward the one known
                // section the text needs.
                knownSection = knownSection || SameText(name, KnownSection(i));
            }
            continue;
        }
        // "=value" has no key and is refused; "key=" is a key with an empty value and passes.
        if (line.find('=') == std::string::npos || line[0] == '=') {
            return false;
        }
    }
    return knownSection;
}

// Turns the file name a client asked for into a full path inside DatabaseFolder, or throws error
// 1002. An empty request stands for the database file's own path with the backup extension. The
// result is never the database file itself nor a file this process has open at that moment, since
// a backup would overwrite it.
std::string ResolveCatalogBackupFile(const std::string& Requested, const std::string& DatabaseFolder,
                                     const std::string& DatabaseFile)
{
    namespace fs = std::filesystem;
    const EKsProtocolError invalid(1002, "Invalid arguments.");
    std::string name = Requested;
    if (name.empty()) {
        name = fs::path(DatabaseFile).replace_extension(kKsCatalogBackupExtension).string();
    }
    if (name.empty() || name.find('\0') != std::string::npos) {
        throw invalid;
    }
    const fs::path requested(name);
    // A ".." is refused wherever it stands, even in "a/../b", which would stay inside the folder.
    for (const fs::path& part : requested) {
        if (part == "..") {
            throw invalid;
        }
    }
    // Both paths are normalized before they are compared, so that "." parts and doubled separators
    // make no difference.
    const fs::path folder = fs::path(DatabaseFolder).lexically_normal();
    const fs::path full = (requested.is_absolute() ? requested : folder / requested).lexically_normal();
    const fs::path relative = full.lexically_relative(folder);
    // With the folder "/srv/db", "sub/c" gives the relative path "sub/c" and passes. "/srv/dbx/c"
    // gives "../dbx/c" and is refused, and the folder itself gives ".", which names no file.
    if (folder.empty() || relative.empty() || *relative.begin() == ".." || relative == ".") {
        throw invalid;
    }
    std::error_code error;
    // Compares the files and not their names, so another link to the database file is recognized
    // too.
    if (!DatabaseFile.empty() && fs::exists(full, error) && fs::equivalent(full, DatabaseFile, error)) {
        throw invalid;
    }
    // Equivalence needs two existing files. Comparing the resolved paths also covers a database
    // file that does not exist yet.
    if (!DatabaseFile.empty() && fs::weakly_canonical(full, error) == fs::weakly_canonical(DatabaseFile, error)) {
        throw invalid;
    }
    if (IsFileOpenInProcess(full.string())) {
        throw invalid;
    }
    return full.string();
}

// Whether Path, with its links resolved, lies below one of Folders. An empty Path passes, as it
// names no file. HandleSetServerConfig uses this to hold the log and greetings paths of a received
// configuration to the server's own folders.
bool IsPathInsideFolders(const std::string& Path, const std::vector<std::string>& Folders)
{
    namespace fs = std::filesystem;
    if (Path.empty()) {
        return true;
    }
    // A relative path would depend on the process's working directory, so it is refused.
    if (Path.find('\0') != std::string::npos || !fs::path(Path).is_absolute()) {
        return false;
    }
    std::error_code error;
    // The file itself need not exist yet: the existing part of the path is resolved and the rest
    // is appended. A link that leads out of a folder is thus judged by where it leads.
    const fs::path resolved = fs::weakly_canonical(fs::path(Path), error);
    if (error) {
        return false;
    }
    for (const std::string& folder : Folders) {
        if (folder.empty()) {
            continue;
        }
        // The folder is resolved the same way; otherwise a folder reached through a link would not
        // match the resolved path. One that cannot be resolved is passed over and the others still
        // count.
        const fs::path base = fs::weakly_canonical(fs::path(folder), error);
        if (error) {
            continue;
        }
        const fs::path relative = resolved.lexically_relative(base);
        // For the folder "/srv/log", "/srv/log/a.log" leaves "a.log" and passes, while
        // "/srv/logs/a.log" leaves "../logs/a.log" and does not. The folder itself is not inside
        // itself.
        if (!relative.empty() && *relative.begin() != ".." && relative != ".") {
            return true;
        }
    }
    return false;
}

// Goes through the process's descriptors in /proc/self/fd, whose entries are links to the open
// files. stat follows them, and an equal device and inode mean the same file whatever name it was
// opened by. A file that does not exist gives false.
bool IsFileOpenInProcess(const std::string& FileName)
{
    namespace fs = std::filesystem;
    struct stat target {};
    if (::stat(FileName.c_str(), &target) != 0) {
        return false;
    }
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
        struct stat open {};
        if (::stat(entry.path().c_str(), &open) == 0 && open.st_dev == target.st_dev && open.st_ino == target.st_ino) {
            return true;
        }
    }
    return false;
}

void TKsBackupServer::HandleChangeServerState(TKsClientTracker& Context, int64_t SessionId)
{
    try {
        const int32_t newState = TKsAdminStack::ReadChangeServerStateRequest(Context.Connection());
        bool stopNow = false;
        {
            // The users are counted and the state is chosen under one hold of the session lock, so
            // that the two belong together.
            TKsRecursiveLock guard(SessionLock());
            const int32_t connected = Users().CountConnectedUsers(false);
            // Requests 1 and 2 disable the server, 3 and 4 stop it, and any other number sets it
            // running again. With at most one connected user the change is immediate; with two or
            // more the server only enters the disabling or stopping state.
            if (newState == 1 || newState == 2) {
                FServerState.store(connected < 2 ? kKsServerDisabled : kKsServerDisabling);
            } else if (newState == 3 || newState == 4) {
                if (connected < 2) {
                    stopNow = true;
                } else {
                    FServerState.store(kKsServerStopping);
                }
            } else {
                FServerState.store(kKsServerRunning);
            }
        }
        // The reply goes out before the stop is requested below, while the connection is still
        // there to carry it.
        TKsStackBase::SendOK(Context.Connection());
        LogSession(kLogInformation, LoginOf(Context), Format("Server state change requested (%d).", newState),
                   SessionId);
        if (stopNow) {
            // Posted to another thread: a connection thread cannot wait for its own end.
            RequestSelfStop();
        }
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleGetServerState(TKsClientTracker& Context, int64_t)
{
    try {
        TKsAdminStack::ReadGetServerStateRequest(Context.Connection());
        int32_t wire = 0;
        // The numbers of the reply are written out here, so they do not follow the values of the
        // server's own constants. A state without a case of its own, such as running, is sent as
        // 0.
        switch (FServerState.load()) {
        case kKsServerDisabled:
            wire = 1;
            break;
        case kKsServerDisabling:
            wire = 2;
            break;
        case kKsServerStopping:
            wire = 4;
            break;
        default:
            wire = 0;
            break;
        }
        TKsAdminStack::WriteGetServerStateResponse(Context.Connection(), wire);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleCancelDisabling(TKsClientTracker& Context, int64_t SessionId)
{
    try {
        TKsAdminStack::ReadCancelDisablingRequest(Context.Connection());
        // Requested without looking at the present state, so a pending stop is called off just as
        // a pending disabling is.
        SetServerState(kKsServerRunning);
        TKsStackBase::SendOK(Context.Connection());
        LogSession(kLogDetail, LoginOf(Context), "Receiving cancel disabling query sent from the current user.",
                   SessionId);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleGetServerStats(TKsClientTracker& Context, int64_t SessionId)
{
    try {
        TKsServerStatsStruct stats{};
        // The result is not needed: when the memory cannot be read its fields are zero, and the
        // user and session counts are still sent.
        ReadMemoryStats(stats);
        stats.ConnectedUsers = static_cast<uint32_t>(Users().CountConnectedUsers(false));
        stats.OpenedSessions =
            static_cast<uint32_t>(SessionManager().CountSessions(true) + SessionManager().CountSessions(false));
        TKsAdminStack::WriteGetServerStatsResponse(Context.Connection(), stats);
        LogSession(kLogInformation, LoginOf(Context), "Server stats sent.", SessionId);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleGetServerConfig(TKsClientTracker& Context, int64_t SessionId)
{
    try {
        const std::string fileName = LocateServerConfigFile();
        // An Error reply can only come before the first byte of the transfer.
        std::unique_ptr<TKsFileStream> file;
        try {
            file = std::make_unique<TKsFileStream>(fileName, TKsFileStream::Mode::OpenRead);
        } catch (const std::exception&) {
            // Whatever kept the file from opening, the client gets the plain code 500 and no path.
            throw EKsProtocolError(500, "Failed.");
        }
        // Once the transfer has begun, an Error reply would land among the file's bytes. A failure
        // is therefore raised as a network error, which the catch below rethrows without replying.
        if (!TKsStackBase::SendStream(Context.Connection(), *file, true, 0)) {
            throw EKsNetworkError(Format("Cannot send the server configuration \"%s\".", fileName));
        }
        LogSession(kLogInformation, LoginOf(Context), "Server config has been sent to the user.", SessionId);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleSetServerConfig(TKsClientTracker& Context, int64_t SessionId)
{
    try {
        const std::string fileName = LocateServerConfigFile();
        // Received beside the live file and put in its place only once it reads as a
        // configuration: a bad upload never replaces a working configuration.
        const std::string incoming = fileName + ".incoming";
        ::unlink(incoming.c_str());
        // Declared outside the block because the settings are applied after it, when the received
        // file has taken its place.
        TKsServerSettings settings;
        {
            // Until it replaces the live file, the received file goes with any failure.
            TScopeFailure dropIncoming([&] { ::unlink(incoming.c_str()); });
            const int64_t size = ReadPayloadSize(Context.Connection());
            if (!TKsStackBase::ReceiveFile(Context.Connection(), incoming, kKsMaxFileTransferSize, size)) {
                // The transfer's bytes may be unread: the connection cannot go on.
                if (!Context.Connection().Connected()) {
                    throw EKsNetworkError("The server configuration could not be received.");
                }
                // The connection is still up here, so the client can be told by an Error reply.
                throw EKsProtocolError(500, "Failed.");
            }
            ::chmod(incoming.c_str(), kServerConfigFileMode);
            TKsIniFile ini;
            // The configuration can name files that the server itself opens, so those paths have
            // to lie in its log or etc folder.
            const std::vector<std::string> allowed = {QueryServerLogDir(), QueryServerEtcDir()};
            // The order matters: the text is checked first, then ReadServerConfig fills settings,
            // and only then are the paths in them tested. The first check that fails ends the
            // chain, and the scope guard removes the received file.
            if (!ini.LoadFromFile(incoming) || !IsServerConfigText(ini.Text()) ||
                !ReadServerConfig(incoming, settings) ||
                !IsPathInsideFolders(settings.LogSettings.LogFilePath, allowed) ||
                !IsPathInsideFolders(settings.LogSettings.SysFailureLogFilePath, allowed) ||
                !IsPathInsideFolders(settings.SystemSettings.GreetingsFilePath, allowed)) {
                throw EKsProtocolError(700, "Cannot load server settings.");
            }
            // The rename swaps the whole file at once: a reader finds the old configuration or the
            // new one, not a part of either.
            if (::rename(incoming.c_str(), fileName.c_str()) != 0) {
                throw EKsProtocolError(500, "Failed.");
            }
        }
        // Applied only after the rename has succeeded, so a refused upload leaves the running
        // settings as they were.
        ApplyRuntimeServerSettings(settings);
        // The loggers hold a threshold and file names of their own, so they are told separately
        // from the runtime settings.
        ServerLogger().SetThreshold(LogLevelFromSetting(settings.LogSettings.LogLevel));
        ServerLogger().SetFileName(settings.LogSettings.LogFilePath);
        FailureLogger().SetFileName(settings.LogSettings.SysFailureLogFilePath);
        ApplyMailSettings(settings.MailSettings);
        LogSession(kLogInformation, LoginOf(Context), "Server configuration replaced by the user.", SessionId);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleReadServerLog(TKsClientTracker& Context, int64_t SessionId)
{
    try {
        const uint8_t logId = TKsAdminStack::ReadReadServerLogRequest(Context.Connection());
        const std::string fileName = ServerLogFile(*this, logId);
        if (fileName.empty()) {
            throw EKsProtocolError(579, "Invalid server log ID.");
        }
        // Streamed from the disk: a log can be far larger than what a reply should hold.
        std::unique_ptr<TKsFileStream> file;
        try {
            file = std::make_unique<TKsFileStream>(fileName, TKsFileStream::Mode::OpenRead);
        } catch (const std::exception&) {
            const EKsProtocolError error(580, "Server log not available.");
            // Answered on the spot and returned from: a log that cannot be opened takes neither
            // the general error path below nor the entry about a log that was read.
            TKsStackBase::SendError(Context.Connection(), error.Code(), error.what());
            return;
        }
        // As with the configuration, a transfer that breaks off is raised as a network error,
        // since no reply can follow a part of the file.
        if (!TKsAdminStack::WriteReadServerLogResponse(Context.Connection(), *file)) {
            throw EKsNetworkError(Format("Cannot send the server log \"%s\".", fileName));
        }
        LogSession(kLogInformation, LoginOf(Context), Format("Server log #%d readed by the user.", logId), SessionId);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleClearServerLog(TKsClientTracker& Context, int64_t SessionId)
{
    try {
        const uint8_t logId = TKsAdminStack::ReadClearServerLogRequest(Context.Connection());
        bool deleted = false;
        switch (logId) {
        case kKsSystemFailureLogId:
            // These two logs are deleted through the loggers that write them; the start log has no
            // logger here and is unlinked by its name.
            deleted = FailureLogger().DeleteLogFile();
            break;
        case kKsStartLogId:
            deleted = ::unlink(LogFolderFile(kStartLogFileName).c_str()) == 0;
            break;
        case kKsMainLogId:
            deleted = ServerLogger().DeleteLogFile();
            break;
        default:
            throw EKsProtocolError(579, "Invalid server log ID.");
        }
        // A start log that does not exist ends here too, because unlink fails on a missing file.
        if (!deleted) {
            throw EKsProtocolError(569, "Cannot delete the requested object.");
        }
        TKsStackBase::SendOK(Context.Connection());
        LogSession(kLogInformation, LoginOf(Context), Format("Server log #%d cleared by the user.", logId), SessionId);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleRegisterObserver(TKsClientTracker& Context, int64_t SessionId)
{
    try {
        TKsObserverRequest request;
        TKsAdminStack::ReadRegisterObserverRequest(Context.Connection(), request);
        // Trimmed before the checks, so a host of blanks alone counts as empty and is refused.
        const std::string host = Trim(request.Host);
        // The server would observe itself; and a port that cannot be one is refused too.
        const bool self = SameText(host, "127.0.0.1") && request.Port == BoundPort();
        EKsProtocolError::RaiseIf(self || host.empty() || request.Port == 0 || request.Port > 65535, 1002,
                                  "Invalid arguments.");
        // The range check above keeps this cast exact: 65536 would otherwise turn into port 0.
        FEventsCollector->RegisterObserver(host, static_cast<uint16_t>(request.Port));
        TKsStackBase::SendOK(Context.Connection());
        LogSession(kLogInformation, LoginOf(Context),
                   Format("Observer registered (IP=%s, Port=%d)", host, request.Port), SessionId);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleExecAction(TKsClientTracker& Context, int64_t)
{
    try {
        const int32_t action = TKsAdminStack::ReadExecActionRequest(Context.Connection());
        // Any other action number is answered with OK and changes nothing.
        if (action == kKsActionClearCatalogCache) {
            ClearCatalogCache();
        }
        TKsStackBase::SendOK(Context.Connection());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleBackupDatabase(TKsClientTracker& Context, int64_t SessionId)
{
    try {
        TKsDatabaseBackupRequest request{};
        TKsLongText longName;
        TKsGatewayStack::ReadBackupDatabaseRequest(Context.Connection(), request, &longName);
        KsAdminReply::RefuseLongText(longName);
        // The first false asks for a backup. The last one is DeleteOldBackup, which has a meaning
        // for a restore only.
        RunCatalogMaintenanceCommand(Context, SessionId, false, CharArrayToString(request.Filename), false);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleRestoreDatabase(TKsClientTracker& Context, int64_t SessionId)
{
    try {
        TKsDatabaseRestoreRequest request{};
        TKsLongText longName;
        TKsGatewayStack::ReadRestoreDatabaseRequest(Context.Connection(), request, &longName);
        KsAdminReply::RefuseLongText(longName);
        // Here Filename is the backup to read from, and DeleteOldBackup removes it once the
        // restore has succeeded.
        RunCatalogMaintenanceCommand(Context, SessionId, true, CharArrayToString(request.Filename),
                                     request.DeleteOldBackup);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

// Runs a backup or a restore of the catalog for both handlers above, replies OK and logs it. It
// has no catch of its own: what it throws reaches the handler, which turns it into the Error
// reply. The details of a failed run or rename go to the server's log, while the client gets code
// 500 alone.
void TKsBackupServer::RunCatalogMaintenanceCommand(TKsClientTracker& Context, int64_t SessionId, bool Restore,
                                                   const std::string& Requested, bool DeleteOldBackup)
{
    // The disabling state is not enough: users may still be connected then. The server has to be
    // disabled already.
    EKsProtocolError::RaiseIf(FServerState.load() != kKsServerDisabled, 570,
                              "Cannot continue out of a maintenance session.");
    const std::shared_ptr<TKsSessionData> session = Context.BoundSession();
    EKsLocalException::RaiseIfNil(session.get(), "Session data is nil.");
    EKsProtocolError::RaiseIf(session->InTransaction(), 530, "Close the transaction and retry later.");
    const std::string databaseFile = ServerSettings().DBSettings.FilePath;
    // Checked before anything is touched on the disk; the same rule holds for the file to write
    // and for the file to restore from.
    const std::string fileName = ResolveCatalogBackupFile(Requested, QueryServerDatabaseDir(), databaseFile);
    std::string error;
    // A backup goes to a new file beside the old one and replaces it only once whole: a
    // failed backup leaves the previous one.
    const std::string target = Restore ? fileName : fileName + Format(".%d.tmp", static_cast<int64_t>(::getpid()));
    if (!Restore) {
        ::unlink(target.c_str());
    }
    const bool done = RunCatalogMaintenance(Restore, target, *session, error);
    if (done && !Restore) {
        // The backup holds every password hash.
        ::chmod(target.c_str(), 0600);
        // The mode is narrowed before this rename, so the backup does not appear under its final
        // name with wider rights. In case of failure the temporary file is removed and the earlier
        // backup stays.
        if (::rename(target.c_str(), fileName.c_str()) != 0) {
            error = Format("Cannot rename \"%s\" to \"%s\".", target, fileName);
            ::unlink(target.c_str());
            Log(kLogCritical, Format("The catalog backup with \"%s\" failed: %s", fileName, error));
            throw EKsProtocolError(500, "Failed.");
        }
    }
    if (!done) {
        // Only a backup's temporary file is removed. In a restore, target is the client's backup
        // file, which must survive a failed attempt.
        if (!Restore) {
            ::unlink(target.c_str());
        }
        Log(kLogCritical,
            Format("The catalog %s with \"%s\" failed: %s", Restore ? "restore" : "backup", fileName, error));
        throw EKsProtocolError(500, "Failed.");
    }
    if (Restore) {
        // A restored catalog is a new file: it holds every password hash too.
        ::chmod(databaseFile.c_str(), 0600);
        // Reached only after a successful restore, so the backup is not deleted while it may still
        // be needed.
        if (DeleteOldBackup) {
            ::unlink(fileName.c_str());
        }
    }
    TKsStackBase::SendOK(Context.Connection());
    LogSession(kLogInformation, LoginOf(Context),
               Format("Catalog database %s \"%s\".", Restore ? "restored from" : "backed up into", fileName),
               SessionId);
}

// Does nothing here, so the clear-cache action of HandleExecAction just gets its OK.
void TKsBackupServer::ClearCatalogCache() {}

// Does nothing here; HandleSetServerConfig calls it last, once the new settings are in force.
void TKsBackupServer::ApplyMailSettings(const TKsMailConfigSettings&) {}

// Hands the mail to a sender made for this one call, with the mail settings in force at that
// moment. The sender's log lines and alerts come back to this server through the two callbacks.
// Mail owns the message, which is freed when the call ends; a null one is ignored.
void TKsBackupServer::QueueMail(std::unique_ptr<TKsBaseMail> Mail)
{
    if (!Mail) {
        return;
    }
    TKsMailSender sender(ServerSettings().MailSettings, false);
    sender.SetLogProc([this](const std::string& Text, int Level) { Log(Level, Text); });
    sender.SetAlertProc([this](const std::string& Text) { PostAlert(Text); });
    sender.SendMail(*Mail);
}

// Fails with a reason here, so RunCatalogMaintenanceCommand logs that text and answers with code
// 500. An implementation has to set Error whenever it returns false, as the log entry is built
// from it.
bool TKsBackupServer::RunCatalogMaintenance(bool, const std::string&, TKsSessionData&, std::string& Error)
{
    Error = "This server has no catalog database.";
    return false;
}
