#pragma once
// Requests and replies built from one wire form, on both sides of a command: the server reads
// a request and writes its reply, the client (the gateway library) writes the request and
// reads the reply, with the same table of keys (see ksRecordCodec.h).
//
// A command whose request or reply is one key (an identifier, a state, a port) declares that
// key once too, as the one-field record TKsSingleKey, so that reader and writer share its
// name, its type and whether it is required.
//
// The readers raise what the record codecs raise: EKsPropertyNotExists for a missing required
// key, EKsPropertyBadType for a text that does not convert, EKsProtocolError for an Error
// reply; the writers let the connection's errors through.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ksRecordCodec.h"
#include "ksStreams.h"

template <typename T>
struct TKsSingleKey {
    T Value{};
};

template <typename T>
using TKsSingleKeyFields = TKsRecordFields<TKsSingleKey<T>>;

// The wire form of one key; .Optional(...) and the other modifiers apply to the result.
template <typename T>
TKsRecordField<TKsSingleKey<T>> KsSingleKeyField(const char* Key, TKsWireType Type)
{
    using R = TKsSingleKey<T>;
    return KS_FIELD_KEY(R, Value, Key, Type);
}

// The wire form of one required key, built once per key name and kept for the life of the
// program (the key names are the fixed texts of the commands, so the set stays small).
// Thread-safe.
template <typename T>
const TKsSingleKeyFields<T>& KsKeyFields(const std::string& Key, TKsWireType Type)
{
    static std::mutex lock;
    static std::map<std::pair<std::string, int>, TKsSingleKeyFields<T>> tables;
    std::lock_guard guard(lock);
    auto found = tables.find({Key, static_cast<int>(Type)});
    if (found == tables.end()) {
        found = tables.emplace(std::make_pair(Key, static_cast<int>(Type)),
                               TKsSingleKeyFields<T>{KsSingleKeyField<T>(Key.c_str(), Type)})
                    .first;
    }
    return found->second;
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
