// Placeholder handlers: each answers "Command not implemented." until it is built.

#include "ksBackupServer.h"
#include "ksClientTracker.h"

// These handlers do no account work: each passes its connection and the form of its request to
// AnswerNotImplemented, which reads the request before it answers with the error.
void TKsBackupServer::HandleGetAccountsList(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleGetAccountInfos(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleUpdateStorageAccount(TKsClientTracker& Context, int64_t)
{
    // The form tells how the request is laid out, so it has to fit the command;
    // HandleImportBackup, for one, passes rfBlockThenSized instead.
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleDeleteAccount(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleGetAccountStats(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}

void TKsBackupServer::HandleGetBackupStorageInfo(TKsClientTracker& Context, int64_t)
{
    AnswerNotImplemented(Context, rfBlock);
}
