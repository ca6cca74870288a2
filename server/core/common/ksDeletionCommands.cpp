// Placeholder handlers: each answers "Command not implemented." until it is built.

#include "ksBackupServer.h"
#include "ksClientTracker.h"

void TKsBackupServer::HandleDeleteRoot(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleDeleteBackup(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}
