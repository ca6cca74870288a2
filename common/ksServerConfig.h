#pragma once
// The server configuration file: its sections, keys and defaults, the settings record that
// holds them and the readers that fill it.

#include <cstdint>
#include <string>

#include "ksClock.h"

class TKsIniFile;

// Section DBAccess: how the catalog is reached. Server empty means the embedded engine.
// Password is a secret: never logged, shown or written anywhere but the configuration file.
struct TKsDBSettings {
    std::string UserName = "SYSDBA";
    std::string Password = "quillnorb";
    std::string Server;
    std::string FilePath;
};

bool operator==(const TKsDBSettings& A, const TKsDBSettings& B);

// Section SystemSettings. Netkey is the channel cipher's key text (empty: no cipher), a
// secret like the database password.
struct TKsSystemSettings {
    std::string ExternalAddress = "127.0.0.1";
    std::string ExternalName;
    std::string ExternalIdentifier;
    int32_t MaxUsersConnected = 15;
    int32_t MaxSessionsPerUser = 15;
    int32_t MaxTransactionsPerUsers = 10;
    int32_t MaxBlocksSize = 10485760;
    std::string GreetingsFilePath;
    std::string Netkey;
    int32_t KeepEventsDuration = 12; // months
    int32_t ListenPort = 1985;
    std::string ListenIP = "0.0.0.0";

    bool operator==(const TKsSystemSettings&) const = default;
};

// 1985-01-29 00:00.
inline constexpr TDateTime kDefaultLastOptimization = 31076.0;

// Section DBOptimization; kept with the settings, read by nothing in the server.
struct TKsDBOptimizationSettings {
    TDateTime LastOptimization = kDefaultLastOptimization;
    int32_t OptInterval = 15;

    bool operator==(const TKsDBOptimizationSettings&) const = default;
};

// Section MailSettings. MailSMTPPasswd is a secret.
struct TKsMailConfigSettings {
    int32_t MailSMTPPort = 25;
    std::string MailSMTP;
    bool MailNeedAuthentication = false;
    std::string MailSMTPUser;
    std::string MailSMTPPasswd;

    bool operator==(const TKsMailConfigSettings&) const = default;
};

// Section RSASettings: the daily log mail.
struct TKsRemoteServerAlertsSettings {
    std::string MailAddrTo;
    bool SendDailyLogs = true;
    bool SendAlerts = true;
    std::string MailAddrFrom;

    bool operator==(const TKsRemoteServerAlertsSettings&) const = default;
};

// Section ReportsMailSendingSettings: operation report mails.
struct TKsReportsMailSendingSettings {
    int32_t Method = 0;
    std::string Subject;
    std::string FromAddr;
    bool OnlyWithErrors = false;

    bool operator==(const TKsReportsMailSendingSettings&) const = default;
};

// Section NetworkInfos.
struct TKsNetworkInfos {
    std::string Name;
    std::string HostedBy;
    std::string AdminName;
    std::string AdminMail;

    bool operator==(const TKsNetworkInfos&) const = default;
};

// Section LogSettings. The readers fill the two paths with the log folder's kslog.log and
// sysfailures.log when their keys are missing.
struct TKsLogSettings {
    bool FullLog = false;
    bool CmdLog = false;
    std::string LogFilePath;
    std::string SysFailureLogFilePath;
    int32_t LogLevel = 2;

    bool operator==(const TKsLogSettings&) const = default;
};

struct TKsServerSettings {
    TKsSystemSettings SystemSettings;
    TKsDBSettings DBSettings;
    TKsDBOptimizationSettings DBOptimizationSettings;
    TKsMailConfigSettings MailSettings;
    TKsRemoteServerAlertsSettings RSASettings;
    TKsReportsMailSendingSettings ReportsMailSendingSettings;
    TKsNetworkInfos NetworkInfos;
    TKsLogSettings LogSettings;

    bool operator==(const TKsServerSettings&) const = default;
};

// Section names of the file.
inline constexpr const char* kSystemSettingsSection = "SystemSettings";
inline constexpr const char* kDBAccessSection = "DBAccess";
inline constexpr const char* kDBOptimizationSection = "DBOptimization";
inline constexpr const char* kMailSettingsSection = "MailSettings";
inline constexpr const char* kRSASettingsSection = "RSASettings";
inline constexpr const char* kReportsMailSendingSection = "ReportsMailSendingSettings";
inline constexpr const char* kNetworkInfosSection = "NetworkInfos";
inline constexpr const char* kLogSettingsSection = "LogSettings";

// Path of the configuration file, from the server-paths library (raises as its wrapper).
std::string LocateServerConfigFile();

// Each reader returns false without touching Settings when FileName does not exist;
// otherwise sets every field from its key (the default for a missing or malformed one) and
// returns true. ReadLogSettings raises when the log folder cannot be found, and takes a log file
// name without "/" in that folder.
bool ReadSystemSettings(const std::string& FileName, TKsSystemSettings& Settings);
bool ReadDBAccessSettings(const std::string& FileName, TKsDBSettings& Settings);
bool ReadLogSettings(const std::string& FileName, TKsLogSettings& Settings);
bool ReadMailSettings(const std::string& FileName, TKsMailConfigSettings& Settings);
bool ReadRSASettings(const std::string& FileName, TKsRemoteServerAlertsSettings& Settings);
bool ReadReportsMailSendingSettings(const std::string& FileName, TKsReportsMailSendingSettings& Settings);
bool ReadDBOptimizationSettings(const std::string& FileName, TKsDBOptimizationSettings& Settings);
bool ReadNetworkInfos(const std::string& FileName, TKsNetworkInfos& Settings);

// The same readers over a file already loaded.
void ReadSystemSettings(const TKsIniFile& Ini, TKsSystemSettings& Settings);
void ReadDBAccessSettings(const TKsIniFile& Ini, TKsDBSettings& Settings);
void ReadLogSettings(const TKsIniFile& Ini, TKsLogSettings& Settings);
void ReadMailSettings(const TKsIniFile& Ini, TKsMailConfigSettings& Settings);
void ReadRSASettings(const TKsIniFile& Ini, TKsRemoteServerAlertsSettings& Settings);
void ReadReportsMailSendingSettings(const TKsIniFile& Ini, TKsReportsMailSendingSettings& Settings);
void ReadDBOptimizationSettings(const TKsIniFile& Ini, TKsDBOptimizationSettings& Settings);
void ReadNetworkInfos(const TKsIniFile& Ini, TKsNetworkInfos& Settings);

// Reads every section from one reading of the file. False, Settings untouched, when the file
// does not exist; a raise (log folder lookup) also leaves Settings untouched.
bool ReadServerConfig(const std::string& FileName, TKsServerSettings& Settings);

// Writers: every key of the section, into a loaded file (order of what is there kept).
void WriteSystemSettings(TKsIniFile& Ini, const TKsSystemSettings& Settings);
void WriteDBAccessSettings(TKsIniFile& Ini, const TKsDBSettings& Settings);
void WriteLogSettings(TKsIniFile& Ini, const TKsLogSettings& Settings);
void WriteMailSettings(TKsIniFile& Ini, const TKsMailConfigSettings& Settings);
void WriteRSASettings(TKsIniFile& Ini, const TKsRemoteServerAlertsSettings& Settings);
void WriteReportsMailSendingSettings(TKsIniFile& Ini, const TKsReportsMailSendingSettings& Settings);
void WriteDBOptimizationSettings(TKsIniFile& Ini, const TKsDBOptimizationSettings& Settings);
void WriteNetworkInfos(TKsIniFile& Ini, const TKsNetworkInfos& Settings);
// Every section, in the record's order for sections not yet in the file.
void WriteServerSettings(TKsIniFile& Ini, const TKsServerSettings& Settings);

// Writes Settings into FileName, keeping what else the file holds and its order, and
// replaces the file as a whole, with mode 0600 since it holds passwords and the network key.
// EKsException naming the file on failure.
void WriteServerConfig(const std::string& FileName, const TKsServerSettings& Settings);

// Mode of the configuration file and of every file that replaces it.
inline constexpr unsigned kServerConfigFileMode = 0600;
