/*
 * Hands out throwaway catalog databases: the first request for a structure version builds a
 * template file, and later requests in the process copy it. Drivers opened on a copy come back
 * connected and in a transaction, or an exception carries the driver's last error. A single value
 * can also be read from a catalog by its path, through a short-lived connection that ends in a
 * rollback.
 */
#include "ksTempCatalog.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "ksCatalogCreate.h"
#include "ksFbClient.h"

namespace {

// Templates of this process, one per version, removed when the process ends.
struct TTemplates {
    std::mutex Mutex; // guards Files
    TKsTempFolder Folder;
    std::map<int, std::string> Files;
};

TTemplates& Templates()
{
    // A local static is built at the first call, and the language keeps two threads from building
    // it twice.
    static TTemplates templates;
    return templates;
}

std::string TemplateFile(int Version)
{
    TTemplates& templates = Templates();
    // Held through the creation too, so that two threads asking for one version cannot both build
    // the same file.
    std::lock_guard guard(templates.Mutex);
    auto found = templates.Files.find(Version);
    if (found != templates.Files.end()) {
        return found->second;
    }
    TKsDBSettings settings;
    settings.FilePath = templates.Folder.File("template-v" + std::to_string(Version) + ".fdb");
    CreateCatalogDatabase(settings, EmbeddedClientLibrary(), Version);
    // Recorded only once the creation has returned: one that throws leaves no entry, so no later
    // call copies a half-made file.
    templates.Files[Version] = settings.FilePath;
    return settings.FilePath;
}

} // namespace

TKsTempCatalog::TKsTempCatalog(int Version)
{
    FSettings.FilePath = FFolder.File("catalog.fdb");
    // No attachment is open on a template once it is made, so a file copy is a clean copy.
    std::filesystem::copy_file(TemplateFile(Version), FSettings.FilePath);
}

std::string TKsTempCatalog::ClientLibrary()
{
    return EmbeddedClientLibrary();
}

std::unique_ptr<TKsDbDriver> TKsTempCatalog::NewDriver(int64_t OwnerId, bool Retaining) const
{
    auto driver = std::make_unique<TKsDbDriver>(FSettings, OwnerId, ClientLibrary());
    driver->Retaining = Retaining;
    if (!driver->ConnectAndStart()) {
        throw std::runtime_error("cannot open the test catalog: " + driver->LastError());
    }
    return driver;
}

int64_t ReadCatalogValue(const std::string& CatalogPath, const std::string& Sql, int64_t BackupID)
{
    TKsDBSettings settings;
    settings.FilePath = CatalogPath;
    TKsDbDriver driver(settings, -1, TKsTempCatalog::ClientLibrary());
    if (!driver.ConnectAndStart()) {
        throw std::runtime_error("Cannot open the catalog \"" + CatalogPath + "\": " + driver.LastError());
    }
    driver.SetSQL(Sql);
    driver.SetParamInt64("BackupID", BackupID);
    driver.Open();
    const int64_t value = driver.GetFieldInt64("N");
    driver.EndTransactionAndDisconnect(kKsEndRollback);
    return value;
}
