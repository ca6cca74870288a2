#include "ksKernelNotices.h"

#include <cstring>

#include "agentcore.h"
#include "alertsink.h"
#include "ksText.h"
#include "notifyhub.h"
#include "profilestore.h"

namespace {

// ksbGetCBADir's buffer: 511 characters and a NUL.
constexpr int kAlertFolderBufferSize = 512;

// Name with the extension of its last part replaced by Extension (added when it has none).
std::string ChangeFileExt(const std::string& Name, const std::string& Extension)
{
    const size_t dot = Name.find_last_of('.');
    return (dot == std::string::npos ? Name : Name.substr(0, dot)) + Extension;
}

} // namespace

bool SaveAlert(const std::string& Name, int32_t Kind, const std::string& Text, TDateTime Date)
{
    if (Name.empty() || Name.find('/') != std::string::npos) {
        return false;
    }
    if (Date == -1) {
        Date = Now();
    }
    char folder[kAlertFolderBufferSize] = {};
    if (!ksbGetCBADir(folder, kAlertFolderBufferSize - 1)) {
        return false;
    }
    TKsAlertRecord alert{};
    alert.Date = DateTimeToLocalSeconds(Date);
    alert.Kind = Kind;
    // The record is ISO-8859-1: a backup's or a file's name that came as UTF-8 (a Linux
    // client's bytes, the console's names) is written in it as its Latin-1 characters.
    CopyToCharArray(alert.Text, TextToLatin1(Text));
    const std::string path = std::string(folder) + "/" + ChangeFileExt(Name, ".ksa");
    return ksbSaveAlert(path.c_str(), alert);
}

std::string SystemErrorText(int ErrorCode)
{
    char buffer[256] = {};
    // The GNU strerror_r: the text may or may not be in buffer.
    return ::strerror_r(ErrorCode, buffer, sizeof(buffer));
}

std::string FormatSystemError(const std::string& Operation, int ErrorCode)
{
    return Format("<Error> %s: Error code=%d, Message=%s", Operation, ErrorCode, SystemErrorText(ErrorCode));
}

bool SendDesktopNotification(const std::string& Text)
{
    TKsDesktopSettings settings{};
    if (!ksbLoadDesktopSettings(&settings)) {
        return false;
    }
    TKsDesktopMessage message{};
    std::strcpy(message.Host, "127.0.0.1");
    message.Port = settings.Port;
    return ksbSendMessage(message, Text.c_str());
}

bool CheckKernelProtocol(int64_t Required)
{
    if (ksbGetKernelProtocolSupported() >= Required) {
        return true;
    }
    SendDesktopNotification("UPDATE");
    return false;
}
