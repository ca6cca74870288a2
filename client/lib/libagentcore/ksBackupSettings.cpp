#include "ksBackupSettings.h"

#include <cstring>

#include "ksBaseSockets.h"
#include "ksExceptions.h"
#include "ksStackBase.h"
#include "ksText.h"

TKsBackupSettings::TKsBackupSettings()
{
    std::memset(&ConnectionSettings, 0, sizeof ConnectionSettings);
    std::memset(&BackupInfos, 0, sizeof BackupInfos);
    std::memset(&UserSettings, 0, sizeof UserSettings);
    std::memset(&ExecuteParams, 0, sizeof ExecuteParams);
    std::memset(&UserQuotas, 0, sizeof UserQuotas);
    std::memset(&SnapshotRequest, 0, sizeof SnapshotRequest);
}

std::string TKsBackupSettings::GetEncryptionPassPhrase() const
{
    const bool restore = ExecuteParams.Operation == 1 || ExecuteParams.Operation == 2;
    if (restore && ExecuteParams.UseRestorePassPhrase != 0) {
        return KsFixedText(ExecuteParams.RestorePassPhrase);
    }
    return KsFixedText(UserSettings.PassPhrase);
}

bool TKsBackupSettings::NoteTransactionEnded(const std::exception& Error) const
{
    const auto* reply = dynamic_cast<const EKsProtocolError*>(&Error);
    if (reply == nullptr || reply->Code() != kKsTransactionEndedByServer) {
        return false;
    }
    TKsMutexLock guard(FEndedLock);
    if (!FTransactionEnded.load()) {
        FEndedReason = Trim(reply->what());
        FTransactionEnded.store(true);
    }
    return true;
}

std::string TKsBackupSettings::TransactionEndedReason() const
{
    TKsMutexLock guard(FEndedLock);
    return FEndedReason;
}
