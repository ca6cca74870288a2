// Placeholder handlers: each answers "Command not implemented." until it is built.

#include "ksBackupServer.h"
#include "ksClientTracker.h"

void TKsBackupServer::HandleGetPendingEvents(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleRegisterPendingEventForUser(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleUnregisterPendingEventForUser(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}
