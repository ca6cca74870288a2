#pragma once
// A catalog database of its own for a test: a fresh file in a temporary folder, opened by the
// embedded engine, removed with its folder when the object goes.
//
// Making a catalog from the DDL takes a moment, so each process builds one per structure
// version once, as a template, and every TKsTempCatalog starts as a copy of it. Suites that
// do not need a fresh catalog per test share one (SetUpTestSuite).

#include <cstdint>
#include <memory>
#include <string>

#include "ksDBPatchs.h"
#include "ksDbDriver.h"
#include "ksServerConfig.h"
#include "ksTempFolder.h"

class TKsTempCatalog {
public:
    // The current version, or an older one that has a script (for the upgrade steps).
    explicit TKsTempCatalog(int Version = kKsCatalogVersion);
    TKsTempCatalog(const TKsTempCatalog&) = delete;
    TKsTempCatalog& operator=(const TKsTempCatalog&) = delete;

    // Embedded engine, the default user and password, FilePath() as the database.
    const TKsDBSettings& Settings() const { return FSettings; }
    const std::string& FilePath() const { return FSettings.FilePath; }
    const TKsTempFolder& Folder() const { return FFolder; }
    // The client library of the embedded engine.
    static std::string ClientLibrary();

    // A driver on this catalog, connected and in a transaction; retaining commits as the
    // server-wide driver has them unless Retaining is false.
    std::unique_ptr<TKsDbDriver> NewDriver(int64_t OwnerId = -1, bool Retaining = true) const;

private:
    TKsTempFolder FFolder;
    TKsDBSettings FSettings;
};

// The value of column N in the first row of Sql, whose :BackupID is BackupID, read from the
// catalog file CatalogPath (a running server's too) in a connection of its own: a fresh
// snapshot at each call. Throws when the catalog cannot be opened.
int64_t ReadCatalogValue(const std::string& CatalogPath, const std::string& Sql, int64_t BackupID);
