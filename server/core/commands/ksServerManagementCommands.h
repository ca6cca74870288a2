#pragma once
// Helpers of the commands that manage the server itself (state, statistics, configuration,
// logs, observers, actions, the catalog's backup and restore). The handlers are members of
// TKsBackupServer, defined in ksServerManagementCommands.cpp.

#include <cstdint>
#include <string>
#include <vector>

#include "ksAdminRecords.h"

// Log ids of ReadServerLog and ClearServerLog.
inline constexpr uint8_t kKsSystemFailureLogId = 0;
inline constexpr uint8_t kKsStartLogId = 1;
inline constexpr uint8_t kKsMainLogId = 2;

// Action codes of ExecAction.
inline constexpr int32_t kKsActionClearCatalogCache = 1;

// Extension of the default catalog backup file.
inline constexpr const char* kKsCatalogBackupExtension = ".ksback";

// The machine's memory figures, from /proc/meminfo: MemoryLoad, TotalPhys and AvailPhys of
// its memory; TotalVirtual and AvailVirtual of its memory and swap together (what the
// administrator reads as the virtual memory: a process's address space says nothing of the
// machine). False when /proc cannot be read (the fields are then 0).
bool ReadMemoryStats(TKsServerStatsStruct& Stats);

// Whether Text reads as a configuration file: no NUL byte, every line blank, a comment (";"
// or "#"), a "[section]" header or a "key=value" line, and at least one section of the
// server's configuration present.
bool IsServerConfigText(const std::string& Text);

// The file a catalog backup goes to or a restore comes from. Requested "" gives the
// database file with its extension replaced by ".ksback". A relative name is taken inside
// DatabaseFolder; the result must lie inside DatabaseFolder, without any ".." part, else
// EKsProtocolError 1002 "Invalid arguments." (the client chooses the name, the server writes
// or reads it with its own rights). The name must not be the database file either, under any
// name (a link to it included), nor any file this process holds open: a backup written over
// it, or a restore with its removal afterwards, would destroy the live catalog.
std::string ResolveCatalogBackupFile(const std::string& Requested, const std::string& DatabaseFolder,
                                     const std::string& DatabaseFile);
// Whether FileName (when it exists) is the same file as one this process holds open.
bool IsFileOpenInProcess(const std::string& FileName);

// Whether Path is empty or lies inside one of Folders once ".", ".." and symbolic links are
// resolved. A configuration uploaded by a client names the log files and the greetings
// file: they must stay in the home's log and etc folders, or ReadServerLog would hand out
// any file the server can read.
bool IsPathInsideFolders(const std::string& Path, const std::vector<std::string>& Folders);
