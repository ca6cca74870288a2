/*
 * Turns the records of the session commands into property blocks and back. Each record has one
 * field table, shared by the writing and the reading side, so a change to a table alters both ends
 * of the wire at once. Requests with a payload are encoded into a message and handed to
 * WriteQuery; replies go out through WriteRecordResponse. The decoding readers clear the caller's
 * record, take the message off the connection and then decode it. No state is kept here besides
 * the constant tables.
 */
#include "ksGatewayStack.h"

using R1 = TKsOpenSessionSettings;
using R2 = TKsOpenSessionResult;
using R3 = TKsNetworkInfosStruct;
using R4 = TKsServerPublicInfos;

// The table is a local static: it is built on the first call, and the returned reference stays
// valid for later callers. The same holds for the other three tables.
const TKsRecordFields<TKsOpenSessionSettings>& TKsGatewayStack::OpenSessionSettingsFields()
{
    // The order the gateway library writes them in.
    static const TKsRecordFields<R1> fields = {
        KS_FIELD(R1, UserName, wtText),
        KS_FIELD(R1, ReportRecipientsMailAddresses, wtText).Optional(),
        KS_FIELD(R1, PassHash, wtText),
        KS_FIELD(R1, UserAgent, wtText),
        KS_FIELD(R1, Options, wtCardinal).Optional(0),
        KS_FIELD(R1, SessionBID, wtInt64).Optional(-1),
        KS_FIELD(R1, UserDateTime, wtInt64).OptionalBy([](R1& r) { r.UserDateTime = LocalNowSeconds(); }),
    };
    return fields;
}

// Written in this order; the client reads SessionOptions (0) and ServerSoftware as optional.
const TKsRecordFields<TKsOpenSessionResult>& TKsGatewayStack::OpenSessionResultFields()
{
    // SessionID is the one field here whose wire key, KsSessID, is given by hand; renaming the
    // member leaves that key alone, but changing the string breaks the peer.
    static const TKsRecordFields<R2> fields = {
        KS_FIELD_KEY(R2, SessionID, "KsSessID", wtInt64),  KS_FIELD(R2, LoggedAsSysAdmin, wtBoolean),
        KS_FIELD(R2, SessionAutoCloseInterval, wtInteger), KS_FIELD(R2, ProtocolVersion, wtInt64),
        KS_FIELD(R2, ServerSoftware, wtText).Optional(),   KS_FIELD(R2, SessionOptions, wtInteger).Optional(0),
    };
    return fields;
}

const TKsRecordFields<TKsNetworkInfosStruct>& TKsGatewayStack::NetworkInfosFields()
{
    static const TKsRecordFields<R3> fields = {
        KS_FIELD(R3, NetworkName, wtText), KS_FIELD(R3, Company, wtText),     KS_FIELD(R3, AdminName, wtText),
        KS_FIELD(R3, AdminMail, wtText),   KS_FIELD(R3, ProtocolID, wtInt64),
    };
    return fields;
}

const TKsRecordFields<TKsServerPublicInfos>& TKsGatewayStack::ServerPublicInfosFields()
{
    static const TKsRecordFields<R4> fields = {
        KS_FIELD(R4, Flags, wtCardinal),
        KS_FIELD(R4, StartDate, wtInt64).Optional(0),
        KS_FIELD(R4, DateTime, wtInt64).Optional(0),
    };
    return fields;
}

void TKsGatewayStack::ReadStartSessionRequest(TKsConnection& Handler, TKsOpenSessionSettings& Settings)
{
    // Cleared before the read, so when reading or decoding throws the caller holds no values of an
    // earlier request.
    Settings = {};
    DecodeRecord(OpenSessionSettingsFields(), ReadRequestMessage(Handler), -1, Settings);
}

void TKsGatewayStack::WriteStartSessionRequest(TKsConnection& Handler, const TKsOpenSessionSettings& Settings)
{
    TKsMessage message;
    EncodeRecord(OpenSessionSettingsFields(), Settings, message, -1);
    // Session-less, but with the at sign and -1, as every full query of the client.
    WriteQuery(Handler, "StartSession", message, true, -1);
}

void TKsGatewayStack::WriteStartSessionResponse(TKsConnection& Handler, const TKsOpenSessionResult& Result)
{
    WriteRecordResponse(Handler, OpenSessionResultFields(), Result);
}

void TKsGatewayStack::ReadStartSessionResponse(TKsConnection& Handler, TKsStartSessionReply& Reply)
{
    Reply = {};
    const TKsMessage message = ReadResponseMessage(Handler);
    // The redirection is looked at before the record is decoded, since a redirected reply returns
    // early and its session fields are never asked for.
    Reply.Redirected = TKsStackBase::GetBoolProperty(message, "Redirected", false, false);
    if (Reply.Redirected) {
        Reply.RedirectedHost = TKsStackBase::GetStringProperty(message, "RedirectedHost", "", true);
        Reply.RedirectedPort = TKsStackBase::GetIntegerProperty(message, "RedirectedPort", 0, true);
        // Marks the result as holding no session, in place of whatever the reset above left there.
        Reply.Result.SessionID = -1;
        return;
    }
    DecodeRecord(OpenSessionResultFields(), message, -1, Reply.Result);
}

void TKsGatewayStack::ReadTerminateSessionRequest(TKsConnection& Handler)
{
    // The message is dropped on purpose: the call is made to take the block off the connection.
    ReadRequestMessage(Handler);
}

void TKsGatewayStack::ReadGetNetworkInfosRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

void TKsGatewayStack::ReadGetServerPublicInfosRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

void TKsGatewayStack::ReadEchoRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

void TKsGatewayStack::ReadWatchDogSeqRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

void TKsGatewayStack::WriteGetNetworkInfosResponse(TKsConnection& Handler, const TKsNetworkInfosStruct& Infos)
{
    WriteRecordResponse(Handler, NetworkInfosFields(), Infos);
}

void TKsGatewayStack::ReadGetNetworkInfosResponse(TKsConnection& Handler, TKsNetworkInfosStruct& Infos)
{
    Infos = {};
    DecodeRecord(NetworkInfosFields(), ReadResponseMessage(Handler), -1, Infos);
}

void TKsGatewayStack::WriteGetNetworkInfosRequest(TKsConnection& Handler, int64_t SessionID)
{
    // Stays empty, as the command has no properties; the session travels as an argument of
    // WriteQuery, where StartSession passes -1.
    TKsMessage message;
    WriteQuery(Handler, "GetNetworkInfos", message, true, SessionID);
}

void TKsGatewayStack::WriteGetServerPublicInfosResponse(TKsConnection& Handler, const TKsServerPublicInfos& Infos)
{
    WriteRecordResponse(Handler, ServerPublicInfosFields(), Infos);
}

void TKsGatewayStack::ReadGetServerPublicInfosResponse(TKsConnection& Handler, TKsServerPublicInfos& Infos)
{
    // Reset first, as in the other decoding readers, so a failed read leaves no old Flags behind.
    Infos = {};
    DecodeRecord(ServerPublicInfosFields(), ReadResponseMessage(Handler), -1, Infos);
}
