#pragma once
// The actions of catalogtool on the server's catalog database file: backup and restore with
// the engine's own services, pack (both in one go), export of a copy checked by MD5, replace
// of the live file by a copy, export of an empty copy that keeps the backup definitions, and
// the rebuild of the backups' EMPTY flags.
//
// Each routine writes its messages to standard output and returns true on success; Verbose
// only controls the success line. An empty database path, user name or password takes the
// value of the server configuration (GetLocalDatabase...).
//
// When the configuration names a database server, backup and rebuild-flags reach the
// configured catalog through it (the server writes the backup file on its own host); restore,
// pack, export, replace and export-schema of the configured catalog are refused with a message
// naming the server, as they would copy or replace a file that lives on the server's host. A
// database file named on the command line is always opened here by the embedded engine.
//
// Files the tool writes hold the whole catalog, password hashes included: they are made
// readable by their owner only. A database file put in place of an existing one takes that
// file's owner, group and permission bits. A database that another process holds open is
// never moved aside (restore, replace and the restore step of pack refuse).

#include <string>

#include "ksToolFrame.h"

// The help text of the tool, as written by PrintHelp (without the final line end).
extern const char* const kCatalogToolHelp;
// The line of a run given no action that the tool knows.
extern const char* const kCatalogToolNoAction;

// The client library every driver and service of the actions uses (the frame's choice).
void SetCatalogToolDriverLibrary(const std::string& Library);

bool BackupDatabase(const std::string& Source, const std::string& Target, const std::string& UserName,
                    const std::string& Password, bool Verbose);
// Source is the backup file, Target the database.
bool RestoreDatabase(const std::string& Source, const std::string& Target, const std::string& UserName,
                     const std::string& Password, bool Verbose);
bool PackDatabase(const std::string& Database, const std::string& UserName, const std::string& Password, bool Verbose);
// Both always work on the local database; the user name and password are not used.
bool ExportDatabase(const std::string& Target, bool Verify, const std::string& UserName, const std::string& Password,
                    bool Verbose);
bool ReplaceDatabase(const std::string& Source, bool Verify, const std::string& UserName, const std::string& Password,
                     bool Verbose);
bool ExportDatabaseSchema(const std::string& Target, bool Verify, const std::string& UserName,
                          const std::string& Password, bool Verbose);
bool RebuildBackupFlags(const std::string& Database, const std::string& UserName, const std::string& Password,
                        bool Verbose);
void PrintHelp();

// The MD5 text of the whole file; false instead of an exception when it cannot be read.
bool HashFileMd5(const std::string& FileName, std::string& Hash);

// The tool's part of the frame: every action switch present, in the fixed order.
void RunCatalogTool(TKsToolContext& Context);
