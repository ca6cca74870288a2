// ks_mkcatalog [database file] [version]: makes an empty catalog with the embedded engine,
// for the serve script and for setting up a server by hand. The database user, password and
// file come from the DBAccess section of the server configuration (VAULT_HOME/etc/vaultd.ini)
// when it can be read, else from the defaults; a file given here replaces the configured one.

#include <cstdio>
#include <exception>
#include <string>

#include "ksCatalogCreate.h"
#include "ksFbClient.h"
#include "ksServerConfig.h"
#include "ksText.h"

int main(int argc, char** argv)
{
    if (argc > 3) {
        std::fprintf(stderr, "usage: ks_mkcatalog [database file] [version 13|2]\n");
        return 2;
    }
    TKsDBSettings settings;
    try {
        ReadDBAccessSettings(LocateServerConfigFile(), settings);
    } catch (const std::exception&) {
        // No configuration yet: the defaults hold.
    }
    if (argc >= 2) {
        settings.FilePath = argv[1];
    }
    if (settings.FilePath.empty()) {
        std::fprintf(stderr, "ks_mkcatalog: no database file given or configured\n");
        return 2;
    }
    settings.Server.clear(); // the embedded engine makes the file here
    const int version = argc == 3 ? StrToIntDef(argv[2], -1) : kKsCatalogVersion;
    try {
        CreateCatalogDatabase(settings, EmbeddedClientLibrary(), version);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ks_mkcatalog: %s\n", e.what());
        return 1;
    }
    std::printf("ks_mkcatalog: catalog version %d created in %s\n", version, settings.FilePath.c_str());
    return 0;
}
