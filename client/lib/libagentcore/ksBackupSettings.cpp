#include "ksBackupSettings.h"

#include <algorithm>
#include <cstring>

#include "ksBaseSockets.h"
#include "ksDebugTrace.h"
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

TKsLimitWait TKsBackupSettings::NewLimitWait() const
{
    const uint32_t seconds = ExecuteParams.LocalSettings.LimitWaitSeconds;
    const uint32_t bound = (seconds > 0 && seconds <= 86400 ? seconds : kKsRunLimitWaitSeconds) * 1000u;
    if (LimitWaitSpent.load()) {
        return TKsLimitWait(std::min(bound, kKsLimitWaitMs));
    }
    return TKsLimitWait(bound, &LimitWaitSpent);
}

void TKsBackupSettings::TellLimitWait(const TKsLimitWait& Wait, uint32_t Ms, const std::string& Who) const
{
    TraceLine(Format("%s: waiting %u ms for a place on the server (%u of %u s waited): %s", Who,
                     static_cast<unsigned>(Ms), static_cast<unsigned>(Wait.Waited() / 1000),
                     static_cast<unsigned>(Wait.LongestWait() / 1000), Wait.Refusal()));
    if (Wait.FirstPause() && OnLimitWait) {
        OnLimitWait(Format("The server has no place for the run yet; it waits for one, up to %u s: %s",
                           static_cast<unsigned>(Wait.LongestWait() / 1000), Wait.Refusal()));
    }
}

bool TKsBackupSettings::NoteStorageFull(const std::exception& Error) const
{
    const auto* reply = dynamic_cast<const EKsProtocolError*>(&Error);
    if (reply == nullptr || reply->Code() != kKsStorageFull) {
        return false;
    }
    TKsMutexLock guard(FEndedLock);
    if (FStorageFull.load()) {
        return false;
    }
    FStorageFullReason = Format("%s (%d)", Trim(reply->what()), static_cast<int>(kKsStorageFull));
    FStorageFull.store(true);
    return true;
}

std::string TKsBackupSettings::StorageFullReason() const
{
    TKsMutexLock guard(FEndedLock);
    return FStorageFullReason;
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
