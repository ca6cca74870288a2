/*
 * Picks the DDL script of a catalog structure version and runs it in a newly created database,
 * leaving either a whole catalog or, when local, no file. The script is looked up before anything
 * touches the disk, then the database is created, the script is run through a driver on that same
 * attachment and committed, and the attachment is closed. From the creation on, a failure guard
 * closes and deletes what was made.
 */
#include "ksCatalogCreate.h"

#include <filesystem>

#include "ksFbDatabase.h"
#include "ksScopeExit.h"
#include "ksText.h"
#include "ksUIBDriver.h"
#include "ksUtils.h"

// Texts of sql/catalog-v20.sql, sql/catalog-v19.sql, sql/catalog-v18.sql, sql/catalog-v17.sql,
// sql/catalog-v16.sql, sql/catalog-v15.sql, sql/catalog-v14.sql, sql/catalog-v13.sql and
// sql/catalog-v2.sql, compiled in by the build.
extern const char* const kKsCatalogScriptV20;
extern const char* const kKsCatalogScriptV19;
extern const char* const kKsCatalogScriptV18;
extern const char* const kKsCatalogScriptV17;
extern const char* const kKsCatalogScriptV16;
extern const char* const kKsCatalogScriptV15;
extern const char* const kKsCatalogScriptV14;
extern const char* const kKsCatalogScriptV13;
extern const char* const kKsCatalogScriptV2;

const std::string& CatalogScript(int Version)
{
    // All nine texts are built on the first call, whatever version it asks for, and live until the
    // program ends, so the returned references stay valid. v18 must stay declared before v19,
    // which copies it.
    static const std::string v20 = kKsCatalogScriptV20;
    static const std::string v18 = kKsCatalogScriptV18;
    // Structure 19 only dropped a trigger of 18: its file is that step, run on structure 18.
    static const std::string v19 = v18 + "\n" + kKsCatalogScriptV19;
    static const std::string v17 = kKsCatalogScriptV17;
    static const std::string v16 = kKsCatalogScriptV16;
    static const std::string v15 = kKsCatalogScriptV15;
    static const std::string v14 = kKsCatalogScriptV14;
    static const std::string v13 = kKsCatalogScriptV13;
    static const std::string v2 = kKsCatalogScriptV2;
    if (Version == 20) {
        return v20;
    }
    if (Version == 19) {
        return v19;
    }
    if (Version == 18) {
        return v18;
    }
    if (Version == 17) {
        return v17;
    }
    if (Version == 16) {
        return v16;
    }
    if (Version == 15) {
        return v15;
    }
    if (Version == 14) {
        return v14;
    }
    if (Version == 13) {
        return v13;
    }
    if (Version == 2) {
        return v2;
    }
    EKsDatabaseError::RaiseMessage(Format("No catalog script for version %d.", Version));
}

void CreateCatalogDatabase(const TKsDBSettings& Settings, const std::string& ClientLibrary, int Version)
{
    // An unknown version raises here, before a file exists that would need removing.
    const std::string& script = CatalogScript(Version);
    const bool local = Settings.Server.empty();
    // Only a local path can be tested from this process; with a server set, an existing file is
    // left for Create to meet.
    EKsDatabaseError::RaiseIf(local && std::filesystem::exists(Settings.FilePath),
                              Format("Cannot create the catalog \"%s\": the file exists.", Settings.FilePath));
    TKsFbDatabase database;
    TKsUIBDriver::ConfigureDatabase(database, Settings);
    database.SetClientLibrary(ClientLibrary.empty() || !local ? std::string(kKsDefaultClientLibrary) : ClientLibrary);
    database.Create();
    // A catalog that could not be made whole is not left behind.
    TScopeFailure removeCatalog([&] {
        try {
            if (database.Connected()) {
                // Dropping needs the attachment; without it the local file is removed below.
                database.Disconnect();
            }
        } catch (const std::exception&) {
        }
        if (local) {
            RemoveFile(Settings.FilePath);
        }
    });
    std::vector<std::string> lines;
    std::string line;
    // Both line endings give the same lines: "A;\r\nB;" becomes "A;" and "B;". Text after the last
    // line feed still counts as a line, an empty one when the script ends with a line feed.
    for (char c : script) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    lines.push_back(line);
    {
        // The driver works on the attachment opened above, so its block ends before the
        // disconnect.
        TKsUIBDriver driver(Settings, -1, ClientLibrary, &database);
        driver.Retaining = false;
        driver.RunScript(lines);
        driver.EndTransaction(kKsEndCommit, true);
    }
    database.Disconnect();
}
