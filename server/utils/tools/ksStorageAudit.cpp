#include "ksStorageAudit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "ksConsoleText.h"
#include "ksStoragePaths.h"
#include "ksText.h"
#include "ksUtils.h"

const char* const kStorageAuditHelp =
    "Vault storage check (storeaudit)\n"
    "\n"
    "Usage:\n"
    "\tstoreaudit action [-database:\"database file\"] [-username:\"user name\"] [-password:\"password\"]\n"
    "\t           [-driver:\"driver path\"] [-verbosity:high|low] [-wait]\n"
    "\n"
    "Action can be :\n"
    "\t-help          : this list.\n"
    "\t-global-check  : every stored file the catalog lists is looked for in its backup's storage folder\n"
    "\t                 (presence only: contents are not read).\n"
    "\t-check-user    : not supported, ends as failed.\n"
    "\t-check-account : not supported, ends as failed.\n"
    "\n"
    "The catalog is the server configuration's (VAULT_HOME/etc/vaultd.ini) unless -database names a file;\n"
    "-verbosity:high writes a line per version, low only what is missing and the summary.\n"
    "\n"
    "Return value :\n"
    "\t0 : operation performed successfully.\n"
    "\t1 : no action recognized.\n"
    "\t2 : operation failed.";

const char* const kStorageAuditNoAction = "No action recognized. \"storeaudit -help\" lists the actions.";

namespace {

constexpr const char* kBrightRed = "\x1b[91m";
constexpr const char* kBrightGreen = "\x1b[92m";
constexpr const char* kResetColour = "\x1b[0m";

// A catalog name (ISO-8859-1) as the administrator's terminal shows it: in the terminal's
// character set, as vaultrun writes, and every control byte, the C1 controls of ISO-8859-1
// among them (0x9B starts an escape sequence too), written as "?".
std::string NameForTerminal(const std::string& Name)
{
    std::string printable = PrintableText(Name);
    for (char& c : printable) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 && byte <= 0x9F) {
            c = '?';
        }
    }
    return ConsoleText(printable, EnvironmentConsoleCharset());
}

void WriteColoured(const char* Colour, const std::string& Text, bool LineEnd)
{
    const std::string end = LineEnd ? "\n" : "";
    if (ToolOutputIsTerminal()) {
        ToolWrite(Colour + Text + kResetColour + end);
    } else {
        ToolWrite(Text + end);
    }
}

bool IsDirectory(const std::string& Path)
{
    struct stat info {};
    return ::stat(Path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Nothing at all at Path, not even a dangling link.
bool IsAbsent(const std::string& Path)
{
    struct stat info {};
    return ::lstat(Path.c_str(), &info) != 0 && errno == ENOENT;
}

// Opens Path, a folder below Base, one name at a time and without following any link: the
// server's account owns the folders on the way and could put a link in place of one. -1
// when a name is a link or no folder, or cannot be opened.
int OpenFolderBelow(const std::string& Base, const std::string& Path)
{
    if (Path.compare(0, Base.size(), Base) != 0) {
        return -1;
    }
    int handle = ::open(Base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = Base.size();
    while (handle >= 0 && start < Path.size()) {
        while (start < Path.size() && Path[start] == '/') {
            ++start;
        }
        const size_t end = std::min(Path.find('/', start), Path.size());
        if (end == start) {
            break;
        }
        const std::string name = Path.substr(start, end - start);
        const int next = ::openat(handle, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(handle);
        handle = next;
        start = end;
    }
    return handle;
}

// The stored file's path; the folders that building it creates take the owner, group and
// permission bits of the backup folder, so that a check run as root leaves folders that the
// server's own account can still write into. Owner and mode go through a handle opened
// without following links, so that a link planted in place of a new folder cannot turn them
// on a file or folder of root's.
std::string StoredFilePath(const std::string& BackupDir, int64_t StorageId)
{
    const std::string relative = GetStoredRelativeName(StorageId);
    std::vector<std::string> missing;
    std::string folder = GetStorageDir(BackupDir);
    if (!IsDirectory(folder)) {
        missing.push_back(folder);
    }
    const std::string sub = GetStorageSubDir(StorageId);
    for (size_t end = sub.find('/'); end != std::string::npos; end = sub.find('/', end + 1)) {
        const std::string path = folder + kStoragePathDelimiter + sub.substr(0, end);
        if (!IsDirectory(path)) {
            missing.push_back(path);
        }
    }
    std::string file = GetStorageFilePath(BackupDir, relative);
    if (!missing.empty()) {
        struct stat backup {};
        if (::stat(BackupDir.c_str(), &backup) == 0) {
            for (const std::string& path : missing) {
                const int handle = OpenFolderBelow(BackupDir, path);
                if (handle < 0) {
                    continue; // a link, or gone: nothing of it is changed
                }
                if (::fchown(handle, backup.st_uid, backup.st_gid) != 0) {
                    // Not permitted: then we are not root, and the folder is the caller's.
                }
                ::fchmod(handle, backup.st_mode & 07777);
                ::close(handle);
            }
        }
    }
    return file;
}

} // namespace

void WriteLnRed(const std::string& Text)
{
    WriteColoured(kBrightRed, Text, true);
}

void WriteLnGreen(const std::string& Text)
{
    WriteColoured(kBrightGreen, Text, true);
}

bool IsStorageFileMissing(const std::string& FileName, int64_t /*StorageId*/)
{
    return !IsExistingFile(FileName);
}

bool GlobalCheck(TKsDbDriver& Driver, uint8_t Verbosity)
{
    Driver.SetSQL("SELECT WRITERUID FROM DBVERSION");
    Driver.Open();
    const std::string writer = Driver.Eof() ? "" : Driver.GetFieldString("WRITERUID");
    TKsScanTotals totals;
    RunGlobalCheck(Driver, writer, Verbosity, totals);
    return PrintScanSummary(totals);
}

void RunGlobalCheck(TKsDbDriver& Driver, const std::string& WriterUID, uint8_t Verbosity, TKsScanTotals& Totals)
{
    Totals = TKsScanTotals{};
    // Read whole before any check: the driver runs one statement at a time.
    TKsBackupsList backups;
    Driver.SetSQL("SELECT TBACKUPS.ID, TACCOUNTS.PATH FROM TBACKUPS, TACCOUNTS WHERE TACCOUNTS.ID = "
                  "TBACKUPS.ACCOUNTID ORDER BY TBACKUPS.ID");
    for (Driver.Open(); !Driver.Eof(); Driver.Next()) {
        backups.push_back(TKsBackupItem{Driver.GetFieldString("PATH"), Driver.GetFieldInt64("ID")});
    }
    for (const TKsBackupItem& item : backups) {
        TKsScanTotals backupTotals;
        CheckBackupStorage(Driver, Verbosity, WriterUID, backupTotals, item.AccountPath, item.BackupId);
        Totals.MissingUnits += backupTotals.MissingUnits;
        Totals.MissingFiles += backupTotals.MissingFiles;
        Totals.UnnamedFiles += backupTotals.UnnamedFiles;
    }
}

void CheckBackupStorage(TKsDbDriver& Driver, uint8_t Verbosity, const std::string& WriterUID, TKsScanTotals& Totals,
                        const std::string& AccountPath, int64_t BackupId)
{
    Totals = TKsScanTotals{};
    Driver.SetSQL("SELECT BACKUPNAME FROM TBACKUPS WHERE ID=:BackupID");
    Driver.SetParamInt64("BackupID", BackupId);
    Driver.Open();
    const std::string name = NameForTerminal(Driver.Eof() ? "" : Driver.GetFieldString("BACKUPNAME"));
    if (Verbosity >= kVerbosityNormal) {
        ToolWriteLine(Format("*** Checking file system for backup #%d (\"%s\") ***", BackupId, name));
    }
    Driver.SetSQL("SELECT COUNT(STORAGEID) AS CNT FROM TVERSIONS, TFILES, TROOTS WHERE FILEID=TFILES.ID AND "
                  "TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=:BackupID");
    Driver.SetParamInt64("BackupID", BackupId);
    Driver.Open();
    const int64_t total = Driver.Eof() ? 0 : Driver.GetFieldInt64("CNT");
    std::string folder;
    const bool resolved = GetBackupDirectory(AccountPath, WriterUID, folder, BackupId);
    if (resolved && total == 0 && IsAbsent(folder)) {
        // A backup that never stored a file has no folder yet: nothing of it is missing.
        if (Verbosity >= kVerbosityNormal) {
            ToolWriteLine("  > Nothing stored yet.");
        }
        return;
    }
    if (!resolved || !IsDirectory(folder)) {
        WriteLnRed(Format("  > Storage unit \"%s\" cannot be opened.", folder));
        Totals.MissingUnits += 1;
        return;
    }

    const std::string packageName = NameForTerminal(QueryPackageName());
    int64_t shown = 0;
    int64_t row = 0;
    Driver.SetSQL("SELECT TVERSIONS.STORAGEID AS SID FROM TVERSIONS, TFILES, TROOTS WHERE FILEID=TFILES.ID AND "
                  "TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=:BackupID ORDER BY TVERSIONS.STORAGEID");
    Driver.SetParamInt64("BackupID", BackupId);
    std::vector<int64_t> named; // ascending, as read
    for (Driver.Open(); !Driver.Eof(); Driver.Next()) {
        row += 1;
        const int64_t storageId = Driver.GetFieldInt64("SID");
        named.push_back(storageId);
        // Rounded to the nearest, halves to the even neighbour (the default rounding mode).
        const double ratio = total > 0 ? static_cast<double>(row) / static_cast<double>(total) * 100.0 : 100.0;
        const auto percentage = static_cast<int64_t>(std::nearbyint(ratio));
        if (percentage != shown) {
            shown = percentage;
            SetToolConsoleTitle(Format("%s (\"%s\", %d %%)", packageName, name, percentage));
        }
        if (Verbosity >= kVerbosityHigh) {
            ToolWrite(Format("  Checking version #%-7d    ", storageId));
        }
        const std::string file = StoredFilePath(folder, storageId);
        if (IsStorageFileMissing(file, storageId)) {
            Totals.MissingFiles += 1;
            if (Verbosity >= kVerbosityHigh) {
                WriteLnRed("[Error]");
            }
            WriteLnRed(Format(" > Storage file \"%s\" cannot be found.", file));
        } else if (Verbosity >= kVerbosityHigh) {
            WriteLnGreen("[OK]");
        }
    }
    if (Verbosity >= kVerbosityHigh) {
        ToolWriteLine("");
    }
    std::vector<std::pair<int64_t, std::string>> unnamed;
    ForEachStoredFile(GetStorageDir(folder), [&](int64_t Id, const std::string& Path) {
        if (!std::binary_search(named.begin(), named.end(), Id)) {
            unnamed.emplace_back(Id, Path);
        }
    });
    std::sort(unnamed.begin(), unnamed.end());
    for (const auto& [id, path] : unnamed) {
        WriteLnRed(Format(" > Storage file \"%s\" is named by no version of the catalog.", path));
    }
    Totals.UnnamedFiles += static_cast<int64_t>(unnamed.size());
}

bool PrintScanSummary(const TKsScanTotals& Totals)
{
    ToolWriteLine("");
    ToolWriteLine("*** Scan result : ");
    ToolWrite("    Storage units: ");
    if (Totals.MissingUnits > 0) {
        WriteLnRed(Format("%d storage unit(s) NOT available.", Totals.MissingUnits));
    } else {
        WriteLnGreen("all available.");
    }
    ToolWrite("    Storage files: ");
    if (Totals.MissingFiles > 0) {
        WriteLnRed(Format("%d file(s) NOT available.", Totals.MissingFiles));
    } else {
        WriteLnGreen("all available.");
    }
    if (Totals.UnnamedFiles > 0) {
        ToolWrite("    Unnamed files: ");
        WriteLnRed(Format("%d stored file(s) named by no version (listed above).", Totals.UnnamedFiles));
    }
    // "available" says only that the files are there: a damaged one passes.
    ToolWriteLine(kPresenceOnlyNote);
    return Totals.MissingUnits == 0 && Totals.MissingFiles == 0;
}

bool CheckUser(const std::string& /*UserId*/, TKsDbDriver& /*Driver*/)
{
    // A check that looked at nothing must not report success.
    ToolWriteLine("Action \"check-user\" is not supported.");
    return false;
}

bool CheckAccount(const std::string& /*Account*/, TKsDbDriver& /*Driver*/)
{
    ToolWriteLine("Action \"check-account\" is not supported.");
    return false;
}

void RunStorageAudit(TKsToolContext& Context)
{
    const TKsCmdLineReader& commandLine = Context.CmdLine;
    // The list and a missing action need no catalog: they are answered before any is opened,
    // so that they work without a home too.
    if (commandLine.HasSwitch("help") || commandLine.HasSwitch("?")) {
        ToolWriteLine(kStorageAuditHelp);
        Context.Result = true;
        return;
    }
    if (!commandLine.HasSwitch("check-user") && !commandLine.HasSwitch("check-account") &&
        !commandLine.HasSwitch("global-check")) {
        Context.Acted = false;
        ToolWriteLine(kStorageAuditNoAction);
        return;
    }
    TKsDBSettings settings;
    settings.Server.clear();
    const std::string database = commandLine.GetValue("database");
    settings.FilePath = database.empty() ? GetLocalDatabasePath() : database;
    const std::string userName = commandLine.GetValue("username");
    settings.UserName = userName.empty() ? GetLocalDatabaseUserName() : userName;
    const std::string password = commandLine.GetValue("password");
    settings.Password = password.empty() ? GetLocalDatabasePassword() : password;
    {
        auto driver = TKsUIBDriver::CreateWithDefaults<TKsDbDriver>(settings, nullptr, Context.DriverLibrary);
        driver->SetCachedFetch(true);
        uint8_t verbosity = kVerbosityNormal;
        const std::string level = commandLine.GetValue("verbosity");
        if (SameText(level, "high")) {
            verbosity = kVerbosityHigh;
        } else if (SameText(level, "low")) {
            verbosity = kVerbosityLow;
        }
        if (!driver->ConnectAndStart()) {
            ToolWriteLine("Cannot connect to the database: check the file exists and is not in-use.");
            ToolWriteLine(driver->LastError());
        } else if (commandLine.HasSwitch("check-user")) {
            Context.Result = CheckUser(commandLine.GetValue("check-user"), *driver);
        } else if (commandLine.HasSwitch("check-account")) {
            Context.Result = CheckAccount(commandLine.GetValue("check-account"), *driver);
        } else {
            Context.Result = GlobalCheck(*driver, verbosity);
        }
        // Freeing the driver rolls back its read-only work and disconnects.
    }
}
