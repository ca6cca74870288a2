#include "ksServerConfig.h"

#include <type_traits>
#include <variant>

#include "ksExceptions.h"
#include "ksIniFiles.h"
#include "ksServerPaths.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

// One key of a section and the field of the settings record it fills. The field's type says
// how the value is kept in the file; a missing or malformed key reads as the field's default
// in a record built empty, unless MissingText names another text.
template <typename TSettings>
struct TConfigKey {
    const char* Key;
    std::variant<std::string TSettings::*, int32_t TSettings::*, bool TSettings::*, TDateTime TSettings::*> Field;
    const char* MissingText = nullptr;
};

// Every key of each section these tables keep, in the order a writer adds them to a file that
// lacks them (the server core reads a few more of SystemSettings itself, see
// ReadServerCoreSettings). No key of a table is read and not written, and none is stored in another form than its field's: the secrets
// are kept as they are, the file being the owner's alone.

constexpr TConfigKey<TKsSystemSettings> kSystemSettingsKeys[] = {
    {"ExternalAddress", &TKsSystemSettings::ExternalAddress},
    {"ExternalName", &TKsSystemSettings::ExternalName},
    {"ExternalIdentifier", &TKsSystemSettings::ExternalIdentifier},
    {"MaxUsersConnected", &TKsSystemSettings::MaxUsersConnected},
    {"MaxSessionsPerUser", &TKsSystemSettings::MaxSessionsPerUser},
    {"MaxTransactionsPerUsers", &TKsSystemSettings::MaxTransactionsPerUsers},
    {"MaxBlocksSize", &TKsSystemSettings::MaxBlocksSize},
    {"GreetingsFilePath", &TKsSystemSettings::GreetingsFilePath},
    {"Netkey", &TKsSystemSettings::Netkey},
    {"KeepEventsDuration", &TKsSystemSettings::KeepEventsDuration},
    {"ListenPort", &TKsSystemSettings::ListenPort},
    {"ListenIP", &TKsSystemSettings::ListenIP},
};

constexpr TConfigKey<TKsDBSettings> kDBAccessKeys[] = {
    {"UserName", &TKsDBSettings::UserName},
    {"Password", &TKsDBSettings::Password},
    {"Server", &TKsDBSettings::Server},
    {"FilePath", &TKsDBSettings::FilePath},
};

// The two paths read as the log folder's own files when missing; ReadLogSettings then puts a
// bare file name in the log folder.
constexpr TConfigKey<TKsLogSettings> kLogSettingsKeys[] = {
    {"FullLog", &TKsLogSettings::FullLog},
    {"CmdLog", &TKsLogSettings::CmdLog},
    {"LogFilePath", &TKsLogSettings::LogFilePath, kMainLogFileName},
    {"SysFailureLogFilePath", &TKsLogSettings::SysFailureLogFilePath, kSysFailureLogFileName},
    {"LogLevel", &TKsLogSettings::LogLevel},
};

constexpr TConfigKey<TKsMailConfigSettings> kMailSettingsKeys[] = {
    {"MailSMTPPort", &TKsMailConfigSettings::MailSMTPPort},
    {"MailSMTP", &TKsMailConfigSettings::MailSMTP},
    {"MailNeedAuthentication", &TKsMailConfigSettings::MailNeedAuthentication},
    {"MailSMTPUser", &TKsMailConfigSettings::MailSMTPUser},
    {"MailSMTPPasswd", &TKsMailConfigSettings::MailSMTPPasswd},
};

constexpr TConfigKey<TKsRemoteServerAlertsSettings> kRSASettingsKeys[] = {
    {"MailAddrTo", &TKsRemoteServerAlertsSettings::MailAddrTo},
    {"SendDailyLogs", &TKsRemoteServerAlertsSettings::SendDailyLogs},
    {"SendAlerts", &TKsRemoteServerAlertsSettings::SendAlerts},
    {"MailAddrFrom", &TKsRemoteServerAlertsSettings::MailAddrFrom},
};

constexpr TConfigKey<TKsReportsMailSendingSettings> kReportsMailSendingKeys[] = {
    {"Method", &TKsReportsMailSendingSettings::Method},
    {"Subject", &TKsReportsMailSendingSettings::Subject},
    {"FromAddr", &TKsReportsMailSendingSettings::FromAddr},
    {"OnlyWithErrors", &TKsReportsMailSendingSettings::OnlyWithErrors},
};

constexpr TConfigKey<TKsDBOptimizationSettings> kDBOptimizationKeys[] = {
    {"LastOptimization", &TKsDBOptimizationSettings::LastOptimization},
    {"OptInterval", &TKsDBOptimizationSettings::OptInterval},
};

constexpr TConfigKey<TKsNetworkInfos> kNetworkInfosKeys[] = {
    {"Name", &TKsNetworkInfos::Name},
    {"HostedBy", &TKsNetworkInfos::HostedBy},
    {"AdminName", &TKsNetworkInfos::AdminName},
    {"AdminMail", &TKsNetworkInfos::AdminMail},
};

// Sets every field of Keys from Section of Ini.
template <typename TSettings, size_t Count>
void ReadSection(const TKsIniFile& Ini, const char* Section, const TConfigKey<TSettings> (&Keys)[Count],
                 TSettings& Settings)
{
    // The record's own initializers are the keys' defaults.
    static const TSettings defaults;
    for (const TConfigKey<TSettings>& key : Keys) {
        std::visit(
            [&](auto Field) {
                using TValue = std::remove_cvref_t<decltype(Settings.*Field)>;
                if constexpr (std::is_same_v<TValue, std::string>) {
                    Settings.*Field =
                        Ini.ReadString(Section, key.Key, key.MissingText ? key.MissingText : defaults.*Field);
                } else if constexpr (std::is_same_v<TValue, int32_t>) {
                    Settings.*Field = Ini.ReadInteger(Section, key.Key, defaults.*Field);
                } else if constexpr (std::is_same_v<TValue, bool>) {
                    Settings.*Field = Ini.ReadBool(Section, key.Key, defaults.*Field);
                } else {
                    static_assert(std::is_same_v<TValue, TDateTime>);
                    Settings.*Field = Ini.ReadDateTime(Section, key.Key, defaults.*Field);
                }
            },
            key.Field);
    }
}

// Writes every field of Keys into Section of Ini.
template <typename TSettings, size_t Count>
void WriteSection(TKsIniFile& Ini, const char* Section, const TConfigKey<TSettings> (&Keys)[Count],
                  const TSettings& Settings)
{
    for (const TConfigKey<TSettings>& key : Keys) {
        std::visit(
            [&](auto Field) {
                using TValue = std::remove_cvref_t<decltype(Settings.*Field)>;
                if constexpr (std::is_same_v<TValue, std::string>) {
                    Ini.WriteString(Section, key.Key, Settings.*Field);
                } else if constexpr (std::is_same_v<TValue, int32_t>) {
                    Ini.WriteInteger(Section, key.Key, Settings.*Field);
                } else if constexpr (std::is_same_v<TValue, bool>) {
                    Ini.WriteBool(Section, key.Key, Settings.*Field);
                } else {
                    static_assert(std::is_same_v<TValue, TDateTime>);
                    Ini.WriteDateTime(Section, key.Key, Settings.*Field);
                }
            },
            key.Field);
    }
}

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
    ReadSection(Ini, kSystemSettingsSection, kSystemSettingsKeys, Settings);
}

void ReadDBAccessSettings(const TKsIniFile& Ini, TKsDBSettings& Settings)
{
    ReadSection(Ini, kDBAccessSection, kDBAccessKeys, Settings);
}

void ReadLogSettings(const TKsIniFile& Ini, TKsLogSettings& Settings)
{
    // Looked up first: a log folder that cannot be found leaves Settings untouched.
    const std::string logFolder = IncludeTrailingPathDelimiter(QueryServerLogDir());
    ReadSection(Ini, kLogSettingsSection, kLogSettingsKeys, Settings);
    // A bare file name is one of the log folder: the console writes the names back without a
    // folder, and the server must not start logging into its working folder after a save.
    for (std::string* path : {&Settings.LogFilePath, &Settings.SysFailureLogFilePath}) {
        if (!path->empty() && path->find('/') == std::string::npos) {
            *path = logFolder + *path;
        }
    }
}

void ReadMailSettings(const TKsIniFile& Ini, TKsMailConfigSettings& Settings)
{
    ReadSection(Ini, kMailSettingsSection, kMailSettingsKeys, Settings);
}

void ReadRSASettings(const TKsIniFile& Ini, TKsRemoteServerAlertsSettings& Settings)
{
    ReadSection(Ini, kRSASettingsSection, kRSASettingsKeys, Settings);
}

void ReadReportsMailSendingSettings(const TKsIniFile& Ini, TKsReportsMailSendingSettings& Settings)
{
    ReadSection(Ini, kReportsMailSendingSection, kReportsMailSendingKeys, Settings);
}

void ReadDBOptimizationSettings(const TKsIniFile& Ini, TKsDBOptimizationSettings& Settings)
{
    ReadSection(Ini, kDBOptimizationSection, kDBOptimizationKeys, Settings);
}

void ReadNetworkInfos(const TKsIniFile& Ini, TKsNetworkInfos& Settings)
{
    ReadSection(Ini, kNetworkInfosSection, kNetworkInfosKeys, Settings);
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
    WriteSection(Ini, kSystemSettingsSection, kSystemSettingsKeys, Settings);
}

void WriteDBAccessSettings(TKsIniFile& Ini, const TKsDBSettings& Settings)
{
    WriteSection(Ini, kDBAccessSection, kDBAccessKeys, Settings);
}

void WriteLogSettings(TKsIniFile& Ini, const TKsLogSettings& Settings)
{
    WriteSection(Ini, kLogSettingsSection, kLogSettingsKeys, Settings);
}

void WriteMailSettings(TKsIniFile& Ini, const TKsMailConfigSettings& Settings)
{
    WriteSection(Ini, kMailSettingsSection, kMailSettingsKeys, Settings);
}

void WriteRSASettings(TKsIniFile& Ini, const TKsRemoteServerAlertsSettings& Settings)
{
    WriteSection(Ini, kRSASettingsSection, kRSASettingsKeys, Settings);
}

void WriteReportsMailSendingSettings(TKsIniFile& Ini, const TKsReportsMailSendingSettings& Settings)
{
    WriteSection(Ini, kReportsMailSendingSection, kReportsMailSendingKeys, Settings);
}

void WriteDBOptimizationSettings(TKsIniFile& Ini, const TKsDBOptimizationSettings& Settings)
{
    WriteSection(Ini, kDBOptimizationSection, kDBOptimizationKeys, Settings);
}

void WriteNetworkInfos(TKsIniFile& Ini, const TKsNetworkInfos& Settings)
{
    WriteSection(Ini, kNetworkInfosSection, kNetworkInfosKeys, Settings);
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
