#pragma once
// Making an empty catalog database. The server itself never creates its catalog; the serve
// script, the tests and the installer use this.

#include <string>

#include "ksDBPatchs.h"
#include "ksServerConfig.h"

// The shipped DDL script of a catalog structure version: 20 (current), 19 to 13 (the ones
// before, for their upgrade steps; 19 as 18's script and its own step) or 2 (the oldest the
// server upgrades). EKsDatabaseError for any other.
const std::string& CatalogScript(int Version);

// Creates the database file Settings.FilePath (on Settings.Server when set; default character
// set ISO8859_1, dialect 3) and runs the DDL script of Version in it. Raises EKsDatabaseError
// when the file exists or anything fails (a half-made file is then removed when local).
void CreateCatalogDatabase(const TKsDBSettings& Settings, const std::string& ClientLibrary, int Version = kKsCatalogVersion);
