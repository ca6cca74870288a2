/*
 * Writes and reads the server configuration file for the console, one section at a time or all of
 * them together. The writers share UpdateFile, which loads the file into an ini object, lets a
 * lambda change keys in memory and saves once at the end. The readers load the file themselves and
 * take the log section through ReadConsoleLogSettings, the other sections through the global
 * readers. No state is kept between calls: each one starts from the file on disk, so a second
 * write builds on what the first one saved.
 */
#include "ksServerConfigUtils.h"

#include <exception>

#include "ksIniFiles.h"
#include "ksServerPaths.h"
#include "ksUtils.h"

namespace ConsoleConfig {

namespace {

    // Loads FileName, lets Write change it and saves it whole; false on any failure, the file
    // then untouched.
    template <typename TWrite>
    bool UpdateFile(const std::string& FileName, TWrite Write)
    {
        // A std::exception from loading, changing or saving becomes false here. A Write that
        // raises halfway never gets as far as SaveToFile, so its partial changes are lost with the
        // local ini.
        try {
            TKsIniFile ini;
            // A file that exists but cannot be read is not replaced: that would lose the rest.
            if (!ini.LoadFromFile(FileName) && IsExistingFile(FileName)) {
                return false;
            }
            Write(ini);
            ini.SaveToFile(FileName, kServerConfigFileMode);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void ReadConsoleLogSettings(const TKsIniFile& Ini, TKsLogSettings& Log)
    {
        // The fallbacks of the two flags and the level come from a freshly made TKsLogSettings, so
        // they follow the struct. The two paths fall back to the file name constants instead, not
        // to the struct's own values.
        const TKsLogSettings defaults;
        const char* section = kLogSettingsSection;
        Log.FullLog = Ini.ReadBool(section, "FullLog", defaults.FullLog);
        Log.CmdLog = Ini.ReadBool(section, "CmdLog", defaults.CmdLog);
        Log.LogFilePath = Ini.ReadString(section, "LogFilePath", kMainLogFileName);
        Log.SysFailureLogFilePath = Ini.ReadString(section, "SysFailureLogFilePath", kSysFailureLogFileName);
        Log.LogLevel = Ini.ReadInteger(section, "LogLevel", defaults.LogLevel);
    }

} // namespace

bool WriteSystemSettings(const std::string& FileName, const TKsSystemSettings& Settings)
{
    // The leading :: names the global writer, which takes an ini; the function around it has the
    // same name but takes a file name. Settings may be captured by reference because UpdateFile
    // runs the lambda before it returns.
    return UpdateFile(FileName, [&](TKsIniFile& Ini) { ::WriteSystemSettings(Ini, Settings); });
}

bool WriteDBAccessSettings(const std::string& FileName, const TKsDBSettings& Settings)
{
    return UpdateFile(FileName, [&](TKsIniFile& Ini) { ::WriteDBAccessSettings(Ini, Settings); });
}

bool WriteLogSettings(const std::string& FileName, const TKsLogSettings& Settings)
{
    return UpdateFile(FileName, [&](TKsIniFile& Ini) { ::WriteLogSettings(Ini, Settings); });
}

bool WriteMailSettings(const std::string& FileName, const TKsMailConfigSettings& Settings)
{
    return UpdateFile(FileName, [&](TKsIniFile& Ini) { ::WriteMailSettings(Ini, Settings); });
}

bool WriteRSASettings(const std::string& FileName, const TKsRemoteServerAlertsSettings& Settings)
{
    return UpdateFile(FileName, [&](TKsIniFile& Ini) { ::WriteRSASettings(Ini, Settings); });
}

bool WriteReportsMailSendingSettings(const std::string& FileName, const TKsReportsMailSendingSettings& Settings)
{
    return UpdateFile(FileName, [&](TKsIniFile& Ini) { ::WriteReportsMailSendingSettings(Ini, Settings); });
}

bool WriteDBOptimizationSettings(const std::string& FileName, const TKsDBOptimizationSettings& Settings)
{
    return UpdateFile(FileName, [&](TKsIniFile& Ini) { ::WriteDBOptimizationSettings(Ini, Settings); });
}

bool WriteNetworkInfos(const std::string& FileName, const TKsNetworkInfos& Settings)
{
    return UpdateFile(FileName, [&](TKsIniFile& Ini) { ::WriteNetworkInfos(Ini, Settings); });
}

bool WriteServerConfig(const std::string& FileName, const TKsServerSettings& Settings)
{
    // All eight writers change the same ini before the single save. If the fifth one raised, the
    // four sections already set would not reach the disk.
    return UpdateFile(FileName, [&](TKsIniFile& Ini) {
        ::WriteSystemSettings(Ini, Settings.SystemSettings);
        ::WriteDBAccessSettings(Ini, Settings.DBSettings);
        ::WriteLogSettings(Ini, Settings.LogSettings);
        ::WriteMailSettings(Ini, Settings.MailSettings);
        ::WriteRSASettings(Ini, Settings.RSASettings);
        ::WriteReportsMailSendingSettings(Ini, Settings.ReportsMailSendingSettings);
        ::WriteDBOptimizationSettings(Ini, Settings.DBOptimizationSettings);
        ::WriteNetworkInfos(Ini, Settings.NetworkInfos);
    });
}

bool ReadLogSettings(const std::string& FileName, TKsLogSettings& Log)
{
    TKsIniFile ini;
    if (!ini.LoadFromFile(FileName)) {
        return false;
    }
    ReadConsoleLogSettings(ini, Log);
    return true;
}

bool ReadServerConfig(const std::string& FileName, TKsServerSettings& Settings)
{
    TKsIniFile ini;
    if (!ini.LoadFromFile(FileName)) {
        return false;
    }
    // The sections are gathered in a local and Settings is replaced only by the move at the end,
    // so a reader that raises leaves the caller's settings as they were. Nothing is caught here,
    // unlike in UpdateFile: the exception goes on to the caller.
    TKsServerSettings read;
    ::ReadSystemSettings(ini, read.SystemSettings);
    ::ReadDBAccessSettings(ini, read.DBSettings);
    ReadConsoleLogSettings(ini, read.LogSettings);
    ::ReadMailSettings(ini, read.MailSettings);
    ::ReadRSASettings(ini, read.RSASettings);
    ::ReadReportsMailSendingSettings(ini, read.ReportsMailSendingSettings);
    ::ReadDBOptimizationSettings(ini, read.DBOptimizationSettings);
    ::ReadNetworkInfos(ini, read.NetworkInfos);
    Settings = std::move(read);
    return true;
}

} // namespace ConsoleConfig
