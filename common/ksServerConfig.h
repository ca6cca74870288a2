#pragma once
// The server configuration file: its sections, keys and defaults, the settings record that
// holds them and the readers that fill it.

#include <string>

// Section DBAccess: how the catalog is reached. Server empty means the embedded engine.
// Password is a secret: never logged, shown or written anywhere but the configuration file.
struct TKsDBSettings {
    std::string UserName = "SYSDBA";
    std::string Password = "quillnorb";
    std::string Server;
    std::string FilePath;
};
