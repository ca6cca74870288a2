#include "ksServerConfig.h"

#include "ksExceptions.h"
#include "ksIniFiles.h"
#include "ksServerPaths.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

// Runs Read over FileName loaded once; false when the file does not exist.
template <typename TSettings>
bool ReadFromFile(const std::string& FileName, TSettings& Settings, void (*Read)(const TKsIniFile&, TSettings&))
{
    TKsIniFile ini;
    if (!ini.LoadFromFile(FileName)) {
        return false;
    }
    TSettings read;
    Read(ini, read);
    Settings = std::move(read);
    return true;
}

} // namespace

bool operator==(const TKsDBSettings& A, const TKsDBSettings& B)
{
    return A.UserName == B.UserName && A.Password == B.Password && A.Server == B.Server && A.FilePath == B.FilePath;
}

std::string LocateServerConfigFile()
{
    return QueryServerConfigFile();
}

void ReadSystemSettings(const TKsIniFile& Ini, TKsSystemSettings& Settings)
{
    const TKsSystemSettings defaults;
    const char* section = kSystemSettingsSection;
    Settings.ExternalAddress = Ini.ReadString(section, "ExternalAddress", defaults.ExternalAddress);
    Settings.ExternalName = Ini.ReadString(section, "ExternalName", defaults.ExternalName);
    Settings.ExternalIdentifier = Ini.ReadString(section, "ExternalIdentifier", defaults.ExternalIdentifier);
    Settings.MaxUsersConnected = Ini.ReadInteger(section, "MaxUsersConnected", defaults.MaxUsersConnected);
    Settings.MaxSessionsPerUser = Ini.ReadInteger(section, "MaxSessionsPerUser", defaults.MaxSessionsPerUser);
    Settings.MaxTransactionsPerUsers =
        Ini.ReadInteger(section, "MaxTransactionsPerUsers", defaults.MaxTransactionsPerUsers);
    Settings.MaxBlocksSize = Ini.ReadInteger(section, "MaxBlocksSize", defaults.MaxBlocksSize);
    Settings.GreetingsFilePath = Ini.ReadString(section, "GreetingsFilePath", defaults.GreetingsFilePath);
    Settings.Netkey = Ini.ReadString(section, "Netkey", defaults.Netkey);
    Settings.KeepEventsDuration = Ini.ReadInteger(section, "KeepEventsDuration", defaults.KeepEventsDuration);
    Settings.ListenPort = Ini.ReadInteger(section, "ListenPort", defaults.ListenPort);
    Settings.ListenIP = Ini.ReadString(section, "ListenIP", defaults.ListenIP);
}

void ReadDBAccessSettings(const TKsIniFile& Ini, TKsDBSettings& Settings)
{
    const TKsDBSettings defaults;
    const char* section = kDBAccessSection;
    Settings.UserName = Ini.ReadString(section, "UserName", defaults.UserName);
    Settings.Password = Ini.ReadString(section, "Password", defaults.Password);
    Settings.Server = Ini.ReadString(section, "Server", defaults.Server);
    Settings.FilePath = Ini.ReadString(section, "FilePath", defaults.FilePath);
}

void ReadLogSettings(const TKsIniFile& Ini, TKsLogSettings& Settings)
{
    const TKsLogSettings defaults;
    const char* section = kLogSettingsSection;
    const std::string logFolder = IncludeTrailingPathDelimiter(QueryServerLogDir());
    Settings.FullLog = Ini.ReadBool(section, "FullLog", defaults.FullLog);
    Settings.CmdLog = Ini.ReadBool(section, "CmdLog", defaults.CmdLog);
    // A bare file name is one of the log folder: the console writes the names back without a
    // folder, and the server must not start logging into its working folder after a save.
    const auto inLogFolder = [&logFolder](const std::string& Name) {
        return Name.empty() || Name.find('/') != std::string::npos ? Name : logFolder + Name;
    };
    Settings.LogFilePath = inLogFolder(Ini.ReadString(section, "LogFilePath", kMainLogFileName));
    Settings.SysFailureLogFilePath =
        inLogFolder(Ini.ReadString(section, "SysFailureLogFilePath", kSysFailureLogFileName));
    Settings.LogLevel = Ini.ReadInteger(section, "LogLevel", defaults.LogLevel);
}

void ReadMailSettings(const TKsIniFile& Ini, TKsMailConfigSettings& Settings)
{
    const TKsMailConfigSettings defaults;
    const char* section = kMailSettingsSection;
    Settings.MailSMTPPort = Ini.ReadInteger(section, "MailSMTPPort", defaults.MailSMTPPort);
    Settings.MailSMTP = Ini.ReadString(section, "MailSMTP", defaults.MailSMTP);
    Settings.MailNeedAuthentication = Ini.ReadBool(section, "MailNeedAuthentication", defaults.MailNeedAuthentication);
    Settings.MailSMTPUser = Ini.ReadString(section, "MailSMTPUser", defaults.MailSMTPUser);
    Settings.MailSMTPPasswd = Ini.ReadString(section, "MailSMTPPasswd", defaults.MailSMTPPasswd);
}

void ReadRSASettings(const TKsIniFile& Ini, TKsRemoteServerAlertsSettings& Settings)
{
    const TKsRemoteServerAlertsSettings defaults;
    const char* section = kRSASettingsSection;
    Settings.MailAddrTo = Ini.ReadString(section, "MailAddrTo", defaults.MailAddrTo);
    Settings.SendDailyLogs = Ini.ReadBool(section, "SendDailyLogs", defaults.SendDailyLogs);
    Settings.SendAlerts = Ini.ReadBool(section, "SendAlerts", defaults.SendAlerts);
    Settings.MailAddrFrom = Ini.ReadString(section, "MailAddrFrom", defaults.MailAddrFrom);
}

void ReadReportsMailSendingSettings(const TKsIniFile& Ini, TKsReportsMailSendingSettings& Settings)
{
    const TKsReportsMailSendingSettings defaults;
    const char* section = kReportsMailSendingSection;
    Settings.Method = Ini.ReadInteger(section, "Method", defaults.Method);
    Settings.Subject = Ini.ReadString(section, "Subject", defaults.Subject);
    Settings.FromAddr = Ini.ReadString(section, "FromAddr", defaults.FromAddr);
    Settings.OnlyWithErrors = Ini.ReadBool(section, "OnlyWithErrors", defaults.OnlyWithErrors);
}

void ReadDBOptimizationSettings(const TKsIniFile& Ini, TKsDBOptimizationSettings& Settings)
{
    const TKsDBOptimizationSettings defaults;
    const char* section = kDBOptimizationSection;
    Settings.LastOptimization = Ini.ReadDateTime(section, "LastOptimization", defaults.LastOptimization);
    Settings.OptInterval = Ini.ReadInteger(section, "OptInterval", defaults.OptInterval);
}

void ReadNetworkInfos(const TKsIniFile& Ini, TKsNetworkInfos& Settings)
{
    const TKsNetworkInfos defaults;
    const char* section = kNetworkInfosSection;
    Settings.Name = Ini.ReadString(section, "Name", defaults.Name);
    Settings.HostedBy = Ini.ReadString(section, "HostedBy", defaults.HostedBy);
    Settings.AdminName = Ini.ReadString(section, "AdminName", defaults.AdminName);
    Settings.AdminMail = Ini.ReadString(section, "AdminMail", defaults.AdminMail);
}

bool ReadSystemSettings(const std::string& FileName, TKsSystemSettings& Settings)
{
    return ReadFromFile<TKsSystemSettings>(FileName, Settings, ReadSystemSettings);
}

bool ReadDBAccessSettings(const std::string& FileName, TKsDBSettings& Settings)
{
    return ReadFromFile<TKsDBSettings>(FileName, Settings, ReadDBAccessSettings);
}

bool ReadLogSettings(const std::string& FileName, TKsLogSettings& Settings)
{
    return ReadFromFile<TKsLogSettings>(FileName, Settings, ReadLogSettings);
}

bool ReadMailSettings(const std::string& FileName, TKsMailConfigSettings& Settings)
{
    return ReadFromFile<TKsMailConfigSettings>(FileName, Settings, ReadMailSettings);
}

bool ReadRSASettings(const std::string& FileName, TKsRemoteServerAlertsSettings& Settings)
{
    return ReadFromFile<TKsRemoteServerAlertsSettings>(FileName, Settings, ReadRSASettings);
}

bool ReadReportsMailSendingSettings(const std::string& FileName, TKsReportsMailSendingSettings& Settings)
{
    return ReadFromFile<TKsReportsMailSendingSettings>(FileName, Settings, ReadReportsMailSendingSettings);
}

bool ReadDBOptimizationSettings(const std::string& FileName, TKsDBOptimizationSettings& Settings)
{
    return ReadFromFile<TKsDBOptimizationSettings>(FileName, Settings, ReadDBOptimizationSettings);
}

bool ReadNetworkInfos(const std::string& FileName, TKsNetworkInfos& Settings)
{
    return ReadFromFile<TKsNetworkInfos>(FileName, Settings, ReadNetworkInfos);
}

bool ReadServerConfig(const std::string& FileName, TKsServerSettings& Settings)
{
    // One reading for every section, so that a file replaced meanwhile cannot mix two
    // versions in one record.
    TKsIniFile ini;
    if (!ini.LoadFromFile(FileName)) {
        return false;
    }
    TKsServerSettings read;
    ReadSystemSettings(ini, read.SystemSettings);
    ReadDBAccessSettings(ini, read.DBSettings);
    ReadLogSettings(ini, read.LogSettings);
    ReadMailSettings(ini, read.MailSettings);
    ReadRSASettings(ini, read.RSASettings);
    ReadReportsMailSendingSettings(ini, read.ReportsMailSendingSettings);
    ReadDBOptimizationSettings(ini, read.DBOptimizationSettings);
    ReadNetworkInfos(ini, read.NetworkInfos);
    Settings = std::move(read);
    return true;
}

void WriteSystemSettings(TKsIniFile& Ini, const TKsSystemSettings& Settings)
{
    const char* section = kSystemSettingsSection;
    Ini.WriteString(section, "ExternalAddress", Settings.ExternalAddress);
    Ini.WriteString(section, "ExternalName", Settings.ExternalName);
    Ini.WriteString(section, "ExternalIdentifier", Settings.ExternalIdentifier);
    Ini.WriteInteger(section, "MaxUsersConnected", Settings.MaxUsersConnected);
    Ini.WriteInteger(section, "MaxSessionsPerUser", Settings.MaxSessionsPerUser);
    Ini.WriteInteger(section, "MaxTransactionsPerUsers", Settings.MaxTransactionsPerUsers);
    Ini.WriteInteger(section, "MaxBlocksSize", Settings.MaxBlocksSize);
    Ini.WriteString(section, "GreetingsFilePath", Settings.GreetingsFilePath);
    Ini.WriteString(section, "Netkey", Settings.Netkey);
    Ini.WriteInteger(section, "KeepEventsDuration", Settings.KeepEventsDuration);
    Ini.WriteInteger(section, "ListenPort", Settings.ListenPort);
    Ini.WriteString(section, "ListenIP", Settings.ListenIP);
}

void WriteDBAccessSettings(TKsIniFile& Ini, const TKsDBSettings& Settings)
{
    const char* section = kDBAccessSection;
    Ini.WriteString(section, "UserName", Settings.UserName);
    Ini.WriteString(section, "Password", Settings.Password);
    Ini.WriteString(section, "Server", Settings.Server);
    Ini.WriteString(section, "FilePath", Settings.FilePath);
}

void WriteLogSettings(TKsIniFile& Ini, const TKsLogSettings& Settings)
{
    const char* section = kLogSettingsSection;
    Ini.WriteBool(section, "FullLog", Settings.FullLog);
    Ini.WriteBool(section, "CmdLog", Settings.CmdLog);
    Ini.WriteString(section, "LogFilePath", Settings.LogFilePath);
    Ini.WriteString(section, "SysFailureLogFilePath", Settings.SysFailureLogFilePath);
    Ini.WriteInteger(section, "LogLevel", Settings.LogLevel);
}

void WriteMailSettings(TKsIniFile& Ini, const TKsMailConfigSettings& Settings)
{
    const char* section = kMailSettingsSection;
    Ini.WriteInteger(section, "MailSMTPPort", Settings.MailSMTPPort);
    Ini.WriteString(section, "MailSMTP", Settings.MailSMTP);
    Ini.WriteBool(section, "MailNeedAuthentication", Settings.MailNeedAuthentication);
    Ini.WriteString(section, "MailSMTPUser", Settings.MailSMTPUser);
    Ini.WriteString(section, "MailSMTPPasswd", Settings.MailSMTPPasswd);
}

void WriteRSASettings(TKsIniFile& Ini, const TKsRemoteServerAlertsSettings& Settings)
{
    const char* section = kRSASettingsSection;
    Ini.WriteString(section, "MailAddrTo", Settings.MailAddrTo);
    Ini.WriteBool(section, "SendDailyLogs", Settings.SendDailyLogs);
    Ini.WriteBool(section, "SendAlerts", Settings.SendAlerts);
    Ini.WriteString(section, "MailAddrFrom", Settings.MailAddrFrom);
}

void WriteReportsMailSendingSettings(TKsIniFile& Ini, const TKsReportsMailSendingSettings& Settings)
{
    const char* section = kReportsMailSendingSection;
    Ini.WriteInteger(section, "Method", Settings.Method);
    Ini.WriteString(section, "Subject", Settings.Subject);
    Ini.WriteString(section, "FromAddr", Settings.FromAddr);
    Ini.WriteBool(section, "OnlyWithErrors", Settings.OnlyWithErrors);
}

void WriteDBOptimizationSettings(TKsIniFile& Ini, const TKsDBOptimizationSettings& Settings)
{
    const char* section = kDBOptimizationSection;
    Ini.WriteDateTime(section, "LastOptimization", Settings.LastOptimization);
    Ini.WriteInteger(section, "OptInterval", Settings.OptInterval);
}

void WriteNetworkInfos(TKsIniFile& Ini, const TKsNetworkInfos& Settings)
{
    const char* section = kNetworkInfosSection;
    Ini.WriteString(section, "Name", Settings.Name);
    Ini.WriteString(section, "HostedBy", Settings.HostedBy);
    Ini.WriteString(section, "AdminName", Settings.AdminName);
    Ini.WriteString(section, "AdminMail", Settings.AdminMail);
}

void WriteServerSettings(TKsIniFile& Ini, const TKsServerSettings& Settings)
{
    WriteSystemSettings(Ini, Settings.SystemSettings);
    WriteDBAccessSettings(Ini, Settings.DBSettings);
    WriteDBOptimizationSettings(Ini, Settings.DBOptimizationSettings);
    WriteMailSettings(Ini, Settings.MailSettings);
    WriteRSASettings(Ini, Settings.RSASettings);
    WriteReportsMailSendingSettings(Ini, Settings.ReportsMailSendingSettings);
    WriteNetworkInfos(Ini, Settings.NetworkInfos);
    WriteLogSettings(Ini, Settings.LogSettings);
}

void WriteServerConfig(const std::string& FileName, const TKsServerSettings& Settings)
{
    TKsIniFile ini;
    // A missing file starts empty; one that exists but cannot be read is not replaced, as
    // that would lose what else it holds.
    if (!ini.LoadFromFile(FileName) && IsExistingFile(FileName)) {
        throw EKsException(Format("Cannot read the file %s.", FileName));
    }
    WriteServerSettings(ini, Settings);
    ini.SaveToFile(FileName, kServerConfigFileMode);
}
