/*
 * Sends one event per call as a request and its acknowledgement on the caller's socket, and
 * gathers the texts that describe the user and machine. The shorter NotifyClientEvent makes a new
 * limit wait for each call and passes it to the longer one, which does the exchange inside
 * Wait.Run. SendClientEvent wraps the shorter one, tracing a failure and returning false.
 */
#include "ksClientEvents.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "ksBaseSockets.h"
#include "ksClock.h"
#include "ksDebugTrace.h"
#include "ksEventRecords.h"
#include "ksLimitWait.h"
#include "ksStackBase.h"

#ifndef KS_KERNEL_VERSION
#error "KS_KERNEL_VERSION must name the kernel's version"
#endif

namespace {

constexpr size_t kMaxNameLength = 255;

std::string EffectiveUserName()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with found null when the user id has no entry, so both are tested.
    // pw_name points into buffer and must be copied before returning.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return "";
    }
    return std::string(found->pw_name).substr(0, kMaxNameLength);
}

std::string HostName()
{
    // Zeroed and one byte longer than the size passed, so a name cut at 255 characters still ends
    // in a null.
    char name[kMaxNameLength + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

std::string SystemText()
{
    utsname system{};
    if (::uname(&system) != 0) {
        return "";
    }
    return std::string("Linux ") + system.release + " " + system.machine;
}

} // namespace

void NotifyClientEvent(TKsBaseClientSocket& Socket, int64_t SessionID, int32_t Class, const std::string& Content)
{
    TKsLimitWait limitWait;
    NotifyClientEvent(Socket, SessionID, Class, Content, limitWait, TKsLimitWait::Sleep);
}

void NotifyClientEvent(TKsBaseClientSocket& Socket, int64_t SessionID, int32_t Class, const std::string& Content,
                       TKsLimitWait& Wait, const std::function<bool(uint32_t)>& Pause)
{
    Wait.Run(
        [&] {
            Socket.EnsureConnected();
            TKsClientEventRequest request;
            request.Class = Class;
            request.Content = Content;
            // Read inside the attempt, so an event sent again after a pause carries the later
            // time.
            request.ClientDate = LocalNowSeconds();
            TKsGatewayStack::WriteNotifyClientEventRequest(Socket.IOHandler(), SessionID, request);
            TKsStackBase::ExpectOk(Socket.IOHandler());
        },
        [&] {
            try {
                Socket.DisconnectIfConnected();
            } catch (...) {
                // A refused connection that cannot even be closed cleanly is gone all the same.
            }
        },
        Pause);
}

bool NameTravels(const std::string& Name)
{
    return Name.find_first_of("\r\n\t") == std::string::npos;
}

bool SendClientEvent(TKsBaseClientSocket& Socket, int64_t SessionID, int32_t Class, const std::string& Content)
{
    try {
        NotifyClientEvent(Socket, SessionID, Class, Content);
        return true;
    } catch (...) {
        TraceFailure("SendClientEvent");
        return false;
    }
}

std::vector<std::string> ClientInformationTexts()
{
    // A failed lookup keeps its place as an empty text, so index 3 still belongs to class 4.
    return {EffectiveUserName(), HostName(), SystemText(), KS_KERNEL_VERSION};
}
