/*
 * Turns the run's records into answers its threads share: the pass phrase to use, the length of
 * each wait, and whether the server has ended the transaction or run out of storage. The wait
 * methods read the host's seconds and fall back to a built-in default. The two Note methods sort a
 * caught exception by its protocol code and latch the first match as a flag plus a reason, which
 * later calls do not overwrite. The const methods can do this because the latched members are
 * mutable.
 */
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
    // Zero has a meaning in these records: a wait of 0 seconds selects the default, and operation
    // 0 is not a restore.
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

uint32_t TKsBackupSettings::LimitWaitBoundMs() const
{
    const uint32_t seconds = ExecuteParams.LocalSettings.LimitWaitSeconds;
    // The cap of one day also keeps the product within 32 bits: 86400 gives 86,400,000 ms, while 0
    // or 90000 gives the default 600,000 ms.
    return (seconds > 0 && seconds <= 86400 ? seconds : kKsRunLimitWaitSeconds) * 1000u;
}

TKsLimitWait TKsBackupSettings::NewLimitWait() const
{
    const uint32_t bound = LimitWaitBoundMs();
    if (LimitWaitSpent.load()) {
        return TKsLimitWait(std::min(bound, kKsLimitWaitMs));
    }
    // Only this full-length wait gets the flag's address; the short one above runs once the flag
    // is already set.
    return TKsLimitWait(bound, &LimitWaitSpent);
}

int TKsBackupSettings::ReplyWaitMs() const
{
    const uint32_t seconds = ExecuteParams.LocalSettings.ReplyWaitSeconds;
    return static_cast<int>((seconds > 0 ? seconds : kKsRunReplyWaitSeconds) * 1000u);
}

TKsLimitWait TKsBackupSettings::NewBackupWait() const
{
    // The run's one wait for its backup: a server that stayed full is no reason to give the
    // backup up sooner.
    return TKsLimitWait(LimitWaitBoundMs());
}

void TKsBackupSettings::TellLimitWait(const TKsLimitWait& Wait, uint32_t Ms, const std::string& Who,
                                      TKsRunWait For) const
{
    const bool backup = For == TKsRunWait::Backup;
    TraceLine(Format("%s: waiting %u ms for %s (%u of %u s waited): %s", Who, static_cast<unsigned>(Ms),
                     backup ? "the backup" : "a place on the server", static_cast<unsigned>(Wait.Waited() / 1000),
                     static_cast<unsigned>(Wait.LongestWait() / 1000), Wait.Refusal()));
    // The host's callback runs on the waiting thread, so several threads may enter it.
    if (!Wait.FirstPause() || !OnLimitWait) {
        return;
    }
    const unsigned bound = static_cast<unsigned>(Wait.LongestWait() / 1000);
    OnLimitWait(backup ? Format("The backup is in use on the server; the run waits for it, up to %u s: %s", bound,
                                Wait.Refusal())
                       : Format("The server has no place for the run yet; it waits for one, up to %u s: %s", bound,
                                Wait.Refusal()));
}

bool TKsBackupSettings::NoteStorageFull(const std::exception& Error) const
{
    const auto* reply = dynamic_cast<const EKsProtocolError*>(&Error);
    if (reply == nullptr || reply->Code() != kKsStorageFull) {
        return false;
    }
    TKsMutexLock guard(FEndedLock);
    // Tested under the lock, so of two threads that get the answer together just one returns true.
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
    // Unlike a full storage, a repeated answer still returns true; only the first reason is kept.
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
