#pragma once
// Requests, replies and packets: everything that moves a record over a connection. Built from
// one wire form on both sides of a command: the server reads a request and writes its reply,
// the client (the gateway library, the client kernel) writes the request and reads the reply,
// with the same table of keys (ksRecordCodec.h turns records into messages and back; this unit
// reads and writes those messages).
//
// A command whose request or reply is one key (an identifier, a state, a port) declares that
// key once too, as the one-field record TKsSingleKey (KS_SINGLE_KEY, ksRecordCodec.h), so that
// reader and writer share its name, its type and whether it is required.
//
// The readers raise what the record codecs raise: EKsPropertyNotExists for a missing required
// key, EKsPropertyBadType for a text that does not convert, EKsProtocolError for an Error
// reply; the writers let the connection's errors through.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ksRecordCodec.h"
#include "ksStreams.h"

// ---- Requests and replies -----------------------------------------------------------------

// Server side: the property block of a query whose status line was read (an empty block for
// a request without properties), so the connection is positioned at the next message.
TKsMessage ReadRequestMessage(TKsConnection& Handler, int32_t GrowBy = 5);
// Client side: a Response and its properties; an Error reply raises EKsProtocolError.
TKsMessage ReadResponseMessage(TKsConnection& Handler);
// Client side: a Query for Command with Message's properties, with the at sign and SessionID
// when WithSession, else session-less ("<Query Command>").
void WriteQuery(TKsConnection& Handler, const std::string& Command, TKsMessage& Message, bool WithSession,
                int64_t SessionID);

// A Response holding one record under the bare keys.
template <typename R>
void WriteRecordResponse(TKsConnection& Handler, const TKsRecordFields<R>& Fields, const R& Record,
                         uint8_t Features = kKsAllFeatures)
{
    TKsMessage message;
    EncodeRecord(Fields, Record, message, -1, Features);
    TKsStackBase::WriteResponse(Handler, message);
}

// A Response holding "Count" and the elements.
template <typename R>
void WriteListResponse(TKsConnection& Handler, const TKsRecordFields<R>& Fields, const std::vector<R>& Items,
                       uint8_t Features = kKsAllFeatures)
{
    TKsMessage message;
    message.GrowBy = 30;
    EncodeRecordList(Fields, Items, message, Features);
    TKsStackBase::WriteResponse(Handler, message);
}

// ---- Packets ------------------------------------------------------------------------------

// The keys of a multi-packet reply: the element count of the packet and the last-packet
// flag, in the order the reply writes them.
struct TKsPacketKeys {
    std::string CountKey;
    std::string LastKey;
    bool LastFirst = false; // the flag is written before the count
    // How the count is read: an Integer, or (wtInt64) the low 32 bits of a 64-bit value.
    TKsWireType CountType = wtInteger;
};

// One packet: its header keys, then Items[First .. First + Count - 1] indexed from 0.
template <typename R>
void WriteRecordPacket(TKsConnection& Handler, const TKsRecordFields<R>& Fields, const TKsPacketKeys& Keys,
                       const std::vector<R>& Items, size_t First, size_t Count, bool Last,
                       uint8_t Features = kKsAllFeatures)
{
    TKsMessage message;
    message.GrowBy = 1000;
    if (Keys.LastFirst) {
        TKsStackBase::AddBoolProperty(message, Keys.LastKey, Last);
    }
    TKsStackBase::AddIntegerProperty(message, Keys.CountKey, static_cast<int32_t>(Count));
    if (!Keys.LastFirst) {
        TKsStackBase::AddBoolProperty(message, Keys.LastKey, Last);
    }
    for (size_t i = 0; i < Count; ++i) {
        EncodeRecord(Fields, Items[First + i], message, static_cast<int32_t>(i), Features);
    }
    TKsStackBase::WriteResponse(Handler, message);
}

// Cuts Count items into packets of at most PacketSize and calls Write(First, Count, Last)
// for each. The last packet carries the flag; when the items fill it exactly no empty packet
// follows. No items at all still give one (empty, last) packet.
template <typename TWrite>
void WriteInPackets(size_t Count, size_t PacketSize, TWrite&& Write)
{
    PacketSize = std::max<size_t>(PacketSize, 1);
    size_t first = 0;
    do {
        const size_t take = std::min(PacketSize, Count - first);
        Write(first, take, first + take >= Count);
        first += take;
    } while (first < Count);
}

// Reads packets (Responses) until one carries the last-packet flag, appending the elements
// of each (indexed from 0 in every packet) to Items in arrival order. At most MaxPackets are
// read; a longer reply raises EKsPropertyBadType.
template <typename R, typename TList>
void ReadRecordPackets(TKsConnection& Handler, const TKsRecordFields<R>& Fields, const TKsPacketKeys& Keys,
                       TList& Items, int32_t MaxPackets = 1000000)
{
    for (int32_t packet = 0; packet < MaxPackets; ++packet) {
        const TKsMessage message = ReadResponseMessage(Handler);
        const TKsPropertyLookup lookup(message);
        bool found = false;
        const bool last = KsReadWireValue(lookup, Keys.LastKey, wtBoolean, true, {}, found).Number != 0;
        DecodeRecordList(Fields, lookup, Items, Keys.CountKey, Keys.CountType);
        if (last) {
            return;
        }
    }
    EKsPropertyBadType::RaiseMessage("");
}

// ---- Server side --------------------------------------------------------------------------

// The property block of a request (its status line was read) decoded into Record, which
// starts from its value-initialised state.
template <typename R>
void KsReadRecordRequest(TKsConnection& Handler, const TKsRecordFields<R>& Fields, R& Record)
{
    Record = R{};
    DecodeRecord(Fields, ReadRequestMessage(Handler), -1, Record);
}

template <typename T>
T KsReadSingleKeyRequest(TKsConnection& Handler, const TKsSingleKeyFields<T>& Fields)
{
    TKsSingleKey<T> request;
    KsReadRecordRequest(Handler, Fields, request);
    return request.Value;
}

template <typename T>
void KsWriteSingleKeyResponse(TKsConnection& Handler, const TKsSingleKeyFields<T>& Fields, T Value)
{
    WriteRecordResponse(Handler, Fields, TKsSingleKey<T>{Value});
}

// ---- Client side --------------------------------------------------------------------------

// A session command's query holding Record under the bare keys.
template <typename R>
void KsWriteRecordQuery(TKsConnection& Handler, const std::string& Command, int64_t SessionID,
                        const TKsRecordFields<R>& Fields, const R& Record)
{
    TKsMessage message;
    EncodeRecord(Fields, Record, message, -1);
    WriteQuery(Handler, Command, message, true, SessionID);
}

template <typename T>
void KsWriteSingleKeyQuery(TKsConnection& Handler, const std::string& Command, int64_t SessionID,
                           const TKsSingleKeyFields<T>& Fields, T Value)
{
    KsWriteRecordQuery(Handler, Command, SessionID, Fields, TKsSingleKey<T>{Value});
}

// A session command's query without properties.
inline void KsWriteEmptyQuery(TKsConnection& Handler, const std::string& Command, int64_t SessionID)
{
    TKsMessage message;
    WriteQuery(Handler, Command, message, true, SessionID);
}

template <typename R>
void KsReadRecordResponse(TKsConnection& Handler, const TKsRecordFields<R>& Fields, R& Record)
{
    Record = R{};
    DecodeRecord(Fields, ReadResponseMessage(Handler), -1, Record);
}

template <typename T>
T KsReadSingleKeyResponse(TKsConnection& Handler, const TKsSingleKeyFields<T>& Fields)
{
    TKsSingleKey<T> reply;
    KsReadRecordResponse(Handler, Fields, reply);
    return reply.Value;
}

// A list reply ("Count" and the elements) in place of Items.
template <typename R>
void KsReadListResponse(TKsConnection& Handler, const TKsRecordFields<R>& Fields, std::vector<R>& Items)
{
    Items.clear();
    DecodeRecordList(Fields, ReadResponseMessage(Handler), Items);
}

// Client side of a reply that is a sized binary transfer (a size line, then the raw bytes),
// possibly after an acknowledgement that the caller read: the bytes into Stream from its
// beginning. An Error reply in place of the size line raises EKsProtocolError, as every
// reply does. A size line that is not a number, is negative or is above MaxSize closes the
// connection (its next bytes could not be told apart from the protocol) and answers false;
// so does a transfer that breaks off.
inline bool KsReceiveSizedTransfer(TKsConnection& Handler, TKsStream& Stream, int64_t MaxSize)
{
    std::string line;
    TKsStatus status;
    TKsStackBase::ReadNextStatusLine(Handler, line, status);
    int64_t size = 0;
    if (!TryStrToInt64(line, size) || size < 0 || size > MaxSize) {
        Handler.Close();
        return false;
    }
    return TKsStackBase::ReceiveStream(Handler, Stream, size, MaxSize);
}

// Client side of a block reply: the property block alone, its status line not checked. A
// Response's status line holds no colon and is no property, so a reply with or without it
// reads the same; an Error line met in the block raises EKsProtocolError, read to its end;
// a Notification ends up as an empty block, whose required keys are then missing.
inline TKsMessage KsReadBlockMessage(TKsConnection& Handler)
{
    TKsMessage message;
    TKsStackBase::ReadPropertyBlock(Handler, message);
    return message;
}

template <typename R>
void KsReadRecordBlock(TKsConnection& Handler, const TKsRecordFields<R>& Fields, R& Record)
{
    Record = R{};
    DecodeRecord(Fields, KsReadBlockMessage(Handler), -1, Record);
}

template <typename T>
T KsReadSingleKeyBlock(TKsConnection& Handler, const TKsSingleKeyFields<T>& Fields)
{
    TKsSingleKey<T> reply;
    KsReadRecordBlock(Handler, Fields, reply);
    return reply.Value;
}
