// The pending-event commands of the backup server: an administrator leaves an operation
// request for a user's client, or withdraws it; the client fetches its own. The events live
// in the server's memory only. Every handler follows the shape of ksAdminCommands.h.

#include "ksAdminCommands.h"
#include "ksBackupServer.h"
#include "ksClientTracker.h"
#include "ksEventRecords.h"
#include "ksLogger.h"
#include "ksPendingEvents.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUsersManager.h"

void TKsBackupServer::HandleGetPendingEvents(TKsClientTracker& Context, int64_t)
{
    TKsPendingEventsRequest request;
    TKsGatewayStack::ReadGetPendingEventsRequest(Context.Connection(), request);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        const int64_t userId = admin.OwnUser(request.UserID);
        TKsPendingEventStructs events;
        if (userId == kKsSystemUserId) {
            // The built-in user stands for every user here: only an administrator may ask,
            // and nothing is left for it.
            if (!admin.IsAdmin()) {
                KsAdminReply::RaiseAdminRightsNeeded();
            }
        } else {
            admin.CheckUserExists(userId);
            admin.CheckUserAccess(userId);
            PendingEvents().GetForUser(request.RemoveFetched, events, userId);
        }
        TKsGatewayStack::WriteGetPendingEventsResponse(Context.Connection(), events);
        admin.LogSuccess(kLogInformation, Format("Retrieved pending events for user #%d.", userId));
    });
}

void TKsBackupServer::HandleRegisterPendingEventForUser(TKsClientTracker& Context, int64_t)
{
    TKsPendingEventStruct record{};
    TKsAdminStack::ReadRegisterPendingEventForUserRequest(Context.Connection(), record);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        const int64_t userId = admin.OwnUser(record.UserID);
        admin.CheckUserExists(userId);
        admin.CheckUserAccess(userId);
        bool created = false;
        // The limit is counted in the same step as the addition.
        const int64_t eventId = PendingEvents().Register(record.Operation, record.Options, userId, record.BackupID,
                                                         created, kKsMaxPendingEventsPerUser);
        if (eventId == kKsPendingEventsFull) {
            KsAdminReply::RaiseTooManyObjects();
        }
        if (!created) {
            KsAdminReply::RaiseFailed();
        }
        TKsAdminStack::WriteRegisterPendingEventForUserResponse(Context.Connection(), eventId);
        admin.LogSuccess(kLogInformation, Format("Registered a new pending event for user #%d", userId));
    });
}

void TKsBackupServer::HandleUnregisterPendingEventForUser(TKsClientTracker& Context, int64_t)
{
    TKsUnregisterPendingEventRequest request;
    TKsAdminStack::ReadUnregisterPendingEventForUserRequest(Context.Connection(), request);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        const int64_t userId = admin.OwnUser(request.UserID);
        admin.CheckUserExists(userId);
        admin.CheckUserAccess(userId);
        if (!PendingEvents().Unregister(request.EventID, userId)) {
            KsAdminReply::RaiseCannotDelete();
        }
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogInformation,
                         Format("Unregistered pending event #%d of user #%d.", request.EventID, userId));
    });
}
