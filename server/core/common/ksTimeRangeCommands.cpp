// Placeholder handlers: each answers "Command not implemented." until it is built.

#include "ksBackupServer.h"
#include "ksClientTracker.h"

// Turns away requests about time ranges and passive backups. Each handler forwards Context and
// rfBlock to AnswerNotImplemented and leaves its int64_t argument unread, so no time range is
// looked up or changed here and no handler depends on another.
void TKsBackupServer::HandleGetTimeRangesList(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleUpdateTimeRange(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleDeleteTimeRange(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleIsInPassiveTimerange(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleCanSchedulePassiveBackup(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}
