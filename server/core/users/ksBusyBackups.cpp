#include "ksBusyBackups.h"

#include <algorithm>

#include "ksExceptions.h"

namespace {

constexpr uint8_t kRestore = 1;
constexpr uint8_t kDelete = 3;

} // namespace

bool TKsBusyBackupTracker::CanStart(uint8_t Kind) const
{
    if (FExclusiveUses > 0 || Kind > kDelete) {
        return false;
    }
    if (Kind != kRestore) {
        return FTransactions.empty();
    }
    return std::all_of(FTransactions.begin(), FTransactions.end(),
                       [](const TKsTransactionContainer& Item) { return Item.Kind == kRestore; });
}

bool TKsBusyBackupTracker::AddTransaction(uint8_t Kind)
{
    if (!CanStart(Kind)) {
        return false;
    }
    FTransactions.push_back(TKsTransactionContainer{Kind});
    return true;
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

bool TKsBusyBackupsList::CanStart(uint8_t Kind, int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker == nullptr || tracker->CanStart(Kind);
}

bool TKsBusyBackupsList::AddTransaction(uint8_t Kind, int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    TKsBusyBackupTracker& tracker = FindOrAdd(BackupId);
    if (!tracker.AddTransaction(Kind)) {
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
