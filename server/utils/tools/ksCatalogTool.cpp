#include "ksCatalogTool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "ksClock.h"
#include "ksDbDriver.h"
#include "ksDbVersionRows.h"
#include "ksFbLockCheck.h"
#include "ksFileIdentity.h"
#include "ksMd5.h"
#include "ksScopeExit.h"
#include "ksServerPaths.h"
#include "ksText.h"
#include "ksUtils.h"

const char* const kCatalogToolHelp =
    "Vault catalog tool (catalogtool)\n"
    "\n"
    "Usage:\n"
    "\tcatalogtool action [-username:\"user name\"] [-password:\"password\"] [-driver:\"driver path\"] [-wait]\n"
    "\n"
    "Action can be :\n"
    "\t-help                                   : this list.\n"
    "\t-backup[:\"file\"] [-source:\"database\"] : backup of the catalog by the database engine, also beside a running "
    "server.\n"
    "\t-restore[:\"database\"] -source:\"file\"  : restore of a backup file, over the catalog (server stopped) or into "
    "a new file.\n"
    "\t-pack[:\"database\"]                     : backup and restore in one go (server stopped).\n"
    "\t-export[:\"file\"] [-noverify]            : copy of the catalog file, checked by MD5 (server stopped).\n"
    "\t-replace:\"file\" [-noverify]             : the catalog file replaced by a copy, checked by MD5 (server "
    "stopped).\n"
    "\t-export-schema[:\"file\"]                 : copy of the catalog without its files and versions (server "
    "stopped).\n"
    "\t-rebuild-flags[:\"database\"]             : the backups' EMPTY flags computed again from their files.\n"
    "\n"
    "Without a file, -backup, -export and -export-schema write into the server home's db folder (the current\n"
    "folder when there is none), under a dated name, and say where; the other actions work on the catalog of\n"
    "the server configuration (VAULT_HOME/etc/vaultd.ini). -username and -password default to that configuration\n"
    "(the password to the variable VAULT_DB_PASSWORD first); -driver names the database client library.\n"
    "\n"
    "Return value :\n"
    "\t0 : operation performed successfully.\n"
    "\t1 : no action recognized.\n"
    "\t2 : operation failed.";

const char* const kCatalogToolNoAction = "No action recognized. \"catalogtool -help\" lists the actions.";

namespace {

std::string gDriverLibrary;

// Files the tool writes hold the whole catalog.
constexpr mode_t kPrivateFileMode = 0600;

std::string SystemErrorText(int Error)
{
    return std::strerror(Error);
}

// The database server of the configured catalog; "" when the embedded engine opens it here.
std::string ConfiguredDatabaseServer()
{
    TKsDBSettings settings;
    return ReadLocalDBSettings(settings) ? settings.Server : std::string();
}

// When the configured catalog is held by a database server, the actions that copy, move or
// replace its file are refused: the file lives on the server's host, and a copy of a file the
// server holds open is no consistent catalog. True with the message written when refused.
bool RefusedOnDatabaseServer(const std::string& Verb)
{
    const std::string server = ConfiguredDatabaseServer();
    if (server.empty()) {
        return false;
    }
    ToolWriteLine(
        Format("Cannot %s a catalog held by the database server \"%s\": %s it on that host.", Verb, server, Verb));
    return true;
}

// Settings of a database, with the defaults of the configuration for what is empty. The
// configured catalog is reached through its database server when one is configured; a file
// given by name is always opened here.
TKsDBSettings DatabaseSettings(const std::string& FilePath, const std::string& UserName, const std::string& Password)
{
    TKsDBSettings settings;
    settings.Server = FilePath.empty() ? ConfiguredDatabaseServer() : std::string();
    settings.FilePath = FilePath.empty() ? GetLocalDatabasePath() : FilePath;
    settings.UserName = UserName.empty() ? GetLocalDatabaseUserName() : UserName;
    settings.Password = Password.empty() ? GetLocalDatabasePassword() : Password;
    return settings;
}

// The processes other than this one that hold Database: those that have the file open and
// those attached to it through the embedded engine, each once as "pid (program)".
std::vector<std::string> CatalogHolders(const std::string& Database)
{
    std::set<std::string> holders;
    for (std::string& holder : ProcessesHoldingFile(Database)) {
        holders.insert(std::move(holder));
    }
    for (std::string& holder : ProcessesAttachedToDatabase(Database)) {
        holders.insert(std::move(holder));
    }
    return {holders.begin(), holders.end()};
}

// A copy of a catalog that a server writes meanwhile is torn, and a catalog replaced under
// it goes on being written through the old file: the actions that copy or replace the file
// refuse while any other process holds it. True with the message, naming the holders, written
// when refused; Advice ends the message.
bool RefusedWhileHeld(const std::string& Verb, const std::string& Database, const std::string& Advice)
{
    const std::vector<std::string> holders = CatalogHolders(Database);
    if (holders.empty()) {
        return false;
    }
    std::string names;
    for (const std::string& holder : holders) {
        names += (names.empty() ? "" : ", ") + holder;
    }
    ToolWriteLine(
        Format("Cannot %s the database \"%s\" while other processes hold it: %s. %s", Verb, Database, names, Advice));
    return true;
}

// The advice of a refusal: what frees the catalog, and, for a copy, what works beside it.
constexpr const char* kStopHoldersAdvice = "Stop the backup server and every program using the database first.";
constexpr const char* kOnlineCopyAdvice =
    "Stop the backup server and every program using the database first, or use -backup, which the database engine "
    "makes consistent while the server runs.";

// Moves the live database aside. False with the message written when it is in use or the
// move fails.
bool MoveAside(const std::string& Database, const std::string& SafetyName)
{
    if (IsFileOpenElsewhere(Database)) {
        // Linux would move an open file silently, and its user would go on writing into the
        // moved file, which the tool deletes afterwards.
        ToolWriteLine(Format("Cannot perform a database backup from \"%s\" to \"%s\": %s", Database, SafetyName,
                             SystemErrorText(EBUSY)));
        return false;
    }
    RemoveFile(SafetyName);
    if (::rename(Database.c_str(), SafetyName.c_str()) != 0) {
        ToolWriteLine(Format("Cannot perform a database backup from \"%s\" to \"%s\": %s", Database, SafetyName,
                             SystemErrorText(errno)));
        return false;
    }
    return true;
}

void PutBack(const std::string& Database, const std::string& SafetyName)
{
    // The rename replaces whatever the failed step left in one move: removing that first would
    // leave no catalog under its name at all if the rename then failed.
    if (::rename(SafetyName.c_str(), Database.c_str()) != 0) {
        ToolWriteLine(Format("Cannot put the database \"%s\" back from \"%s\": %s", Database, SafetyName,
                             SystemErrorText(errno)));
    }
}

// Where an action writes when no file is named: the server home's db folder, beside the
// catalog (the current folder when the home has none), under the catalog's name, Kind and
// the date (and a number when that name is taken), so that a second run neither fails on the
// first one's file nor overwrites it.
// The program's own folder is no place for copies of the catalog: it may be shared, read
// only, or replaced by the next installation.
std::string DefaultTargetFile(const std::string& Database, const std::string& Kind, const std::string& Extension)
{
    std::string folder;
    try {
        folder = QueryServerDatabaseDir();
    } catch (const std::exception&) {
        folder.clear();
    }
    struct stat info {};
    if (folder.empty() || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        char current[PATH_MAX];
        folder = ::getcwd(current, sizeof current) != nullptr ? current : ".";
    }
    const TKsDateTimeParts now = DecodeDateTime(Now());
    std::string stem = ChangeFileExt(ExtractFileName(Database), "");
    if (stem.empty()) {
        stem = "catalog";
    }
    const std::string name = Format("%s-%s-%04d%02d%02d-%02d%02d%02d", stem, Kind, now.Year, now.Month, now.Day,
                                    now.Hour, now.Minute, now.Second);
    std::string target = IncludeTrailingPathDelimiter(folder) + name + Extension;
    for (int second = 2; IsExistingFile(target) && second < 1000; ++second) {
        target = IncludeTrailingPathDelimiter(folder) + Format("%s-%d", name, second) + Extension;
    }
    ToolWriteLine(Format("No file named: writing \"%s\".", target));
    return target;
}

// Runs one statement of the schema export after its progress line and commits it on its own.
// SetFlags binds the three flags of the backup definitions, all true.
void ExecuteAndCommit(TKsDbDriver& Driver, const std::string& Progress, const std::string& Sql, bool SetFlags = false)
{
    ToolWriteLine(Progress);
    Driver.SetSQL(Sql);
    if (SetFlags) {
        Driver.SetParamBoolean("Empty", true);
        Driver.SetParamBoolean("Success", true);
        Driver.SetParamBoolean("ReadOnly", true);
    }
    Driver.Execute();
    Driver.CommitAndRestart();
}

} // namespace

void SetCatalogToolDriverLibrary(const std::string& Library)
{
    gDriverLibrary = Library;
}

bool HashFileMd5(const std::string& FileName, std::string& Hash)
{
    try {
        Hash = Md5OfFile(FileName);
        return true;
    } catch (const std::exception&) {
        Hash.clear();
        return false;
    }
}

bool BackupDatabase(const std::string& Source, const std::string& Target, const std::string& UserName,
                    const std::string& Password, bool Verbose)
{
    // A database server writes the backup file on its own host, under the name given here.
    const TKsDBSettings settings = DatabaseSettings(Source, UserName, Password);
    const std::string target = Target.empty() ? DefaultTargetFile(settings.FilePath, "backup", ".fbk") : Target;
    if (settings.Server.empty() && !IsExistingFile(settings.FilePath)) {
        ToolWriteLine(Format("Fatal error: source database \"%s\" not found.", settings.FilePath));
        return false;
    }
    if (IsExistingFile(target)) {
        ToolWriteLine(Format("Backup file \"%s\" already exists - aborting.", target));
        return false;
    }
    std::string response;
    if (TKsUIBDriver::BackupDatabase(settings, target, gDriverLibrary, response)) {
        ::chmod(target.c_str(), kPrivateFileMode);
        if (Verbose) {
            ToolWriteLine(Format("Database backup has been done, backup file is \"%s\"", target));
        }
        return true;
    }
    RemoveFile(target);
    ToolWriteLine(Format("Error while backuping database: the database file \"%s\" may be in use, corrupted, or "
                         "not found. Driver response is: \"%s\".",
                         settings.FilePath, response));
    return false;
}

bool RestoreDatabase(const std::string& Source, const std::string& Target, const std::string& UserName,
                     const std::string& Password, bool Verbose)
{
    if (Target.empty() && RefusedOnDatabaseServer("restore")) {
        return false;
    }
    const TKsDBSettings settings = DatabaseSettings(Target, UserName, Password);
    const std::string& database = settings.FilePath;
    if (!IsExistingFile(Source)) {
        ToolWriteLine(Format("Fatal error: source database \"%s\" not found.", Source));
        return false;
    }
    if (RefusedWhileHeld("restore", database, kStopHoldersAdvice)) {
        return false;
    }
    std::string safety;
    std::optional<struct stat> identity;
    if (IsExistingFile(database)) {
        safety = ChangeFileExt(database, ".old_rest");
        identity = FileIdentity(database);
        if (!MoveAside(database, safety)) {
            return false;
        }
    }
    std::string response;
    if (TKsUIBDriver::RestoreDatabase(settings, Source, gDriverLibrary, response)) {
        ApplyIdentity(database, identity);
        if (!safety.empty()) {
            RemoveFile(safety);
        }
        if (Verbose) {
            ToolWriteLine(Format("Database restore has been done, restored file is \"%s\"", database));
        }
        return true;
    }
    if (!safety.empty()) {
        PutBack(database, safety);
    } else if (IsExistingFile(database)) {
        RemoveFile(database);
    }
    ToolWriteLine(Format("Error while backuping database: the backup file \"%s\" may be in use, corrupted, or not "
                         "found. Driver response is: \"%s\".",
                         Source, response));
    return false;
}

bool PackDatabase(const std::string& Database, const std::string& UserName, const std::string& Password, bool Verbose)
{
    if (Database.empty() && RefusedOnDatabaseServer("pack")) {
        return false;
    }
    const std::string database = Database.empty() ? GetLocalDatabasePath() : Database;
    // Its restore step would refuse anyway, after a whole backup for nothing.
    if (RefusedWhileHeld("pack", database, kStopHoldersAdvice)) {
        return false;
    }
    // A private folder of its own: a predictable name in a shared temporary folder would let
    // another user plant a link that the engine writes the whole catalog through.
    const char* tmp = std::getenv("TMPDIR");
    std::string folderTemplate = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/catalogtool-XXXXXX";
    if (::mkdtemp(folderTemplate.data()) == nullptr) {
        ToolWriteLine(Format("Cannot backup database \"%s\". The file may be in use or broken.", database));
        return false;
    }
    const std::string folder = folderTemplate;
    const std::string temporary = folder + "/" + Format("CATALOGTOOL%d.tmp", LocalNowSeconds());
    bool result = false;
    if (!BackupDatabase(database, temporary, UserName, Password, false)) {
        ToolWriteLine(Format("Cannot backup database \"%s\". The file may be in use or broken.", database));
    } else if (RestoreDatabase(temporary, database, UserName, Password, false)) {
        if (Verbose) {
            ToolWriteLine(Format("Database \"%s\" has been packed successfully.", database));
        }
        result = true;
    } else {
        ToolWriteLine(Format("Cannot restore database file \"%s\". The file may be in use or broken.", database));
    }
    if (IsExistingFile(temporary)) {
        RemoveFile(temporary);
    }
    ::rmdir(folder.c_str());
    return result;
}

bool ExportDatabase(const std::string& Target, bool Verify, const std::string& /*UserName*/,
                    const std::string& /*Password*/, bool Verbose)
{
    if (RefusedOnDatabaseServer("export")) {
        return false;
    }
    const std::string database = GetLocalDatabasePath();
    if (!IsExistingFile(database)) {
        ToolWriteLine(Format("Local database \"%s\" not found. Aborting.", database));
        return false;
    }
    // Refused before a default name is chosen, so that nothing is said of a file never written.
    if (RefusedWhileHeld("export", database, kOnlineCopyAdvice)) {
        return false;
    }
    const std::string target = Target.empty() ? DefaultTargetFile(database, "export", ".fdb") : Target;
    if (IsExistingFile(target)) {
        ToolWriteLine(Format("Target file \"%s\" already exists. Aborting.", target));
        return false;
    }
    std::string sourceHash;
    if (Verify && !HashFileMd5(database, sourceHash)) {
        ToolWriteLine(Format("Cannot hash file \"%s\". Aborting.", database));
        return false;
    }
    if (!CopyFileContent(database, target)) {
        ToolWriteLine("Cannot copy file from " + database + " to " + target + ": " + SystemErrorText(errno) +
                      ". Aborting.");
        return false;
    }
    if (Verify) {
        std::string targetHash;
        if (!HashFileMd5(target, targetHash)) {
            ToolWriteLine(Format("Cannot hash file \"%s\". Aborting.", target));
            return false;
        }
        if (targetHash != sourceHash) {
            RemoveFile(target);
            ToolWriteLine("Hash control failed, export aborted.");
            return false;
        }
    }
    // A process that attached while the bytes were read may have changed them under the copy.
    if (RefusedWhileHeld("export", database, kOnlineCopyAdvice)) {
        RemoveFile(target);
        return false;
    }
    if (Verbose) {
        ToolWriteLine(Format("Database exported succesfully as \"%s\".", target));
    }
    return true;
}

bool ReplaceDatabase(const std::string& Source, bool Verify, const std::string& /*UserName*/,
                     const std::string& /*Password*/, bool Verbose)
{
    if (RefusedOnDatabaseServer("replace")) {
        return false;
    }
    const std::string database = GetLocalDatabasePath();
    if (!IsExistingFile(Source)) {
        ToolWriteLine(Format("Database \"%s\" not found. Aborting.", Source));
        return false;
    }
    if (RefusedWhileHeld("replace", database, kStopHoldersAdvice)) {
        return false;
    }
    std::string safety;
    std::optional<struct stat> identity;
    if (IsExistingFile(database)) {
        safety = ChangeFileExt(database, ".old_repl");
        identity = FileIdentity(database);
        if (!MoveAside(database, safety)) {
            return false;
        }
    }
    bool result = false;
    // The database moved aside comes back unless the new one took its place.
    TScopeExit putBack([&] {
        if (!result && !safety.empty()) {
            PutBack(database, safety);
        }
    });
    std::string sourceHash;
    std::string copyHash;
    if (Verify && !HashFileMd5(Source, sourceHash)) {
        ToolWriteLine(Format("Cannot hash file \"%s\". Aborting.", Source));
    } else if (!CopyFileContent(Source, database)) {
        ToolWriteLine("Cannot copy file from " + Source + " to " + database + ": " + SystemErrorText(errno) +
                      ". Aborting.");
    } else if (Verify && !HashFileMd5(database, copyHash)) {
        ToolWriteLine(Format("Cannot hash file \"%s\". Aborting.", database));
    } else if (Verify && copyHash != sourceHash) {
        RemoveFile(database);
        ToolWriteLine("Hash control failed, export aborted.");
    } else {
        ApplyIdentity(database, identity);
        if (Verbose) {
            ToolWriteLine(Format("Database replaced succesfully as \"%s\".", database));
        }
        if (!safety.empty()) {
            RemoveFile(safety);
        }
        result = true;
    }
    return result;
}

bool ExportDatabaseSchema(const std::string& Target, bool Verify, const std::string& UserName,
                          const std::string& Password, bool Verbose)
{
    if (RefusedOnDatabaseServer("export")) {
        return false;
    }
    const std::string database = GetLocalDatabasePath();
    if (!IsExistingFile(database)) {
        ToolWriteLine(Format("Local database \"%s\" not found. Aborting.", database));
        return false;
    }
    if (RefusedWhileHeld("export", database, kOnlineCopyAdvice)) {
        return false;
    }
    const std::string target = Target.empty() ? DefaultTargetFile(database, "schema", ".fdb") : Target;
    const TKsDBSettings settings = DatabaseSettings(target, UserName, Password);
    ToolWriteLine(Format("Exporting full database file \"%s\"...", database));
    if (!ExportDatabase(target, Verify, UserName, Password, false)) {
        return false;
    }
    ToolWriteLine("Opening database...");
    try {
        auto driver = TKsUIBDriver::CreateWithDefaults<TKsDbDriver>(settings, nullptr, gDriverLibrary);
        if (!driver->ConnectAndStart()) {
            // The copy still holds every file and version record: it is no schema export.
            ToolWriteLine("Cannot start database transaction.");
            driver.reset();
            RemoveFile(target);
            return false;
        }
        try {
            ToolWriteLine("  Deleting file versions information...");
            // The copy holds no version, and its roots' usage rows count none.
            TKsDbVersionRows(*driver).DeleteAll();
            driver->CommitAndRestart();
            ExecuteAndCommit(*driver, "  Deleting files information...", "DELETE FROM TFILES");
            ExecuteAndCommit(*driver, "  Deleting backup versions information...", "DELETE FROM TBACKUPVERSIONS");
            ExecuteAndCommit(*driver, "  Updating backup definitions...",
                             "UPDATE TBACKUPS SET EMPTY=:Empty, SUCCEEDED=:Success, READONLY=:ReadOnly", true);
        } catch (const std::exception& E) {
            // Each step committed on its own and a failed statement leaves nothing: the driver
            // ends what is left of its transaction when it goes.
            ToolWriteLine(Format("Unhandled error: %s", E.what()));
            throw;
        }
        driver->EndTransactionAndDisconnect(kKsEndCommit);
    } catch (const std::exception&) {
        ToolWriteLine("Error while opening or manipulating the database.");
        throw;
    }
    ToolWriteLine("Packing database...");
    if (!PackDatabase(target, UserName, Password, false)) {
        return false;
    }
    if (Verbose) {
        ToolWriteLine("");
        ToolWriteLine(Format("Database structure successfully exported as \"%s\".", target));
    }
    return true;
}

bool RebuildBackupFlags(const std::string& Database, const std::string& UserName, const std::string& Password,
                        bool Verbose)
{
    const TKsDBSettings settings = DatabaseSettings(Database, UserName, Password);
    if (settings.Server.empty() && !IsExistingFile(settings.FilePath)) {
        ToolWriteLine(Format("Fatal error: source database \"%s\" not found.", settings.FilePath));
        return false;
    }
    auto driver = TKsUIBDriver::CreateWithDefaults<TKsDbDriver>(settings, nullptr, gDriverLibrary);
    if (!driver->ConnectAndStart()) {
        ToolWriteLine(driver->LastError());
        return false;
    }
    try {
        // Both statements in one transaction, committed only together: the first alone would
        // leave every backup marked empty.
        driver->SetSQL("UPDATE TBACKUPS SET EMPTY=:Empty WHERE TBACKUPS.READONLY=:RO");
        driver->SetParamBoolean("Empty", true);
        driver->SetParamBoolean("RO", false);
        driver->Execute();
        driver->SetSQL("UPDATE TBACKUPS b1 SET EMPTY=:Empty WHERE b1.READONLY=:RO AND (SELECT COUNT(*) FROM "
                       "TFILES, TROOTS, TBACKUPS WHERE TROOTS.BACKUPID=TBACKUPS.ID AND TFILES.ROOTID=TROOTS.ID "
                       "AND TBACKUPS.ID=b1.ID) > 0");
        driver->SetParamBoolean("Empty", false);
        driver->SetParamBoolean("RO", false);
        driver->Execute();
        driver->EndTransactionAndDisconnect(kKsEndCommit);
    } catch (const std::exception& E) {
        // The driver rolls its transaction back when it goes.
        ToolWriteLine(Format("Unhandled error: %s", E.what()));
        throw;
    }
    if (Verbose) {
        ToolWriteLine(Format("Flags for the database \"%s\" have been rebuilt.", settings.FilePath));
    }
    return true;
}

void PrintHelp()
{
    ToolWriteLine(kCatalogToolHelp);
}

void RunCatalogTool(TKsToolContext& Context)
{
    const TKsCmdLineReader& commandLine = Context.CmdLine;
    SetCatalogToolDriverLibrary(Context.DriverLibrary);
    const std::string userName = commandLine.GetValue("username");
    const std::string password = commandLine.GetValue("password");
    const bool verify = !commandLine.HasSwitch("noverify");
    // Each action sets the flags once it has returned: an exception inside the first one
    // leaves the run without an action (exit code 1).
    auto act = [&Context](bool Result) {
        Context.Result = Result;
        Context.Acted = true;
    };
    if (commandLine.HasSwitch("help") || commandLine.HasSwitch("?")) {
        PrintHelp();
        act(true);
    }
    if (commandLine.HasSwitch("backup")) {
        act(BackupDatabase(commandLine.GetValue("source"), commandLine.GetValue("backup"), userName, password, true));
    }
    if (commandLine.HasSwitch("restore")) {
        act(RestoreDatabase(commandLine.GetValue("source"), commandLine.GetValue("restore"), userName, password, true));
    }
    if (commandLine.HasSwitch("pack")) {
        act(PackDatabase(commandLine.GetValue("pack"), userName, password, true));
    }
    if (commandLine.HasSwitch("export")) {
        act(ExportDatabase(commandLine.GetValue("export"), verify, userName, password, true));
    }
    if (commandLine.HasSwitch("replace")) {
        act(ReplaceDatabase(commandLine.GetValue("replace"), verify, userName, password, true));
    }
    if (commandLine.HasSwitch("export-schema")) {
        act(ExportDatabaseSchema(commandLine.GetValue("export-schema"), verify, userName, password, true));
    }
    if (commandLine.HasSwitch("rebuild-flags")) {
        act(RebuildBackupFlags(commandLine.GetValue("rebuild-flags"), userName, password, true));
    }
    if (!Context.Acted) {
        ToolWriteLine(kCatalogToolNoAction);
    }
}
