#pragma once
// One user's quotas: a soft limit (warn) and a hard limit (refuse) on the number of file
// versions and on the stored size, the usage the catalog holds, and the usage that open
// transactions add, kept aside per backup until the transaction commits (it joins the
// catalog usage) or is rolled back (it is dropped). A grace period in hours counts from the
// exceed date: the last moment the user was known to be within its soft limits.
//
// Every operation holds the object's lock for its whole run; a check and the recording of
// what it lets through happen under one hold, so two uploads of one user can never both
// pass the last remaining bytes.
//
// The base usage is changed from two sides: a commit of the user moves its pending usage
// into it, and a reload replaces it with what the catalog counts. A reload reads the catalog
// outside this lock, so a commit may land between its read and its write; the reload then
// would put back a count without that commit (and a read made after the catalog committed
// but before the pending usage moved would count that commit twice). Hence the tickets: a
// reload notes one before it reads (in a snapshot begun after the note) and applies its
// count only when no commit began since, none is on its way and no reload noted later has
// applied already. A reload refused because of a commit stays wanted, and that commit reloads
// once its usage has joined the base (TakeReloadWanted).

#include <cstdint>
#include <vector>

#include "ksLockObject.h"
#include "ksUserRecords.h"

// Results of TKsUserQuotas::Check.
inline constexpr int32_t kKsQuotaWithin = 0;
inline constexpr int32_t kKsQuotaSoftExceeded = 1;
inline constexpr int32_t kKsQuotaHardExceeded = 2;

// What one backup's open transactions added and have not committed yet.
struct TKsBackupQuotaTracker {
    int64_t BackupId = -1;
    int64_t PendingVersions = 0;
    int64_t PendingSize = 0;
};

// The trackers sorted by backup id, one per backup with pending usage.
class TKsBackupQuotaTrackers {
public:
    // nullptr when the backup has no tracker.
    TKsBackupQuotaTracker* Find(int64_t BackupId);
    // The backup's tracker, created in id order when missing.
    TKsBackupQuotaTracker& FindOrAdd(int64_t BackupId);
    void Remove(int64_t BackupId);
    size_t Count() const { return FItems.size(); }
    const TKsBackupQuotaTracker& Item(size_t Index) const { return FItems[Index]; }

private:
    std::vector<TKsBackupQuotaTracker>::iterator LowerBound(int64_t BackupId);

    std::vector<TKsBackupQuotaTracker> FItems;
};

class TKsUserQuotas : public TKsLockObject {
public:
    // Each limit that is not positive is stored as 0: not set. Each limit stands alone: a
    // soft limit alone only ever warns, a hard limit alone only ever refuses.
    void SetLimits(int64_t VersionsSoft, int64_t VersionsHard, int64_t SizeSoft, int64_t SizeHard);
    // Replaces the usage the catalog holds (after a reload).
    void SetBaseUsage(int64_t Versions, int64_t Size);
    // The grace period, in whole hours.
    void SetGracePeriod(int64_t Hours);
    int64_t GracePeriod();
    // The exceed date, in local-clock seconds since 1970.
    void SetExceedDate(int64_t LocalSeconds);
    int64_t ExceedDate();

    // Whether VersionsDelta more versions and SizeDelta more bytes may be stored for
    // BackupId: kKsQuotaHardExceeded when a hard limit would be passed (nothing is then
    // recorded); otherwise the deltas are recorded as the backup's pending usage and the
    // answer is kKsQuotaSoftExceeded when a soft limit is passed, else kKsQuotaWithin. Sums
    // that do not fit in 64 bits count as past every limit.
    int32_t Check(int64_t BackupId, int64_t VersionsDelta, int64_t SizeDelta);
    // A ticket for a reload of the base usage, noted before the catalog is read.
    uint64_t NoteReload();
    // Replaces the base usage with what a reload read, unless a commit began since Ticket was
    // noted, one is on its way, or a reload noted after Ticket applied already: then nothing
    // changes and the answer is false (the in-memory usage already holds that commit or a
    // fresher count). A refusal because of a commit leaves the reload wanted.
    bool ApplyReload(uint64_t Ticket, int64_t Versions, int64_t Size);
    // Whether a reload was refused because of a commit since the last call (and clears it).
    bool TakeReloadWanted();
    // The bracket of a commit of the user: begins just before the catalog commits, ends when
    // the backup's pending usage has joined the base (FinishCommit) or when the catalog
    // commit failed (EndCommit). Use TKsQuotaCommit rather than the calls.
    void BeginCommit();
    void FinishCommit(int64_t BackupId);
    void EndCommit();

    // Adds the deltas to the backup's pending usage.
    void AddUsage(int64_t BackupId, int64_t VersionsDelta, int64_t SizeDelta);
    // Takes the deltas off the backup's pending usage (files deleted within a transaction);
    // the pending usage may become negative.
    void Release(int64_t BackupId, int64_t VersionsDelta, int64_t SizeDelta);
    // The backup's pending usage joins the catalog usage (a commit, as far as reloads go).
    void CommitBackup(int64_t BackupId);
    // The backup's pending usage is dropped.
    void DiscardBackup(int64_t BackupId);

    int64_t GetBaseVersions();
    int64_t GetBaseSize();
    int64_t GetPendingVersions();
    int64_t GetPendingSize();
    int64_t GetUsedVersions();
    int64_t GetUsedSize();
    // The pending usage of one backup; false when it has none.
    bool GetBackupPending(int64_t BackupId, int64_t& Versions, int64_t& Size);

    bool HasVersionLimits();
    bool HasSizeLimits();
    // Usage past a hard (Hard) or a soft limit that is set.
    bool IsExceeded(bool Hard);
    bool IsSoftExceeded() { return IsExceeded(false); }
    // Past a soft limit and more whole hours than the grace period elapsed since the exceed
    // date, at Now (local-clock seconds) or at the current time.
    bool IsGraceExpiredAt(int64_t Now);
    bool IsGraceExpired();
    // The exceed date plus the grace period, in local-clock seconds.
    int64_t GraceExpirationDate();

    // The record of the quota commands: limits, grace period, exceed date, whether a soft
    // limit is passed, used versions and size, all read in one hold of the lock.
    void FillRecord(TKsUserQuotasStruct& Record);

private:
    // Lock held.
    int64_t PendingVersionsNoLock() const KS_REQUIRES(this);
    int64_t PendingSizeNoLock() const KS_REQUIRES(this);
    bool IsExceededNoLock(bool Hard) const KS_REQUIRES(this);
    void CommitBackupNoLock(int64_t BackupId) KS_REQUIRES(this);

    // All guarded by the object's lock.
    TKsBackupQuotaTrackers FTrackers KS_GUARDED_BY(this);
    int64_t FBaseVersions KS_GUARDED_BY(this) = 0;
    int64_t FBaseSize KS_GUARDED_BY(this) = 0;
    int64_t FVersionsSoft KS_GUARDED_BY(this) = 0;
    int64_t FVersionsHard KS_GUARDED_BY(this) = 0;
    int64_t FSizeSoft KS_GUARDED_BY(this) = 0;
    int64_t FSizeHard KS_GUARDED_BY(this) = 0;
    int64_t FGracePeriod KS_GUARDED_BY(this) = 0;        // hours
    int64_t FExceedDate KS_GUARDED_BY(this) = 0;         // local-clock seconds
    uint64_t FLastTicket KS_GUARDED_BY(this) = 0;        // the last ticket given, to reloads and commits alike
    uint64_t FLastCommitTicket KS_GUARDED_BY(this) = 0;  // taken by the last commit that began or ended
    uint64_t FLastAppliedTicket KS_GUARDED_BY(this) = 0; // of the last reload that applied
    int32_t FCommitsOnTheirWay KS_GUARDED_BY(this) = 0;  // commits begun and not ended
    bool FReloadWanted KS_GUARDED_BY(this) = false;
};

// The commit bracket of one transaction (TKsUserQuotas::BeginCommit); it ends when it leaves
// its scope unfinished (the catalog commit failed).
class TKsQuotaCommit {
public:
    TKsQuotaCommit() = default;
    ~TKsQuotaCommit();
    TKsQuotaCommit(const TKsQuotaCommit&) = delete;
    TKsQuotaCommit& operator=(const TKsQuotaCommit&) = delete;

    // Just before the catalog commits; nullptr (no user) brackets nothing.
    void Begin(TKsUserQuotas* Quotas);
    // After the catalog committed: the backup's pending usage joins the base and the bracket
    // ends, under one hold of the quota lock.
    void Finish(int64_t BackupId);

private:
    TKsUserQuotas* FQuotas = nullptr;
};
