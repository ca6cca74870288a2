// Fuzzes the readers of the line protocol with bytes as a peer could send them: the status-line
// and property-block parsers directly, then whole messages read from a connection (status
// lines, property blocks with embedded error replies, notifications, size lines).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ksStackBase.h"
#include "ksStreams.h"

namespace {

// What every parsed message must satisfy, whatever the input.
void CheckParts(const TKsMessage& Message)
{
    for (const TKsPartView part : Message.Parts) {
        if (part.Name.empty() || part.Name.find_first_of(":\r\n\t") != std::string::npos ||
            part.Value.find_first_of("\r\n\t") != std::string::npos) {
            std::abort();
        }
    }
}

void ReadMessages(const uint8_t* Data, size_t Size)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return;
    }
    // The input must fit the socket's buffer, as nothing reads while it is written.
    const size_t length = Size < 64 * 1024 ? Size : 64 * 1024;
    const bool written = length == 0 || ::send(ends[0], Data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    ::close(ends[0]);
    if (!written) {
        ::close(ends[1]);
        return;
    }
    TKsAcceptedConnection connection(ends[1]);
    connection.SetReadTimeout(1000);
    // Each round reads one message of the kind the first byte asks for, until the input ends.
    for (int round = 0; round < 64 && connection.Connected(); ++round) {
        try {
            TKsMessage message;
            switch (round % 3) {
            case 0:
                TKsStackBase::ReadResponse(connection, message);
                CheckParts(message);
                break;
            case 1: {
                TKsStackBase::ReadStatusExpecting(connection, {stQuery, stNotification}, message.Status);
                if (message.Status.Kind == stNotification) {
                    TKsStackBase::SkipToMessageEnd(connection);
                } else {
                    TKsStackBase::ReadPropertyBlock(connection, message);
                    CheckParts(message);
                }
                break;
            }
            default: {
                TKsMemoryStream stream;
                TKsStackBase::ReceiveStream(connection, stream, -1, 4096);
                break;
            }
            }
        } catch (const EKsNetworkError&) {
            break; // the input is exhausted, or was refused as a whole
        } catch (const EKsException&) {
            // Error replies, unexpected kinds and codes: the next message follows.
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string text(reinterpret_cast<const char*>(Data), Size);

    TKsStatus status;
    TKsStackBase::ParseStatusLine(text, status);
    if (status.Kind > stUnknown || (status.Kind != stQuery && status.SessionID != -1)) {
        std::abort();
    }

    TKsMessage message;
    TKsStackBase::ParsePropertyBlock(text, message);
    CheckParts(message);

    ReadMessages(Data, Size);
    return 0;
}
