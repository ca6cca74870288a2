/*
 * Lets a test play either end of a connection: it writes queries as the client and responses as
 * the server, both from lists of names and values, and reads back raw bytes, a query's status or
 * the names of a message's parts.
 */
#include "ksCodecTestSupport.h"

#include "ksCommandCodec.h"

namespace {

TKsMessage MessageOf(const std::vector<TKsMessagePart>& Parts)
{
    TKsMessage message;
    for (const TKsMessagePart& part : Parts) {
        TKsStackBase::AppendProperty(message, part.Name, part.Value);
    }
    return message;
}

} // namespace

std::string ReadRaw(TKsConnection& Connection, size_t Count)
{
    // Given its full size first, because ReadBytes writes straight into the string's buffer.
    std::string bytes(Count, '\0');
    Connection.ReadBytes(bytes.data(), Count);
    return bytes;
}

void WriteQueryParts(TKsConnection& Client, const std::string& Command, const std::vector<TKsMessagePart>& Parts)
{
    TKsMessage message = MessageOf(Parts);
    WriteQuery(Client, Command, message, true, 1);
}

void WriteResponseParts(TKsConnection& Server, const std::vector<TKsMessagePart>& Parts)
{
    TKsMessage message = MessageOf(Parts);
    TKsStackBase::WriteResponse(Server, message);
}

TKsStatus ReadQueryLine(TKsConnection& Server)
{
    TKsStatus status;
    TKsStackBase::ReadStatusExpecting(Server, {stQuery}, status);
    return status;
}

std::vector<std::string> PartNames(const TKsMessage& Message)
{
    std::vector<std::string> names;
    for (const TKsPartView part : Message.Parts) {
        // Builds a string of its own for each name, so the result stays valid after Message is
        // gone.
        names.emplace_back(part.Name);
    }
    return names;
}
