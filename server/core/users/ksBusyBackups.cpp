#include "ksBusyBackups.h"

#include <algorithm>

#include "ksExceptions.h"

namespace {

constexpr uint8_t kRestore = 1;
constexpr uint8_t kDelete = 3;

} // namespace

bool TKsBusyBackupTracker::CanStart(uint8_t Kind, int64_t UserId, TClock::time_point Now) const
{
    if (FExclusiveUses > 0 || Kind > kDelete) {
        return false;
    }
    // A claimant's try is admitted whoever else claims: the first to come has it, and the
    // others' claims then bound his hold. Only a claim still standing counts: one he let
    // expire gives him no way past another's.
    if (!ClaimStands(UserId, Now) && Claimant(UserId, Now) >= 0) {
        return false;
    }
    if (Kind != kRestore) {
        return FTransactions.empty();
    }
    return std::all_of(FTransactions.begin(), FTransactions.end(),
                       [](const TKsTransactionContainer& Item) { return Item.Kind == kRestore; });
}

bool TKsBusyBackupTracker::AddTransaction(uint8_t Kind, int64_t UserId, TClock::time_point Now)
{
    if (!CanStart(Kind, UserId, Now)) {
        return false;
    }
    FTransactions.push_back(TKsTransactionContainer{Kind});
    FClaims.erase(UserId);
    // Expired claims go too, so that the map holds only the users who still wait.
    std::erase_if(FClaims, [Now](const auto& Claim) { return Claim.second < Now; });
    return true;
}

bool TKsBusyBackupTracker::ClaimStands(int64_t UserId, TClock::time_point Now) const
{
    const auto claim = FClaims.find(UserId);
    return claim != FClaims.end() && Now <= claim->second;
}

void TKsBusyBackupTracker::AddClaim(int64_t UserId, TClock::time_point Until)
{
    TClock::time_point& until = FClaims[UserId];
    until = std::max(until, Until);
}

int64_t TKsBusyBackupTracker::Claimant(int64_t ExceptUser, TClock::time_point Now) const
{
    for (const auto& [user, until] : FClaims) {
        if (user != ExceptUser && Now <= until) {
            return user;
        }
    }
    return -1;
}

bool TKsBusyBackupTracker::RemoveTransaction(uint8_t Kind)
{
    for (auto it = FTransactions.rbegin(); it != FTransactions.rend(); ++it) {
        if (it->Kind == Kind) {
            FTransactions.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

size_t TKsBusyBackupTracker::CountOfKind(uint8_t Kind) const
{
    return static_cast<size_t>(
        std::count_if(FTransactions.begin(), FTransactions.end(),
                      [Kind](const TKsTransactionContainer& Item) { return Item.Kind == Kind; }));
}

void TKsBusyBackupTracker::BeginExclusiveUse(const std::string& Purpose)
{
    ++FExclusiveUses;
    if (!Purpose.empty()) {
        FPurpose = Purpose;
    }
}

void TKsBusyBackupTracker::EndExclusiveUse()
{
    if (FExclusiveUses > 0) {
        --FExclusiveUses;
    }
    if (FExclusiveUses == 0) {
        FPurpose.clear();
    }
}

TKsBusyBackupTracker* TKsBusyBackupsList::Find(int64_t BackupId)
{
    const auto position =
        std::lower_bound(FTrackers.begin(), FTrackers.end(), BackupId,
                         [](const TKsBusyBackupTracker& Item, int64_t Id) { return Item.BackupId() < Id; });
    return position != FTrackers.end() && position->BackupId() == BackupId ? &*position : nullptr;
}

TKsBusyBackupTracker& TKsBusyBackupsList::FindOrAdd(int64_t BackupId)
{
    const auto position =
        std::lower_bound(FTrackers.begin(), FTrackers.end(), BackupId,
                         [](const TKsBusyBackupTracker& Item, int64_t Id) { return Item.BackupId() < Id; });
    if (position != FTrackers.end() && position->BackupId() == BackupId) {
        return *position;
    }
    return *FTrackers.insert(position, TKsBusyBackupTracker(BackupId));
}

bool TKsBusyBackupsList::CanStart(uint8_t Kind, int64_t BackupId, int64_t UserId)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker == nullptr || tracker->CanStart(Kind, UserId, TKsBusyBackupTracker::TClock::now());
}

bool TKsBusyBackupsList::AddTransaction(uint8_t Kind, int64_t BackupId, int64_t UserId)
{
    TKsMutexLock guard(FLock);
    TKsBusyBackupTracker& tracker = FindOrAdd(BackupId);
    if (!tracker.AddTransaction(Kind, UserId, TKsBusyBackupTracker::TClock::now())) {
        return false;
    }
    tracker.ClearAwaitingUsers();
    return true;
}

void TKsBusyBackupsList::NoteRefusedStart(int64_t BackupId, int64_t UserId)
{
    TKsMutexLock guard(FLock);
    FindOrAdd(BackupId).AddAwaitingUser(UserId);
}

void TKsBusyBackupsList::NoteClaim(int64_t BackupId, int64_t UserId, std::chrono::milliseconds Hold)
{
    TKsMutexLock guard(FLock);
    FindOrAdd(BackupId).AddClaim(UserId, TKsBusyBackupTracker::TClock::now() + Hold);
}

int64_t TKsBusyBackupsList::Claimant(int64_t BackupId, int64_t ExceptUser)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr ? tracker->Claimant(ExceptUser, TKsBusyBackupTracker::TClock::now()) : -1;
}

bool TKsBusyBackupsList::Awaited(int64_t BackupId, int64_t ByUser)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr && (ByUser < 0 ? tracker->Awaited() : tracker->AwaitedBy(ByUser));
}

bool TKsBusyBackupsList::RemoveTransaction(uint8_t Kind, int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr && tracker->RemoveTransaction(Kind);
}

size_t TKsBusyBackupsList::CountTransactions(int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr ? tracker->TransactionCount() : 0;
}

size_t TKsBusyBackupsList::CountTransactions(uint8_t Kind, int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr ? tracker->CountOfKind(Kind) : 0;
}

void TKsBusyBackupsList::BeginExclusiveUse(int64_t BackupId, const std::string& Purpose)
{
    TKsMutexLock guard(FLock);
    TKsBusyBackupTracker& tracker = FindOrAdd(BackupId);
    if (tracker.TransactionCount() > 0) {
        throw EKsException("Backup currently in use.");
    }
    tracker.BeginExclusiveUse(Purpose);
}

std::string TKsBusyBackupsList::ExclusivePurpose(int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr && tracker->ExclusiveUses() > 0 ? tracker->ExclusivePurpose() : std::string();
}

void TKsBusyBackupsList::EndExclusiveUse(int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    if (TKsBusyBackupTracker* tracker = Find(BackupId)) {
        tracker->EndExclusiveUse();
    }
}

bool TKsBusyBackupsList::InExclusiveUse(int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr && tracker->ExclusiveUses() > 0;
}

size_t TKsBusyBackupsList::TrackerCount()
{
    TKsMutexLock guard(FLock);
    return FTrackers.size();
}

TKsExclusiveUseGuard::TKsExclusiveUseGuard(TKsBusyBackupsList& List, int64_t BackupId, const std::string& Purpose)
    : FList(List), FBackupId(BackupId)
{
    FList.BeginExclusiveUse(FBackupId, Purpose);
}

TKsExclusiveUseGuard::~TKsExclusiveUseGuard()
{
    FList.EndExclusiveUse(FBackupId);
}
