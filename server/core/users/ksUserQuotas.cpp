/*
 * Tracks a user's usage as a base figure plus pending deltas per backup, and compares the sum with
 * soft and hard limits. Uploads go through Check, which records what it admits; a commit moves a
 * backup's pending deltas into the base, and a discard drops them. Reloads replace the base, and
 * one ticket counter shared with commits tells whether a reload's figures are stale. The commit
 * guard at the end makes sure that a commit once begun is also ended.
 */
#include "ksUserQuotas.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ksClock.h"

namespace {

constexpr int64_t kSecondsPerHour = 3600;

// A sum that does not fit saturates, so that it is past every limit (or below every one).
int64_t SaturatedAdd(int64_t A, int64_t B)
{
    int64_t result;
    if (__builtin_add_overflow(A, B, &result)) {
        // Overflow needs two operands of the same sign, so the sign of B alone tells which end was
        // passed.
        return B > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return result;
}

int64_t SaturatedNegate(int64_t Value)
{
    // The smallest value has no positive counterpart in 64 bits, and negating it would be
    // undefined, so the largest value stands in.
    return Value == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -Value;
}

int64_t PositiveOrZero(int64_t Value)
{
    return Value > 0 ? Value : 0;
}

} // namespace

std::vector<TKsBackupQuotaTracker>::iterator TKsBackupQuotaTrackers::LowerBound(int64_t BackupId)
{
    return std::lower_bound(FItems.begin(), FItems.end(), BackupId,
                            [](const TKsBackupQuotaTracker& Item, int64_t Id) { return Item.BackupId < Id; });
}

TKsBackupQuotaTracker* TKsBackupQuotaTrackers::Find(int64_t BackupId)
{
    const auto position = LowerBound(BackupId);
    // The pointer leads into the vector and is good only until a tracker is added or removed.
    return position != FItems.end() && position->BackupId == BackupId ? &*position : nullptr;
}

TKsBackupQuotaTracker& TKsBackupQuotaTrackers::FindOrAdd(int64_t BackupId)
{
    const auto position = LowerBound(BackupId);
    if (position != FItems.end() && position->BackupId == BackupId) {
        return *position;
    }
    TKsBackupQuotaTracker tracker;
    tracker.BackupId = BackupId;
    // Inserting at the lower bound keeps the ids sorted, which the binary search depends on. The
    // returned reference is invalidated by the next insertion or removal.
    return *FItems.insert(position, tracker);
}

void TKsBackupQuotaTrackers::Remove(int64_t BackupId)
{
    const auto position = LowerBound(BackupId);
    if (position != FItems.end() && position->BackupId == BackupId) {
        FItems.erase(position);
    }
}

void TKsUserQuotas::SetLimits(int64_t VersionsSoft, int64_t VersionsHard, int64_t SizeSoft, int64_t SizeHard)
{
    TKsLockGuard guard(*this);
    FVersionsSoft = PositiveOrZero(VersionsSoft);
    FVersionsHard = PositiveOrZero(VersionsHard);
    FSizeSoft = PositiveOrZero(SizeSoft);
    FSizeHard = PositiveOrZero(SizeHard);
}

void TKsUserQuotas::SetBaseUsage(int64_t Versions, int64_t Size)
{
    // Replaces the base without looking at tickets or running commits, unlike ApplyReload.
    TKsLockGuard guard(*this);
    FBaseVersions = Versions;
    FBaseSize = Size;
}

void TKsUserQuotas::SetGracePeriod(int64_t Hours)
{
    TKsLockGuard guard(*this);
    FGracePeriod = Hours;
}

int64_t TKsUserQuotas::GracePeriod()
{
    TKsLockGuard guard(*this);
    return FGracePeriod;
}

void TKsUserQuotas::SetExceedDate(int64_t LocalSeconds)
{
    TKsLockGuard guard(*this);
    FExceedDate = LocalSeconds;
}

int64_t TKsUserQuotas::ExceedDate()
{
    TKsLockGuard guard(*this);
    return FExceedDate;
}

int64_t TKsUserQuotas::PendingVersionsNoLock() const
{
    int64_t sum = 0;
    for (size_t i = 0; i < FTrackers.Count(); ++i) {
        sum = SaturatedAdd(sum, FTrackers.Item(i).PendingVersions);
    }
    return sum;
}

int64_t TKsUserQuotas::PendingSizeNoLock() const
{
    int64_t sum = 0;
    for (size_t i = 0; i < FTrackers.Count(); ++i) {
        sum = SaturatedAdd(sum, FTrackers.Item(i).PendingSize);
    }
    return sum;
}

int32_t TKsUserQuotas::Check(int64_t BackupId, int64_t VersionsDelta, int64_t SizeDelta)
{
    TKsLockGuard guard(*this);
    int32_t result = kKsQuotaWithin;
    // The sum includes what other open transactions have pending. With base 90, pending 15 and a
    // delta of 10 it is 115, which passes a soft limit of 100 but not a hard limit of 120.
    const int64_t size = SaturatedAdd(SaturatedAdd(FBaseSize, PendingSizeNoLock()), SizeDelta);
    // Usage equal to a limit is still within it, and a limit of 0 is not tested.
    if (FSizeSoft > 0 && size > FSizeSoft) {
        result = kKsQuotaSoftExceeded;
    }
    // Hard limits return before AddUsage is reached, so a refused upload leaves no pending usage
    // behind.
    if (FSizeHard > 0 && size > FSizeHard) {
        return kKsQuotaHardExceeded;
    }
    // A soft excess found for the size stays in the result; the versions can only raise the
    // answer, not reset it.
    const int64_t versions = SaturatedAdd(SaturatedAdd(FBaseVersions, PendingVersionsNoLock()), VersionsDelta);
    if (FVersionsSoft > 0 && versions > FVersionsSoft) {
        result = kKsQuotaSoftExceeded;
    }
    if (FVersionsHard > 0 && versions > FVersionsHard) {
        return kKsQuotaHardExceeded;
    }
    // AddUsage takes the lock again inside this hold, so the lock has to be re-entrant. Releasing
    // it first would let another upload be checked against the same free space.
    AddUsage(BackupId, VersionsDelta, SizeDelta);
    return result;
}

void TKsUserQuotas::AddUsage(int64_t BackupId, int64_t VersionsDelta, int64_t SizeDelta)
{
    TKsLockGuard guard(*this);
    TKsBackupQuotaTracker& tracker = FTrackers.FindOrAdd(BackupId);
    tracker.PendingVersions = SaturatedAdd(tracker.PendingVersions, VersionsDelta);
    tracker.PendingSize = SaturatedAdd(tracker.PendingSize, SizeDelta);
}

void TKsUserQuotas::Release(int64_t BackupId, int64_t VersionsDelta, int64_t SizeDelta)
{
    AddUsage(BackupId, SaturatedNegate(VersionsDelta), SaturatedNegate(SizeDelta));
}

void TKsUserQuotas::CommitBackupNoLock(int64_t BackupId)
{
    // The ticket is taken even when the backup has no pending usage, so a reload noted earlier is
    // refused in that case too.
    FLastCommitTicket = ++FLastTicket;
    if (const TKsBackupQuotaTracker* tracker = FTrackers.Find(BackupId)) {
        FBaseVersions = SaturatedAdd(FBaseVersions, tracker->PendingVersions);
        FBaseSize = SaturatedAdd(FBaseSize, tracker->PendingSize);
        // The tracker must go once its deltas are in the base, otherwise they would count twice.
        // Its pointer is dead after this line.
        FTrackers.Remove(BackupId);
    }
}

void TKsUserQuotas::CommitBackup(int64_t BackupId)
{
    TKsLockGuard guard(*this);
    CommitBackupNoLock(BackupId);
}

uint64_t TKsUserQuotas::NoteReload()
{
    TKsLockGuard guard(*this);
    return ++FLastTicket;
}

bool TKsUserQuotas::ApplyReload(uint64_t Ticket, int64_t Versions, int64_t Size)
{
    TKsLockGuard guard(*this);
    // If a reload noted ticket 5 and a commit then took 6, then 6 > 5 and the reload is refused.
    // The counter also covers a commit that began before the reload was noted and is still
    // running.
    if (FCommitsOnTheirWay > 0 || FLastCommitTicket > Ticket) {
        FReloadWanted = true;
        return false;
    }
    // A reload noted later has already applied its count. Nothing is marked as wanted, because the
    // base is already fresher than this one.
    if (FLastAppliedTicket > Ticket) {
        return false;
    }
    FLastAppliedTicket = Ticket;
    FBaseVersions = Versions;
    FBaseSize = Size;
    return true;
}

bool TKsUserQuotas::TakeReloadWanted()
{
    TKsLockGuard guard(*this);
    // Reading and clearing in one step hands each wish for a reload to one caller only.
    return std::exchange(FReloadWanted, false);
}

void TKsUserQuotas::BeginCommit()
{
    TKsLockGuard guard(*this);
    // The count blocks reloads until the commit ends, and the ticket makes those noted before it
    // stale even after that.
    ++FCommitsOnTheirWay;
    FLastCommitTicket = ++FLastTicket;
}

void TKsUserQuotas::FinishCommit(int64_t BackupId)
{
    TKsLockGuard guard(*this);
    // Moving the usage and lowering the count happen under one hold, so no reload can slip in
    // while the usage is still pending. The fresh ticket taken inside also outdates reloads noted
    // during the commit.
    CommitBackupNoLock(BackupId);
    if (FCommitsOnTheirWay > 0) {
        --FCommitsOnTheirWay;
    }
}

void TKsUserQuotas::EndCommit()
{
    TKsLockGuard guard(*this);
    // A failed commit takes a ticket as well, so a reload noted while it ran is refused. The
    // pending usage stays in its tracker until DiscardBackup or a later commit.
    FLastCommitTicket = ++FLastTicket;
    if (FCommitsOnTheirWay > 0) {
        --FCommitsOnTheirWay;
    }
}

void TKsUserQuotas::DiscardBackup(int64_t BackupId)
{
    TKsLockGuard guard(*this);
    FTrackers.Remove(BackupId);
}

int64_t TKsUserQuotas::GetBaseVersions()
{
    TKsLockGuard guard(*this);
    return FBaseVersions;
}

int64_t TKsUserQuotas::GetBaseSize()
{
    TKsLockGuard guard(*this);
    return FBaseSize;
}

int64_t TKsUserQuotas::GetPendingVersions()
{
    TKsLockGuard guard(*this);
    return PendingVersionsNoLock();
}

int64_t TKsUserQuotas::GetPendingSize()
{
    TKsLockGuard guard(*this);
    return PendingSizeNoLock();
}

int64_t TKsUserQuotas::GetUsedVersions()
{
    TKsLockGuard guard(*this);
    return SaturatedAdd(FBaseVersions, PendingVersionsNoLock());
}

int64_t TKsUserQuotas::GetUsedSize()
{
    TKsLockGuard guard(*this);
    return SaturatedAdd(FBaseSize, PendingSizeNoLock());
}

bool TKsUserQuotas::GetBackupPending(int64_t BackupId, int64_t& Versions, int64_t& Size)
{
    TKsLockGuard guard(*this);
    const TKsBackupQuotaTracker* tracker = FTrackers.Find(BackupId);
    // Both outputs are set to 0 when there is no tracker; the return value tells that apart from
    // pending usage that sums to 0.
    Versions = tracker != nullptr ? tracker->PendingVersions : 0;
    Size = tracker != nullptr ? tracker->PendingSize : 0;
    return tracker != nullptr;
}

bool TKsUserQuotas::HasVersionLimits()
{
    TKsLockGuard guard(*this);
    return FVersionsSoft > 0 || FVersionsHard > 0;
}

bool TKsUserQuotas::HasSizeLimits()
{
    TKsLockGuard guard(*this);
    return FSizeSoft > 0 || FSizeHard > 0;
}

bool TKsUserQuotas::IsExceededNoLock(bool Hard) const
{
    const int64_t sizeLimit = Hard ? FSizeHard : FSizeSoft;
    const int64_t versionsLimit = Hard ? FVersionsHard : FVersionsSoft;
    if (sizeLimit > 0 && SaturatedAdd(FBaseSize, PendingSizeNoLock()) > sizeLimit) {
        return true;
    }
    // Reached when the size is within its limit or has none, so passing either limit is enough.
    return versionsLimit > 0 && SaturatedAdd(FBaseVersions, PendingVersionsNoLock()) > versionsLimit;
}

bool TKsUserQuotas::IsExceeded(bool Hard)
{
    TKsLockGuard guard(*this);
    return IsExceededNoLock(Hard);
}

bool TKsUserQuotas::IsGraceExpiredAt(int64_t Now)
{
    TKsLockGuard guard(*this);
    // The exceed date matters only while a soft limit is passed now. With a grace period of 24,
    // 89999 elapsed seconds give 24 whole hours and are not expired; 90000 give 25 and are.
    if (!IsExceededNoLock(false)) {
        return false;
    }
    // Whole hours: a part of an hour does not count.
    return SaturatedAdd(Now, SaturatedNegate(FExceedDate)) / kSecondsPerHour > FGracePeriod;
}

bool TKsUserQuotas::IsGraceExpired()
{
    return IsGraceExpiredAt(LocalNowSeconds());
}

int64_t TKsUserQuotas::GraceExpirationDate()
{
    TKsLockGuard guard(*this);
    int64_t period;
    if (__builtin_mul_overflow(FGracePeriod, kSecondsPerHour, &period)) {
        // A product too large for 64 bits saturates by the sign of the period, so a huge grace
        // period gives a far future date and does not wrap into the past.
        period = FGracePeriod > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return SaturatedAdd(FExceedDate, period);
}

void TKsUserQuotas::FillRecord(TKsUserQuotasStruct& Record)
{
    TKsLockGuard guard(*this);
    Record.VersionCountSoftLimit = FVersionsSoft;
    Record.VersionCountHardLimit = FVersionsHard;
    Record.SizeSoftLimit = FSizeSoft;
    Record.SizeHardLimit = FSizeHard;
    Record.GraceTime = FGracePeriod;
    Record.GraceStartDate = FExceedDate;
    // Computed from the current usage under the same hold as the sums below, so flag and figures
    // agree.
    Record.QuotasExceeded = IsExceededNoLock(false);
    Record.CountVersions = SaturatedAdd(FBaseVersions, PendingVersionsNoLock());
    Record.CountSize = SaturatedAdd(FBaseSize, PendingSizeNoLock());
}

TKsQuotaCommit::~TKsQuotaCommit()
{
    // The pointer is still set only when Begin was not followed by Finish. The quotas object must
    // outlive the guard, which keeps a plain pointer.
    if (FQuotas != nullptr) {
        FQuotas->EndCommit();
    }
}

void TKsQuotaCommit::Begin(TKsUserQuotas* Quotas)
{
    // A second Begin on an open bracket does nothing, so the count is raised once for each later
    // decrement.
    if (FQuotas == nullptr && Quotas != nullptr) {
        Quotas->BeginCommit();
        FQuotas = Quotas;
    }
}

void TKsQuotaCommit::Finish(int64_t BackupId)
{
    if (FQuotas != nullptr) {
        // The pointer is cleared before the call, so the destructor does not end the same commit
        // again.
        std::exchange(FQuotas, nullptr)->FinishCommit(BackupId);
    }
}
