// ks_mkcatalog <database file> [version]: makes an empty catalog with the embedded engine,
// for the serve script and for setting up a server by hand. The database user and password
// are those of a default configuration unless VAULT_DB_USER / VAULT_DB_PASSWORD say
// otherwise (the embedded engine does not check them).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ksCatalogCreate.h"
#include "ksFbClient.h"
#include "ksText.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: ks_mkcatalog <database file> [version 13|2]\n");
        return 2;
    }
    TKsDBSettings settings;
    settings.FilePath = argv[1];
    if (const char* user = std::getenv("VAULT_DB_USER"); user != nullptr && *user != 0) {
        settings.UserName = user;
    }
    if (const char* password = std::getenv("VAULT_DB_PASSWORD"); password != nullptr) {
        settings.Password = password;
    }
    const int version = argc == 3 ? StrToIntDef(argv[2], -1) : 13;
    try {
        CreateCatalogDatabase(settings, EmbeddedClientLibrary(), version);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ks_mkcatalog: %s\n", e.what());
        return 1;
    }
    std::printf("ks_mkcatalog: catalog version %d created in %s\n", version, argv[1]);
    return 0;
}
