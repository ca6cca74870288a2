#pragma once
// The watch of a session's open transaction that tells when the server is to end it, and why:
// it is idle while another run was refused its backup, or another user's claim on the backup
// bounds it. The watch only decides; the session ends the transaction
// (TKsTransactionSessionData::EndIdleTransaction), and the idle removal of the session manager
// ticks it.
//
// Idle: a transaction whose kernel has been silent on it (none of the command table's
// transaction work, kKsCmdTransactionWork, answered without an error) for more than the idle
// limit while another run was refused its backup holds it no more. A transaction of the
// backup's owner is never ended because another user asked: only when his own run was
// refused. While nobody claims the backup, a command in progress keeps the transaction, and
// each one that ends restarts the count.
// Claimed: a claim (see TKsBusyBackupsList::NoteClaim: it stands while its run waits for the
// backup, trying again) by a user other than the transaction's, on a backup that is not its
// user's own, bounds the transaction harder: commands that move no data are no work, and
// neither is a command in progress. The transaction is due at the tick that finds the claim
// standing for the idle limit, or finds it standing while the transaction moved less than
// kKsRealRateBytesPerSecond for the idle limit (a stalled download, a client that only checks
// its transaction or lists versions). The claimant, the user of the claim that made it due,
// is the one the end is for.
//
// Threads and locks: no lock of its own; each member is atomic and stands alone. The idle
// removal's thread alone ticks (Tick) and then reads what its tick found (TakeDueClaimant,
// StillIdle, SilentSeconds, ForWhom, BackupId). Begin and SetBackupOwner come from the start of
// a transaction (its gate held exclusively), NoteWork from the threads of the session's
// commands and NoteDataMoved from its transfers, at any time: a count they change between a
// tick and the end it found due is read as it then is (work that came meanwhile keeps an idle
// transaction). Tick takes the busy list's lock, alone (its caller holds the session list's
// lock, see TKsSessionData::TickIdleTransaction); nothing else is taken.

#include <atomic>
#include <cstdint>
#include <string>

class TKsBusyBackupsList;

class TKsTransactionEndWatch {
public:
    // Under a standing claim, a transaction that moves less than this is stalled.
    static constexpr int64_t kKsRealRateBytesPerSecond = 1024;

    // A transaction on BackupId opens: no idle tick, no data moved, no claim standing yet. The
    // backup's owner stays as SetBackupOwner put it.
    void Begin(int64_t BackupId);
    // OwnerId: the user of the transaction's backup's first association (see
    // TKsServerDbDriver::GetBackupOwner); UserId: the transaction's user. Set by the start
    // before Begin.
    void SetBackupOwner(int64_t OwnerId, int64_t UserId)
    {
        FBackupOwner.store(OwnerId);
        FOwnerRun.store(OwnerId == UserId);
    }
    int64_t BackupOwner() const { return FBackupOwner.load(); }
    // The transaction's own work came now.
    void NoteWork() { FIdleTicks.store(0); }
    // Bytes of a stored file that went to or came from the client in the transaction.
    void NoteDataMoved(int64_t Bytes) { FBytesMoved.fetch_add(Bytes); }

    // One tick of the idle removal, TickMs after the last, for the open transaction of UserId:
    // true when it is due to end, for the claimant TakeDueClaimant then gives, or for its
    // idleness (the idle limit MaxIdleTicks and TickMs are kept for StillIdle and
    // SilentSeconds). Busy: a command of the session is in progress. BusyBackups: the server's
    // busy backups; null when the server keeps no users, and then the tick counts but the
    // transaction is never due.
    bool Tick(int32_t MaxIdleTicks, int32_t TickMs, bool Busy, int64_t UserId, TKsBusyBackupsList* BusyBackups);
    // The claimant of the claim that made the latest due tick's transaction due, forgotten
    // here; -1 when that tick found it due for its idleness alone.
    int64_t TakeDueClaimant() { return FDueClaimant.exchange(-1); }
    // Whether the transaction a tick found idle is still idle past that tick's limit: work that
    // came since keeps it.
    bool StillIdle() const { return FIdleTicks.load() > FIdleLimit.load(); }
    // How long the transaction a tick found idle was silent, in seconds.
    int64_t SilentSeconds() const { return int64_t{FIdleTicks.load()} * FIdleTickMs.load() / 1000; }
    // For whom the transaction is ended when it ends for Claimant's claim, as its client is
    // told ("so that the owner could run"); ClaimantLogin: Claimant's login, "" when unknown.
    std::string ForWhom(int64_t Claimant, const std::string& ClaimantLogin) const;
    // The backup of the transaction Begin opened, readable without the transaction's gate.
    int64_t BackupId() const { return FBackupId.load(); }

private:
    std::atomic<int64_t> FBackupId{-1};
    std::atomic<int64_t> FBackupOwner{-1};
    std::atomic<bool> FOwnerRun{false};
    // Idle ticks since the transaction's own latest work; the limit and the tick's length
    // that found them due.
    std::atomic<int32_t> FIdleTicks{0};
    std::atomic<int32_t> FIdleLimit{0};
    std::atomic<int32_t> FIdleTickMs{0};
    // The bytes moved since the last tick, and the ticks in a row that moved too few.
    std::atomic<int64_t> FBytesMoved{0};
    std::atomic<int32_t> FStalledTicks{0};
    // The ticks in a row that found another user's claim standing.
    std::atomic<int32_t> FClaimStandingTicks{0};
    // The claimant that made the latest tick find the transaction due (-1: it was due for its
    // idleness alone).
    std::atomic<int64_t> FDueClaimant{-1};
};
