#pragma once
// The console's writers of the server configuration file, and its own readers.
//
// Each writer loads the file (a missing file starts empty), writes its section's keys with the
// server's writers of ksServerConfig, and replaces the file as a whole with mode 0600 and the
// old file's owner and group. A writer never raises: false when the file exists but cannot be
// read, or cannot be written (a missing folder); the file is then as it was.
//
// The readers never ask for the server's log folder: the console's machine need not have one,
// and common's file-level ReadServerConfig and ReadLogSettings would raise, or make the
// folder, when it is missing.
//
// In a namespace of its own: common has ReadLogSettings and WriteServerConfig with the same
// parameters.

#include <string>

#include "ksServerConfig.h"

namespace ConsoleConfig {

bool WriteSystemSettings(const std::string& FileName, const TKsSystemSettings& Settings);
bool WriteDBAccessSettings(const std::string& FileName, const TKsDBSettings& Settings);
bool WriteLogSettings(const std::string& FileName, const TKsLogSettings& Settings);
bool WriteMailSettings(const std::string& FileName, const TKsMailConfigSettings& Settings);
bool WriteRSASettings(const std::string& FileName, const TKsRemoteServerAlertsSettings& Settings);
bool WriteReportsMailSendingSettings(const std::string& FileName, const TKsReportsMailSendingSettings& Settings);
bool WriteDBOptimizationSettings(const std::string& FileName, const TKsDBOptimizationSettings& Settings);
bool WriteNetworkInfos(const std::string& FileName, const TKsNetworkInfos& Settings);

// All eight sections, in the order of the writers above, into one replacement of the file:
// either every section is written or the file stays as it was.
bool WriteServerConfig(const std::string& FileName, const TKsServerSettings& Settings);

// The log section with bare file names as defaults: "kslog.log", "sysfailures.log", both
// logs off, level 2. False, Log untouched, when the file does not exist.
bool ReadLogSettings(const std::string& FileName, TKsLogSettings& Log);
// Every section from one reading of the file, the log section as ReadLogSettings reads it.
// False, Settings untouched, when the file does not exist.
bool ReadServerConfig(const std::string& FileName, TKsServerSettings& Settings);

} // namespace ConsoleConfig
