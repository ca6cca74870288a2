#include "ksBackupSettings.h"

#include <cstring>

#include "ksBaseSockets.h"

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
