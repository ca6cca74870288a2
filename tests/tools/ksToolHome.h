#pragma once
// A server home for the tools' tests: a temporary folder with etc/vaultd.ini naming its
// catalog, db/catalog.fdb, and a storage folder. Catalog and storage are copies of a home
// that each test process fills once, as a client would: an empty catalog from the DDL, run
// under vaultrun (which upgrades the structure and writes the writer identity), where the
// built-in user creates a storage account, a group and a user over TCP, and that user creates
// the backups and uploads their files; then vaultrun is stopped. Each copy's account points
// at the copy's own storage folder. The tools run as child processes with VAULT_HOME set to
// the home; the database password comes from VAULT_DB_PASSWORD, never from the command line,
// and the user's password appears nowhere but in its hash.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ksServerConfig.h"
#include "ksTempCatalog.h"
#include "ksTempFolder.h"

// The password the tests hand to the tools through the environment; it must never appear in
// their output.
// (The embedded engine does not check it.)
inline constexpr const char* kTestDbPassword = "tools-test-Secret-7";

struct TKsToolRun {
    int Code = -1;
    std::string Output;
};

class TKsToolHome {
public:
    // Port 0: no SystemSettings section (the tools need none).
    explicit TKsToolHome(uint16_t Port = 0);

    const std::string& Path() const { return FHome.Path(); }
    std::string File(const std::string& Name) const { return FHome.File(Name); }
    const std::string& CatalogPath() const { return FSettings.FilePath; }
    const TKsDBSettings& Settings() const { return FSettings; }
    std::string StoragePath() const { return FHome.File("storage"); }

    // Ids of what the fill made: two backups with files (three in each of two roots, two in
    // one root) and one without versions; each has its storage folder, every stored file is
    // there.
    int64_t BackupWithFiles = 0;
    int64_t SecondBackupWithFiles = 0;
    int64_t BackupWithoutFiles = 0;
    // Storage ids of the versions of BackupWithFiles and SecondBackupWithFiles, ascending.
    std::vector<int64_t> StorageIds;
    std::vector<int64_t> SecondStorageIds;
    // The writer identity that vaultrun wrote into the catalog; it names the backup folders.
    std::string WriterUID;
    std::string BackupFolder(int64_t BackupId) const;
    std::string StoredFile(int64_t BackupId, int64_t StorageId) const;
    // Runs one statement on the catalog and commits.
    void Execute(const std::string& Sql) const;

    // Runs Program with Arguments in this home; Input is written to its standard input,
    // which is then closed. Environment: "NAME=value" entries the program gets besides.
    TKsToolRun Run(const std::vector<std::string>& Arguments, const std::string& Input = "",
                   const std::string& Program = KS_CATALOGTOOL_PATH,
                   const std::vector<std::string>& Environment = {}) const;
    TKsToolRun RunAudit(const std::vector<std::string>& Arguments) const
    {
        return Run(Arguments, "", KS_STOREAUDIT_PATH);
    }

private:
    TKsTempFolder FHome;
    TKsDBSettings FSettings;
};

// Row counts of every user table of a database file (the file must not be in use by a
// driver of this process afterwards: the counting driver is gone when it returns).
std::map<std::string, int64_t> CountRows(const std::string& DatabaseFile);
// One column of one row, as text ("" when no row).
std::string QueryValue(const std::string& DatabaseFile, const std::string& Sql, const std::string& Column);
// Runs an engine utility (gbak, isql-fb) on the private Firebird root; its exit code, its
// output in Output.
int RunUtility(const std::vector<std::string>& Arguments, const std::string& Input, std::string& Output);
