#pragma once
// The gateway codecs: the records of the commands a client and the console send (sessions,
// backups, roots, validators, filters, programs, users, quotas, time ranges, events,
// reports, catalog browsing and search). This header holds the session records; the other
// families reopen the namespace in their own units (see ksRecordCodec.h for the scheme).
//
// Server side: Read...Request reads the property block of a query whose status line was
// read; Write...Response writes the reply. Client side (the gateway library): Write...Request
// writes the query, Read...Response reads the reply.

#include <cstdint>
#include <string>

#include "ksCommandCodec.h"
#include "ksGatewayRecords.h"
#include "ksSessionRecords.h"

// A StartSession reply as the client reads it: a session, or a redirection to another server
// (RedirectedHost, RedirectedPort; Result.SessionID is -1 then).
struct TKsStartSessionReply {
    bool Redirected = false;
    std::string RedirectedHost;
    int32_t RedirectedPort = 0;
    TKsOpenSessionResult Result{};
};

namespace TKsGatewayStack {

// The wire forms, for the codecs of other units and for tests.
const TKsRecordFields<TKsOpenSessionSettings>& OpenSessionSettingsFields();
const TKsRecordFields<TKsOpenSessionResult>& OpenSessionResultFields();
const TKsRecordFields<TKsNetworkInfosStruct>& NetworkInfosFields();
const TKsRecordFields<TKsServerPublicInfos>& ServerPublicInfosFields();

// StartSession (session-less). A request without UserDateTime is stamped with the server's
// local clock, without SessionBID -1, without Options 0.
void ReadStartSessionRequest(TKsConnection& Handler, TKsOpenSessionSettings& Settings);
void WriteStartSessionRequest(TKsConnection& Handler, const TKsOpenSessionSettings& Settings);
// KsSessID, LoggedAsSysAdmin, SessionAutoCloseInterval, ProtocolVersion, ServerSoftware,
// SessionOptions. The server of this system never sends a redirection.
void WriteStartSessionResponse(TKsConnection& Handler, const TKsOpenSessionResult& Result);
void ReadStartSessionResponse(TKsConnection& Handler, TKsStartSessionReply& Reply);

// TerminateSession, GetNetworkInfos, GetServerPublicInfos, Echo and WatchDogSeq carry no
// properties: their readers read the empty block.
void ReadTerminateSessionRequest(TKsConnection& Handler);
void ReadGetNetworkInfosRequest(TKsConnection& Handler);
void ReadGetServerPublicInfosRequest(TKsConnection& Handler);
void ReadEchoRequest(TKsConnection& Handler);
void ReadWatchDogSeqRequest(TKsConnection& Handler);

void WriteGetNetworkInfosResponse(TKsConnection& Handler, const TKsNetworkInfosStruct& Infos);
void ReadGetNetworkInfosResponse(TKsConnection& Handler, TKsNetworkInfosStruct& Infos);
// Gateway side: a full query without properties.
void WriteGetNetworkInfosRequest(TKsConnection& Handler, int64_t SessionID);
// Flags, StartDate, DateTime; the client reads StartDate and DateTime as optional (0).
void WriteGetServerPublicInfosResponse(TKsConnection& Handler, const TKsServerPublicInfos& Infos);
void ReadGetServerPublicInfosResponse(TKsConnection& Handler, TKsServerPublicInfos& Infos);

} // namespace TKsGatewayStack
