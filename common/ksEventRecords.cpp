/*
 * Defines how the event and history records travel and gives the commands that carry them their
 * reading and writing halves. Each record has one field table that ties struct members to keys and
 * wire types, and both ends of a command go through the same table, so a change to an entry
 * reaches sender and receiver together. A client writes a request and reads the response, while
 * the server does the reverse. Commands that are merely acknowledged have only request functions
 * here. The generic work is left to the shared record, list and single-key helpers.
 */
#include "ksEventRecords.h"

#include "ksCommandCodec.h"

namespace {

using REvent = TKsPendingEventStruct;
using RHistory = TKsActionsHistoryStruct;
using RPending = TKsPendingEventsRequest;
using RUnregister = TKsUnregisterPendingEventRequest;
using RClient = TKsClientEventRequest;
using RHistoryRequest = TKsEventsHistoryRequest;
using RFlush = TKsFlushEventLogRequest;

// Used by both halves of BroadcastClientSettings and by nothing outside this file, hence the
// unnamed namespace.
KS_SINGLE_KEY(UserSrvCmdPortFields, int32_t, "UserSrvCmdPort", wtInteger)

} // namespace

// Shared by the GetOperationReport request and the RegisterPendingEventForUser response, so
// changing the key or its type alters both commands.
KS_SINGLE_KEY(TKsGatewayStack::EventIDFields, int64_t, "EventID", wtInt64)

// ---- Records ------------------------------------------------------------------------------

const TKsRecordFields<TKsPendingEventStruct>& TKsGatewayStack::PendingEventFields()
{
    // A local static is built on the first call and lives until the program ends, so the returned
    // reference stays valid; C++ makes that first construction thread-safe. This table serves both
    // the GetPendingEvents list and the RegisterPendingEventForUser request, so a new required key
    // would affect both.
    static const TKsRecordFields<REvent> fields = {
        KS_FIELD(REvent, EventID, wtInt64),
        KS_FIELD(REvent, UserID, wtInt64),
        KS_FIELD(REvent, BackupID, wtInt64),
        KS_FIELD(REvent, Operation, wtInteger),
        KS_FIELD(REvent, Options, wtInteger).Optional(0),
    };
    return fields;
}

const TKsRecordFields<TKsActionsHistoryStruct>& TKsGatewayStack::ActionsHistoryFields()
{
    // StartDate and EndDate travel as 64-bit integers here, unlike StartDate of the history
    // request, which is a wtDate; the two are not interchangeable without conversion.
    static const TKsRecordFields<RHistory> fields = {
        KS_FIELD(RHistory, ActionID, wtInt64),
        KS_FIELD(RHistory, BackupID, wtInt64),
        KS_FIELD(RHistory, BackupName, wtText).Optional(),
        KS_FIELD(RHistory, UserID, wtInt64),
        KS_FIELD(RHistory, ActionClass, wtInteger),
        KS_FIELD(RHistory, StartDate, wtInt64),
        KS_FIELD(RHistory, EndDate, wtInt64),
        KS_FIELD(RHistory, TransactionEnd, wtInteger),
        KS_FIELD(RHistory, Options, wtInteger),
        KS_FIELD(RHistory, Deleted, wtInt64),
        KS_FIELD(RHistory, Updated, wtInt64),
        KS_FIELD(RHistory, Erroneous, wtInt64),
    };
    return fields;
}

const TKsRecordFields<TKsPendingEventsRequest>& TKsGatewayStack::PendingEventsRequestFields()
{
    // Neither key is optional, so a sender has to state RemoveFetched even when the events are to
    // stay in the list.
    static const TKsRecordFields<RPending> fields = {
        KS_FIELD(RPending, UserID, wtInt64),
        KS_FIELD(RPending, RemoveFetched, wtBoolean),
    };
    return fields;
}

const TKsRecordFields<TKsClientEventRequest>& TKsGatewayStack::ClientEventRequestFields()
{
    // ClientDate is a count of seconds and therefore goes as wtInt64, not as wtDate.
    static const TKsRecordFields<RClient> fields = {
        KS_FIELD(RClient, Class, wtInteger),
        KS_FIELD(RClient, Content, wtText),
        KS_FIELD(RClient, ClientDate, wtInt64),
    };
    return fields;
}

const TKsRecordFields<TKsEventsHistoryRequest>& TKsGatewayStack::EventsHistoryRequestFields()
{
    // StartDate is required even when Options has kEventsHistoryEveryDate set and the date plays
    // no part. The entries name their members, so their order may differ from that of the struct,
    // where Options comes before StartDate.
    static const TKsRecordFields<RHistoryRequest> fields = {
        KS_FIELD(RHistoryRequest, UserID, wtInt64),
        KS_FIELD(RHistoryRequest, StartDate, wtDate),
        KS_FIELD(RHistoryRequest, Options, wtInteger),
    };
    return fields;
}

const TKsRecordFields<TKsFlushEventLogRequest>& TKsGatewayStack::FlushEventLogRequestFields()
{
    // BackupName alone may be missing; BackupID and the transaction class have to be present.
    static const TKsRecordFields<RFlush> fields = {
        KS_FIELD(RFlush, BackupID, wtInt64),
        KS_FIELD(RFlush, OriginalTransactionClass, wtInteger),
        KS_FIELD(RFlush, BackupName, wtText).Optional(),
    };
    return fields;
}

const TKsRecordFields<TKsUnregisterPendingEventRequest>& TKsAdminStack::UnregisterPendingEventRequestFields()
{
    // Both IDs are required: an event is withdrawn for a given user, not by its EventID alone.
    static const TKsRecordFields<RUnregister> fields = {
        KS_FIELD(RUnregister, EventID, wtInt64),
        KS_FIELD(RUnregister, UserID, wtInt64),
    };
    return fields;
}

void TKsGatewayStack::EncodePendingEventStruct(const TKsPendingEventStruct& Record, TKsMessage& Message, int32_t Index)
{
    EncodeRecord(PendingEventFields(), Record, Message, Index);
}

void TKsGatewayStack::DecodePendingEventStruct(const TKsMessage& Message, int32_t Index, TKsPendingEventStruct& Record)
{
    // Starting from the struct's defaults keeps values of an earlier record from surviving when a
    // caller decodes several into the same variable.
    Record = {};
    DecodeRecord(PendingEventFields(), Message, Index, Record);
}

void TKsGatewayStack::EncodeActionsHistoryStruct(const TKsActionsHistoryStruct& Record, TKsMessage& Message,
                                                 int32_t Index)
{
    EncodeRecord(ActionsHistoryFields(), Record, Message, Index);
}

void TKsGatewayStack::DecodeActionsHistoryStruct(const TKsMessage& Message, int32_t Index,
                                                 TKsActionsHistoryStruct& Record)
{
    // Cleared for the same reason as in DecodePendingEventStruct; here it matters for BackupName,
    // the one key that may be absent.
    Record = {};
    DecodeRecord(ActionsHistoryFields(), Message, Index, Record);
}

// ---- Pending events -----------------------------------------------------------------------

void TKsGatewayStack::ReadGetPendingEventsRequest(TKsConnection& Handler, TKsPendingEventsRequest& Request)
{
    KsReadRecordRequest(Handler, PendingEventsRequestFields(), Request);
}

void TKsGatewayStack::WriteGetPendingEventsRequest(TKsConnection& Handler, int64_t SessionID,
                                                   const TKsPendingEventsRequest& Request)
{
    // The command name appears only on the writing side. The matching Read function is not told
    // it, so the caller must already have chosen the reader that belongs to the command.
    KsWriteRecordQuery(Handler, "GetPendingEvents", SessionID, PendingEventsRequestFields(), Request);
}

void TKsGatewayStack::WriteGetPendingEventsResponse(TKsConnection& Handler, const TKsPendingEventStructs& Events)
{
    WriteListResponse(Handler, PendingEventFields(), Events);
}

void TKsGatewayStack::ReadGetPendingEventsResponse(TKsConnection& Handler, TKsPendingEventStructs& Events)
{
    KsReadListResponse(Handler, PendingEventFields(), Events);
}

void TKsAdminStack::ReadRegisterPendingEventForUserRequest(TKsConnection& Handler, TKsPendingEventStruct& Event)
{
    // The whole pending event is read, including an EventID, because the table is the one used for
    // the list; the response carries an EventID of its own.
    KsReadRecordRequest(Handler, PendingEventFields(), Event);
}

void TKsAdminStack::WriteRegisterPendingEventForUserRequest(TKsConnection& Handler, int64_t SessionID,
                                                            const TKsPendingEventStruct& Event)
{
    KsWriteRecordQuery(Handler, "RegisterPendingEventForUser", SessionID, PendingEventFields(), Event);
}

void TKsAdminStack::WriteRegisterPendingEventForUserResponse(TKsConnection& Handler, int64_t EventID)
{
    KsWriteSingleKeyResponse(Handler, EventIDFields(), EventID);
}

int64_t TKsAdminStack::ReadRegisterPendingEventForUserResponse(TKsConnection& Handler)
{
    // Must use the same single-key table as WriteRegisterPendingEventForUserResponse, or the
    // returned ID would not be found.
    return KsReadSingleKeyResponse(Handler, EventIDFields());
}

void TKsAdminStack::ReadUnregisterPendingEventForUserRequest(TKsConnection& Handler,
                                                             TKsUnregisterPendingEventRequest& Request)
{
    KsReadRecordRequest(Handler, UnregisterPendingEventRequestFields(), Request);
}

void TKsAdminStack::WriteUnregisterPendingEventForUserRequest(TKsConnection& Handler, int64_t SessionID,
                                                              const TKsUnregisterPendingEventRequest& Request)
{
    // The response is a plain acknowledgement, so this command has no response functions of its
    // own here.
    KsWriteRecordQuery(Handler, "UnregisterPendingEventForUser", SessionID, UnregisterPendingEventRequestFields(),
                       Request);
}

// ---- Client events, history, reports ------------------------------------------------------

void TKsGatewayStack::ReadNotifyClientEventRequest(TKsConnection& Handler, TKsClientEventRequest& Request)
{
    KsReadRecordRequest(Handler, ClientEventRequestFields(), Request);
}

void TKsGatewayStack::WriteNotifyClientEventRequest(TKsConnection& Handler, int64_t SessionID,
                                                    const TKsClientEventRequest& Request)
{
    KsWriteRecordQuery(Handler, "NotifyClientEvent", SessionID, ClientEventRequestFields(), Request);
}

void TKsGatewayStack::ReadGetUserEventsHistoryRequest(TKsConnection& Handler, TKsEventsHistoryRequest& Request)
{
    KsReadRecordRequest(Handler, EventsHistoryRequestFields(), Request);
}

void TKsGatewayStack::WriteGetUserEventsHistoryRequest(TKsConnection& Handler, int64_t SessionID,
                                                       const TKsEventsHistoryRequest& Request)
{
    KsWriteRecordQuery(Handler, "GetUserEventsHistory", SessionID, EventsHistoryRequestFields(), Request);
}

void TKsGatewayStack::WriteGetUserEventsHistoryResponse(TKsConnection& Handler, const TKsActionsHistoryStructs& History)
{
    // Uses the table of the finished operations, not that of the request;
    // ReadGetUserEventsHistoryResponse has to name the same one.
    WriteListResponse(Handler, ActionsHistoryFields(), History);
}

void TKsGatewayStack::ReadGetUserEventsHistoryResponse(TKsConnection& Handler, TKsActionsHistoryStructs& History)
{
    KsReadListResponse(Handler, ActionsHistoryFields(), History);
}

int64_t TKsGatewayStack::ReadGetOperationReportRequest(TKsConnection& Handler)
{
    return KsReadSingleKeyRequest(Handler, EventIDFields());
}

void TKsGatewayStack::WriteGetOperationReportRequest(TKsConnection& Handler, int64_t SessionID, int64_t EventID)
{
    KsWriteSingleKeyQuery(Handler, "GetOperationReport", SessionID, EventIDFields(), EventID);
}

bool TKsGatewayStack::WriteGetOperationReportResponse(TKsConnection& Handler, TKsStream& Report)
{
    // The acknowledgement has to go first, because the reader waits for it before it takes the
    // transfer. A failure while streaming comes after that, so it is told to the caller by the
    // return value.
    TKsStackBase::SendOK(Handler);
    return TKsStackBase::SendStream(Handler, Report, true, 0);
}

bool TKsGatewayStack::ReadGetOperationReportResponse(TKsConnection& Handler, TKsStream& Report, int64_t MaxSize)
{
    // Takes the acknowledgement off the connection before the transfer begins; left unread, it
    // would be taken for the start of the report.
    TKsStackBase::ReadNotificationExpecting(Handler, {100});
    // MaxSize is handed on as the limit for the incoming report; the result tells whether the
    // transfer succeeded.
    return KsReceiveSizedTransfer(Handler, Report, MaxSize);
}

void TKsGatewayStack::ReadFlushEventLogRequest(TKsConnection& Handler, TKsFlushEventLogRequest& Request)
{
    KsReadRecordRequest(Handler, FlushEventLogRequestFields(), Request);
}

void TKsGatewayStack::WriteFlushEventLogRequest(TKsConnection& Handler, int64_t SessionID,
                                                const TKsFlushEventLogRequest& Request)
{
    // Goes through the same table as ReadFlushEventLogRequest, which is what keeps the optional
    // BackupName understood alike on both ends.
    KsWriteRecordQuery(Handler, "FlushEventLog", SessionID, FlushEventLogRequestFields(), Request);
}

int32_t TKsGatewayStack::ReadBroadcastClientSettingsRequest(TKsConnection& Handler)
{
    // The port comes back as a plain 32-bit integer with no range check at this level, so limits
    // on port numbers are up to the caller.
    return KsReadSingleKeyRequest(Handler, UserSrvCmdPortFields());
}

void TKsGatewayStack::WriteBroadcastClientSettingsRequest(TKsConnection& Handler, int64_t SessionID,
                                                          int32_t UserSrvCmdPort)
{
    KsWriteSingleKeyQuery(Handler, "BroadcastClientSettings", SessionID, UserSrvCmdPortFields(), UserSrvCmdPort);
}
