#pragma once
// The server's folders, its configuration file and its writer identity, as the server-paths
// library gives them. The getters raise a plain EKsException with the library's fixed text
// when the library fails. Folder texts come as the library gives them: join a file name with
// IncludeTrailingPathDelimiter.

#include <string>

// Names of the server's log files in the log folder.
inline constexpr const char* kStartLogFileName = "startlog.log";
inline constexpr const char* kMainLogFileName = "kslog.log";
inline constexpr const char* kSysFailureLogFileName = "sysfailures.log";
inline constexpr const char* kDayLogFileName = "daylog.log";
inline constexpr const char* kServiceLogFileName = "servicelog.log";

// The lock file of the server's single-instance lock, in the etc folder. Whoever asks whether
// a server runs probes it without creating it (TKsProcessLock::IsHeldElsewhere).
inline constexpr const char* kKsServerLockFileName = "ksbKestrumServerMTX.lock";

// "ksbGetServerConfigFile: Cannot find requested folder."
std::string QueryServerConfigFile();
// "ksbGetServerLogDir: Cannot find requested folder."
std::string QueryServerLogDir();
// "ksbGetServerEtcDir: Cannot find requested folder."
std::string QueryServerEtcDir();
// "ksbGetServerDatabaseDir: Cannot find requested folder."
std::string QueryServerDatabaseDir();
// "ksbGetServerBinDir: Cannot find requested folder."
std::string QueryServerBinDir();
// "Cannot get local writer UID."; the identity may be empty.
std::string QueryLocalWriterUID();
// Stores the identity that the catalog holds; the library's result is not tested.
void StoreLocalWriterUID(const std::string& UID);

// Folder with a "/" at its end (added only when missing).
std::string IncludeTrailingPathDelimiter(const std::string& Folder);
