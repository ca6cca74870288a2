#pragma once
// Records of events and history: the pending events the server keeps for a user until the
// user's client fetches them, and the finished operations of a user; with the codecs of the
// commands that carry events, the history and the reports (GetPendingEvents,
// NotifyClientEvent, GetUserEventsHistory, GetOperationReport, FlushEventLog,
// BroadcastClientSettings, and RegisterPendingEventForUser and
// UnregisterPendingEventForUser of the administration).
//
// Flat packed records whose field order, widths and sizes are an interface (see the asserts).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ksAdminStack.h"
#include "ksGatewayRecords.h"
#include "ksStreams.h"

using TKsPendingEventStructs = std::vector<TKsPendingEventStruct>;
using TKsActionsHistoryStructs = std::vector<TKsActionsHistoryStruct>;

// A GetPendingEvents request: the user's waiting events, removed from the list when
// RemoveFetched.
struct TKsPendingEventsRequest {
    int64_t UserID = -1;
    bool RemoveFetched = false;
};

// An UnregisterPendingEventForUser request.
struct TKsUnregisterPendingEventRequest {
    int64_t EventID = -1;
    int64_t UserID = -1;
};

// A NotifyClientEvent request: an event the client reports, dated on the client's clock
// (seconds since 1970).
struct TKsClientEventRequest {
    int32_t Class = 0;
    std::string Content;
    int64_t ClientDate = 0;
};

// A GetUserEventsHistory request: the operations of UserID (-2: of every user) since
// StartDate.
struct TKsEventsHistoryRequest {
    int64_t UserID = -1;
    int32_t Options = 0;
    TDateTime StartDate = 0;
};
// Bit of TKsEventsHistoryRequest.Options: every operation, whatever StartDate says.
inline constexpr int32_t kEventsHistoryEveryDate = 0x1;

// A FlushEventLog request: the client's event log of a transaction on BackupID goes into a
// report.
struct TKsFlushEventLogRequest {
    int64_t BackupID = -1;
    std::string BackupName;
    int32_t OriginalTransactionClass = 0;
};

namespace TKsGatewayStack {

// The one key of the requests and replies about one event or operation.
const TKsSingleKeyFields<int64_t>& EventIDFields();

// The wire forms. Pending event: EventID, UserID, BackupID and Operation required, Options
// optional (0); Operation and Options travel as Integers whose low byte is kept. History:
// every key required but BackupName (empty).
const TKsRecordFields<TKsPendingEventStruct>& PendingEventFields();
const TKsRecordFields<TKsActionsHistoryStruct>& ActionsHistoryFields();
const TKsRecordFields<TKsPendingEventsRequest>& PendingEventsRequestFields();
const TKsRecordFields<TKsClientEventRequest>& ClientEventRequestFields();
const TKsRecordFields<TKsEventsHistoryRequest>& EventsHistoryRequestFields();
const TKsRecordFields<TKsFlushEventLogRequest>& FlushEventLogRequestFields();

void EncodePendingEventStruct(const TKsPendingEventStruct& Record, TKsMessage& Message, int32_t Index);
void DecodePendingEventStruct(const TKsMessage& Message, int32_t Index, TKsPendingEventStruct& Record);
void EncodeActionsHistoryStruct(const TKsActionsHistoryStruct& Record, TKsMessage& Message, int32_t Index);
void DecodeActionsHistoryStruct(const TKsMessage& Message, int32_t Index, TKsActionsHistoryStruct& Record);

// GetPendingEvents: UserID, RemoveFetched; a list of pending events.
void ReadGetPendingEventsRequest(TKsConnection& Handler, TKsPendingEventsRequest& Request);
void WriteGetPendingEventsRequest(TKsConnection& Handler, int64_t SessionID, const TKsPendingEventsRequest& Request);
void WriteGetPendingEventsResponse(TKsConnection& Handler, const TKsPendingEventStructs& Events);
void ReadGetPendingEventsResponse(TKsConnection& Handler, TKsPendingEventStructs& Events);

// NotifyClientEvent: Class, Content, ClientDate; acknowledged.
void ReadNotifyClientEventRequest(TKsConnection& Handler, TKsClientEventRequest& Request);
void WriteNotifyClientEventRequest(TKsConnection& Handler, int64_t SessionID, const TKsClientEventRequest& Request);

// GetUserEventsHistory: UserID, StartDate, Options; a list of finished operations.
void ReadGetUserEventsHistoryRequest(TKsConnection& Handler, TKsEventsHistoryRequest& Request);
void WriteGetUserEventsHistoryRequest(TKsConnection& Handler, int64_t SessionID,
                                      const TKsEventsHistoryRequest& Request);
void WriteGetUserEventsHistoryResponse(TKsConnection& Handler, const TKsActionsHistoryStructs& History);
void ReadGetUserEventsHistoryResponse(TKsConnection& Handler, TKsActionsHistoryStructs& History);

// GetOperationReport: EventID (the operation record); acknowledged, then the report as a
// sized binary transfer of the whole of Report. False when the transfer failed (the
// connection is then unusable).
int64_t ReadGetOperationReportRequest(TKsConnection& Handler);
void WriteGetOperationReportRequest(TKsConnection& Handler, int64_t SessionID, int64_t EventID);
bool WriteGetOperationReportResponse(TKsConnection& Handler, TKsStream& Report);
// The acknowledgement (an Error reply raises EKsProtocolError), then the report into Report.
bool ReadGetOperationReportResponse(TKsConnection& Handler, TKsStream& Report,
                                    int64_t MaxSize = kKsMaxMemoryTransferSize);

// FlushEventLog: BackupID, OriginalTransactionClass, BackupName (optional, empty);
// acknowledged.
void ReadFlushEventLogRequest(TKsConnection& Handler, TKsFlushEventLogRequest& Request);
void WriteFlushEventLogRequest(TKsConnection& Handler, int64_t SessionID, const TKsFlushEventLogRequest& Request);

// BroadcastClientSettings: UserSrvCmdPort, the port the user's client listens on;
// acknowledged.
int32_t ReadBroadcastClientSettingsRequest(TKsConnection& Handler);
void WriteBroadcastClientSettingsRequest(TKsConnection& Handler, int64_t SessionID, int32_t UserSrvCmdPort);

} // namespace TKsGatewayStack

namespace TKsAdminStack {

const TKsRecordFields<TKsUnregisterPendingEventRequest>& UnregisterPendingEventRequestFields();

// RegisterPendingEventForUser: one pending event under the bare keys; the reply is EventID.
void ReadRegisterPendingEventForUserRequest(TKsConnection& Handler, TKsPendingEventStruct& Event);
void WriteRegisterPendingEventForUserRequest(TKsConnection& Handler, int64_t SessionID,
                                             const TKsPendingEventStruct& Event);
void WriteRegisterPendingEventForUserResponse(TKsConnection& Handler, int64_t EventID);
int64_t ReadRegisterPendingEventForUserResponse(TKsConnection& Handler);

// UnregisterPendingEventForUser: EventID, UserID; acknowledged.
void ReadUnregisterPendingEventForUserRequest(TKsConnection& Handler, TKsUnregisterPendingEventRequest& Request);
void WriteUnregisterPendingEventForUserRequest(TKsConnection& Handler, int64_t SessionID,
                                               const TKsUnregisterPendingEventRequest& Request);

} // namespace TKsAdminStack
