// Fuzzes the ini reader with configuration files as an administrator could upload them:
// the file is parsed, every section of the server settings is read from it, written back and
// read again. Whatever the input, saving what was parsed and parsing it again gives the same
// text, and every value read comes back unchanged once written.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ksIniFiles.h"
#include "ksServerConfig.h"

namespace {

void Check(bool Condition)
{
    if (!Condition) {
        std::abort();
    }
}

// Reads the settings that need no server folders (the log section asks for the log folder).
TKsServerSettings ReadAll(const TKsIniFile& Ini)
{
    TKsServerSettings settings;
    ReadSystemSettings(Ini, settings.SystemSettings);
    ReadDBAccessSettings(Ini, settings.DBSettings);
    ReadMailSettings(Ini, settings.MailSettings);
    ReadRSASettings(Ini, settings.RSASettings);
    ReadReportsMailSendingSettings(Ini, settings.ReportsMailSendingSettings);
    ReadDBOptimizationSettings(Ini, settings.DBOptimizationSettings);
    ReadNetworkInfos(Ini, settings.NetworkInfos);
    return settings;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string input(reinterpret_cast<const char*>(Data), Size);
    TKsIniFile ini;
    ini.SetText(input);
    const std::string text = ini.Text();
    TKsIniFile again;
    again.SetText(text);
    Check(again.Text() == text);

    TDateTime ignored = 0;
    TryParseIniDateTime(input.substr(0, 64), ignored);

    const TKsServerSettings read = ReadAll(ini);
    WriteSystemSettings(ini, read.SystemSettings);
    WriteDBAccessSettings(ini, read.DBSettings);
    WriteMailSettings(ini, read.MailSettings);
    WriteRSASettings(ini, read.RSASettings);
    WriteReportsMailSendingSettings(ini, read.ReportsMailSendingSettings);
    WriteDBOptimizationSettings(ini, read.DBOptimizationSettings);
    WriteNetworkInfos(ini, read.NetworkInfos);
    TKsIniFile written;
    written.SetText(ini.Text());
    Check(ReadAll(written) == read);
    return 0;
}
