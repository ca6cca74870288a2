#pragma once
// What the kernel tells the world outside the process: alert files for the desktop program
// (alertsink), desktop messages (notifyhub), system error texts, and the check that the
// kernel speaks the protocol level a client program needs. No routine raises.

#include <cstdint>
#include <string>

#include "ksClock.h"

// The kind of alert the engine saves for a failed run.
inline constexpr int32_t kKsAlertError = 0;

// Saves an alert under the profile store's alert folder as Name with its extension replaced
// by ".ksa" ("Backup1.job" gives "Backup1.ksa"). Date -1 means now; Text is cut to 255
// characters. False when there is no alert folder, Name is empty or names another folder
// (holds "/"), or the file cannot be written.
bool SaveAlert(const std::string& Name, int32_t Kind, const std::string& Text, TDateTime Date);

// The system's text for the error number ErrorCode (an errno value); safe from any thread.
std::string SystemErrorText(int ErrorCode);

// "<Error> %s: Error code=%d, Message=%s" with the operation, the error number and the
// system's text for it.
std::string FormatSystemError(const std::string& Operation, int ErrorCode);

// Sends Text to the desktop program at the port of the profile store's desktop settings.
// False when there are no such settings or nobody listens.
bool SendDesktopNotification(const std::string& Text);

// True when the kernel's protocol level (ksbGetKernelProtocolSupported) is at least Required;
// otherwise the desktop program is sent "UPDATE" and the answer is false.
bool CheckKernelProtocol(int64_t Required);
