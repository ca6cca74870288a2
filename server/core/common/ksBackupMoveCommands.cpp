// Placeholder handlers: each answers "Command not implemented." until it is built.

#include "ksBackupServer.h"
#include "ksClientTracker.h"

void TKsBackupServer::HandleExportBackup(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleImportBackup(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlockThenSized);
}

void TKsBackupServer::HandleCheckBackupFilesAvaibility(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}
