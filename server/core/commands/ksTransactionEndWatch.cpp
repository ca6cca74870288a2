/*
 * Turns per-tick counts of silence, too little data and standing claims into a verdict on an open
 * transaction. Begin zeroes the counts, commands and transfers feed them, and Tick weighs a claim
 * before idleness.
 */
#include "ksTransactionEndWatch.h"

#include <algorithm>

#include "ksBusyBackups.h"
#include "ksText.h"

void TKsTransactionEndWatch::Begin(int64_t BackupId)
{
    FBackupId.store(BackupId);
    NoteWork();
    FBytesMoved.store(0);
    FStalledTicks.store(0);
    FClaimStandingTicks.store(0);
}

bool TKsTransactionEndWatch::Tick(int32_t MaxIdleTicks, int32_t TickMs, bool Busy, int64_t UserId,
                                  TKsBusyBackupsList* BusyBackups)
{
    // Read and zeroed in one step, so bytes added meanwhile count for the next tick.
    const int64_t moved = FBytesMoved.exchange(0);
    // A 5000 ms tick must move 5120 bytes; the 1 ms floor keeps the threshold above zero, so a
    // tick without data is stalled.
    const int64_t realRate = kKsRealRateBytesPerSecond * std::max(TickMs, 1) / 1000;
    int32_t stalled = 0;
    if (moved >= realRate) {
        FStalledTicks.store(0);
    } else {
        stalled = FStalledTicks.fetch_add(1) + 1;
    }
    const int32_t idle = Busy ? FIdleTicks.load() : FIdleTicks.fetch_add(1) + 1;
    if (BusyBackups == nullptr) {
        return false;
    }
    const int64_t backupId = FBackupId.load();
    // The owner's transaction waits for nobody but the owner.
    const int64_t claimant = FOwnerRun.load() ? -1 : BusyBackups->Claimant(backupId, UserId);
    // Stalled ticks count without a claim too: with a limit of 10, a claim first seen at the tenth
    // in a row is due at once.
    if (claimant < 0) {
        FClaimStandingTicks.store(0);
    } else if (FClaimStandingTicks.fetch_add(1) + 1 >= MaxIdleTicks || stalled >= MaxIdleTicks) {
        FDueClaimant.store(claimant);
        return true;
    }
    if (Busy || idle <= MaxIdleTicks) {
        return false;
    }
    const int64_t awaitedBy = FOwnerRun.load() ? UserId : -1;
    if (!BusyBackups->Awaited(backupId, awaitedBy)) {
        return false;
    }
    FIdleLimit.store(MaxIdleTicks);
    FIdleTickMs.store(TickMs);
    // A claimant left from an earlier due tick would make this end a claimed one.
    FDueClaimant.store(-1);
    return true;
}

std::string TKsTransactionEndWatch::ForWhom(int64_t Claimant, const std::string& ClaimantLogin) const
{
    if (Claimant == FBackupOwner.load()) {
        return "so that the owner could run";
    }
    return ClaimantLogin.empty() ? std::string("so that another user could run")
                                 : Format("so that user \"%s\" could run", ClaimantLogin);
}
